// The real Gemini CLI started through the runtime manager as a page starts it, offline against the fake model
// API, on a start that stalls: the tool waits only half a second for piped input once it begins to read it,
// and a start that stalls past that loses a prompt that came through standard input.
#include <chrono>
#include <deque>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "runtime/manager_fixture.hpp"
#include "support/fake_model_api.hpp"
#include "support/files.hpp"
#include "support/real_tools.hpp"
#include "support/scoped_env.hpp"

namespace velmora::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Loaded into the tool's node processes: right after the tool starts its half-second wait for piped input,
// its event loop is kept busy until that wait is over, as a start starved of CPU stalls it. It notes that the
// stall happened, so that a tool that no longer waits cannot pass unnoticed.
constexpr const char* kStall = R"js(
const fs = require('fs');
const plain = globalThis.setTimeout;
globalThis.setTimeout = function (fn, ms, ...rest) {
  const timer = plain.call(this, fn, ms, ...rest);
  if (ms === 500 && (new Error().stack || '').includes('readStdin')) {
    const until = Date.now() + 800;
    while (Date.now() < until) {}
    fs.writeFileSync(process.env.VELMORA_TEST_STALL_MARK, 'stalled');
  }
  return timer;
};
)js";

class RealGeminiSession : public ManagerTest {
protected:
    void SetUp() override {
        tool_ = test_support::real_tool("gemini");
        ASSERT_FALSE(tool_.empty());
        // The API key way in, so that the fake API's address is taken.
        test_support::write_text(home.path() / ".gemini" / "settings.json",
                                 R"({"security":{"auth":{"selectedType":"gemini-api-key"}}})");
        test_support::write_text(stall_, kStall);
        // Settings of the machine's own account must not reach the child.
        for (const char* name : {"GOOGLE_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_GENAI_USE_GCA",
                                 "GOOGLE_CLOUD_PROJECT", "GEMINI_MODEL", "GEMINI_CLI_HOME", "NODE_OPTIONS"})
            outer_.emplace_back(name, std::nullopt);
    }

    fs::path tool_;
    fs::path stall_ = home.path() / "stall.js";
    fs::path mark_ = home.path() / "stalled";
    test_support::FakeModelApi api_;
    std::deque<test_support::ScopedEnv> outer_{};
};

// The prompt reaches the tool whole however long its start stalls, also one that begins with "-".
TEST_F(RealGeminiSession, APromptOnAStalledStartIsNotLost) {
    auto m = make();
    const std::string prompt = "-v: what is in this folder?";
    fs::create_directories(ws());
    test_support::write_text(fs::path(ws()) / "a.txt", "hi\n");
    CreateSessionArgs a;
    a.runtime_kind = "gemini";
    a.workspace_path = ws();
    a.prompt = prompt;
    a.env = std::map<std::string, std::string>{{"VELMORA_RUNTIME_BIN", tool_.string()},
                                               {"GOOGLE_GEMINI_BASE_URL", api_.url()},
                                               {"GEMINI_API_KEY", "any"},
                                               {"GEMINI_CLI_TRUST_WORKSPACE", "true"},
                                               {"NODE_OPTIONS", fmt::format("--require={}", stall_.string())},
                                               {"VELMORA_TEST_STALL_MARK", mark_.string()}};
    auto s = run(m->start_session(a, nullptr));
    ASSERT_TRUE(s) << s.error().full();

    // The guard only catches a hang.
    auto evs = finished_events(*m, s->id, 300s);
    EXPECT_TRUE(fs::exists(mark_)) << "the tool's start did not stall where it reads its input";
    const auto lines = lines_of(evs, "stderr");
    EXPECT_EQ(run(m->get_session(s->id))->state, "completed") << fmt::format("{}", fmt::join(lines, "\n"));
    bool asked = false;
    for (const auto& r : api_.requests()) {
        if (!r.body.is_object() || !r.body.contains("contents")) continue;
        for (const auto& c : r.body["contents"]) {
            if (!c.is_object() || c.value("role", "") != "user" || !c.contains("parts")) continue;
            for (const auto& p : c["parts"]) asked = asked || (p.is_object() && p.value("text", "") == prompt);
        }
    }
    EXPECT_TRUE(asked) << "the model never got the prompt as the user's text";
    EXPECT_NE(fmt::format("{}", fmt::join(lines_of(evs, "stdout"), "\n")).find(api_.replies().answer),
              std::string::npos);

    run(m->shutdown_all());
}

}  // namespace
}  // namespace velmora::runtime
