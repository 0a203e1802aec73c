// The real Claude Code CLI started through the runtime manager as a page would start it, offline
// against the fake model API.
#include <chrono>
#include <deque>

#include <gtest/gtest.h>

#include "runtime/manager_fixture.hpp"
#include "support/fake_model_api.hpp"
#include "support/real_tools.hpp"
#include "support/scoped_env.hpp"

namespace velmora::runtime {
namespace {

using namespace std::chrono_literals;

class RealClaudeSession : public ManagerTest {
protected:
    void SetUp() override {
        tool_ = test_support::real_tool("claude");
        ASSERT_FALSE(tool_.empty());
    }

    std::filesystem::path tool_;
    test_support::FakeModelApi api_;
    // Settings of an outer session of the tool must not reach the child.
    std::deque<test_support::ScopedEnv> outer_{};
};

TEST_F(RealClaudeSession, StartedWithTheDefaultFlagsEndsWithItsToolCall) {
    for (const char* name : {"CLAUDE_CONFIG_DIR", "ANTHROPIC_AUTH_TOKEN", "CLAUDECODE"})
        outer_.emplace_back(name, std::nullopt);
    auto m = make();
    CreateSessionArgs a;
    a.runtime_kind = "claude";
    a.workspace_path = ws();
    a.prompt = "Say hi through the shell";
    a.env = std::map<std::string, std::string>{{"VELMORA_RUNTIME_BIN", tool_.string()},
                                               {"ANTHROPIC_BASE_URL", api_.url()},
                                               {"ANTHROPIC_API_KEY", "any"},
                                               {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                               {"IS_SANDBOX", "1"}};
    a.args = std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                      "--dangerously-skip-permissions"};
    // close_stdin_after_prompt not given, as a page, a retry or a resume leaves it.
    auto s = run(m->start_session(a, nullptr));
    ASSERT_TRUE(s) << s.error().full();

    // The guard only catches a hang: the tool waiting for the end of its input for ever.
    auto evs = finished_events(*m, s->id, 100s);
    EXPECT_EQ(run(m->get_session(s->id))->state, "completed");
    std::vector<model::ToolCall> calls;
    for (const auto& e : evs)
        if (const auto* c = std::get_if<model::ToolCall>(&e.kinds())) calls.push_back(*c);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tool, "Bash");
    EXPECT_EQ(calls[0].args_json.value("command", ""), api_.replies().command);
    // The tool ran the command and sent its output back for the answer.
    EXPECT_EQ(api_.message_requests().size(), 2u);

    run(m->shutdown_all());
}

}  // namespace
}  // namespace velmora::runtime
