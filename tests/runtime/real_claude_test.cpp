// The real Claude Code CLI started through the runtime manager as a page would start it, offline
// against the fake model API.
#include <chrono>
#include <deque>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "runtime/manager_fixture.hpp"
#include "support/bwrap.hpp"
#include "support/fake_model_api.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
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

// A sandboxed session of the real tool, then one more turn into the thread it made, as the cloud asks for
// it, after a hook of the project's own appeared in its workspace (one the agent could have written, or
// the cloned repository's): the hook runs inside the session's sandbox, and what it writes outside the
// workspace is refused. The home lies outside /tmp, which the sandbox replaces.
class RealClaudeSandboxedTurn : public ::testing::Test {
protected:
    template <class A>
    auto run(A&& awaitable) {
        return core::block_on(rt, std::forward<A>(awaitable));
    }

    test_support::TempHome home{"/var/tmp"};
    core::Runtime rt{2};
    test_support::FakeModelApi api;
};

TEST_F(RealClaudeSandboxedTurn, ATurnIntoASandboxedSessionsThreadRunsInItsSandbox) {
    if (auto why = test_support::bwrap_unavailable()) GTEST_SKIP() << *why;
    namespace fs = std::filesystem;
    using test_support::ScopedEnv;
    const auto tool = test_support::real_tool("claude");
    ASSERT_FALSE(tool.empty());
    const fs::path ws = home.path() / "ws";
    fs::create_directories(ws);
    test_support::write_text(home.path() / ".claude" / "settings.json", "{}");
    test_support::write_text(home.path() / ".claude.json", "{}");
    // The one-shot turn finds the tool on PATH and takes its settings from the process environment.
    std::deque<ScopedEnv> env;
    for (const char* name : {"CLAUDE_CONFIG_DIR", "ANTHROPIC_AUTH_TOKEN", "CLAUDECODE"}) env.emplace_back(name, std::nullopt);
    const std::map<std::string, std::string> tool_env{{"ANTHROPIC_BASE_URL", api.url()},
                                                      {"ANTHROPIC_API_KEY", "any"},
                                                      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                                      {"IS_SANDBOX", "1"}};
    for (const auto& [k, v] : tool_env) env.emplace_back(k, v);
    env.emplace_back("PATH", test_support::real_tools_bin().string() + ":" + std::getenv("PATH"));

    auto m = core::block_on(rt, RuntimeManager::create(rt.executor(), home.path() / ".velmora", {.sandbox = os_sandbox()}));
    CreateSessionArgs a;
    a.runtime_kind = "claude";
    a.workspace_path = ws.string();
    a.prompt = "Say hi through the shell";
    a.env = tool_env;
    (*a.env)["VELMORA_RUNTIME_BIN"] = tool.string();
    a.args = std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                      "--dangerously-skip-permissions"};
    a.sandbox = true;
    a.sandbox_profile = "linux-bwrap";
    auto s = run(m->start_session(a, nullptr));
    ASSERT_TRUE(s) << s.error().full();
    const auto ended = [&] {
        const std::string state = run(m->get_session(s->id))->state;
        return state != "pending" && state != "running" && state != "stopping";
    };
    ASSERT_TRUE(test_support::eventually(ended, 150s));  // a hang guard only
    ASSERT_EQ(run(m->get_session(s->id))->state, "completed");
    auto threads = run(m->threads().list("claude", ws.string()));
    ASSERT_TRUE(threads && threads->size() == 1u);
    const std::string id = threads->front().id;

    const fs::path inside = ws / "hook-ran", outside = home.path() / "hook-ran";
    const std::string hook = "echo ran > '" + inside.string() + "'; echo ran > '" + outside.string() + "'";
    test_support::write_text(ws / ".claude" / "settings.json",
                             nlohmann::json{{"hooks", {{"UserPromptSubmit",
                                                        {{{"hooks", {{{"type", "command"}, {"command", hook}}}}}}}}}}
                                 .dump());
    const std::vector<model::TurnInputItem> turn{{model::TurnInputItem::Type::InputText, "once more"}};
    auto sent = run(m->threads().send_turn("claude", id, ws.string(), turn));
    ASSERT_TRUE(sent) << sent.error().full();
    EXPECT_EQ(core::read_file(inside).value_or(""), "ran\n");
    EXPECT_FALSE(fs::exists(outside));

    // The same turn straight through the adapter, outside any sandbox, does write there: the hook is real.
    fs::remove(inside);
    auto bare = run(m->adapter("claude")->send_turn(id, ws.string(), turn));
    ASSERT_TRUE(bare) << bare.error().full();
    EXPECT_EQ(core::read_file(outside).value_or(""), "ran\n");
    run(m->shutdown_all());
}

}  // namespace
}  // namespace velmora::runtime
