/*
 * Tests the tmux layer in steps: name checks, shell quoting, the answer to a permission prompt and
 * the parsing of an exit code file, then one session on a real server. Results are compared with
 * exact strings, error messages included. The live test depends on order: it spawns a session,
 * types a line, waits for the session to end, and only then reads the exit code file and pane log
 * whose paths spawn returned.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/async.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "support/tmux_server.hpp"
#include "tmux/tmux_backend.hpp"
#include "tmux/tmux_task.hpp"

namespace velmora::tmux {
namespace {

using tmux_backend::command_to_shell_string;
using tmux_backend::shell_quote;
using tmux_backend::validate_name_component;

TEST(TmuxNames, ComponentsAndSessionNames) {
    EXPECT_TRUE(validate_name_component("abc-1.2_X"));
    EXPECT_EQ(validate_name_component("").error().full(), "tmux name component is empty");
    // Colons are refused because tmux targets use them as separators; the accented letter shows
    // that the accepted letters are limited to a set without it.
    for (auto bad : {"a b", "a/b", "a:b", "é", "a;b"})
        EXPECT_EQ(validate_name_component(bad).error().full(), "tmux name component contains disallowed characters")
            << bad;
    const std::string uuid = "0f8c2e4a-1b2c-4d3e-8f90-123456789abc";
    EXPECT_EQ(*TmuxBackend::session_name_for(uuid), "velmora-" + uuid);
    EXPECT_FALSE(TmuxBackend::session_name_for("../x"));
}

TEST(TmuxQuoting, QuoteAndCommandLine) {
    EXPECT_EQ(shell_quote(""), "''");
    // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \' and
    // reopens: it's becomes 'it'\''s'.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote("a $b \"c\""), "'a $b \"c\"'");
    core::Command c("codex");
    c.args({"exec", "a b"});
    EXPECT_EQ(*command_to_shell_string(c, {}), "'codex' 'exec' 'a b'");
    // B is given before A but comes out after it, so the result does not depend on the order of
    // insertion. Values are quoted and names are not, which is why a name such as A-B must be
    // refused.
    EXPECT_EQ(*command_to_shell_string(c, {{"B", "2"}, {"A", "x y"}}), "env A='x y' B='2' 'codex' 'exec' 'a b'");
    for (std::string bad : {"1A", "A-B", ""})
        EXPECT_EQ(command_to_shell_string(c, {{bad, "v"}}).error().full(), "invalid env var name: " + bad);
    core::Command bad_arg("codex");
    bad_arg.arg("\xff");
    // Both the argument and the variable name are bad here; the argument's error wins.
    EXPECT_EQ(command_to_shell_string(bad_arg, {{"1A", "v"}}).error().full(), "command arg is not valid UTF-8");
    core::Command bad_prog("\xfe");
    EXPECT_EQ(command_to_shell_string(bad_prog, {}).error().full(), "command program is not valid UTF-8");
}

TEST(TmuxTask, DecideResponseTable) {
    struct Case {
        std::string text;
        AgentToolSettings agent;
        std::optional<std::string> want;
    };
    // A deny match beats an allow match, as the first row shows with Bash in both lists. Patterns
    // cover the whole command: "git" does not match "git push origin main", so only the flag turns
    // that row into "y". Without a prompt marker there is no answer, even when "*" allows
    // everything.
    const std::vector<Case> cases{
        {"Tool: Bash\nAllow? [Y/n]", {{}, false, {"Bash"}, {"Bash"}}, "n"},
        {"Tool: Bash\nAllow? [Y/n]", {{}, false, {"Ba*"}, {}}, "y"},
        {"Command: git push origin main\nProceed? (y/n)", {{}, false, {"git push*"}, {}}, "y"},
        {"Command: git push origin main\nProceed? (y/n)", {{}, false, {"git"}, {}}, std::nullopt},
        {"Command: git push origin main\nProceed? (y/n)", {{}, true, {"git"}, {}}, "y"},
        {"Tool: Bash\nTool: Edit\r\nOK? [y/n/a]", {{}, false, {"Bash"}, {"Edit"}}, "n"},
        {"tool: Bash\nOK? (y/n)", {{}, false, {"Bash"}, {}}, std::nullopt},
        {"OK? (y/n)", {{}, true, {}, {}}, "y"},
        {"Tool: Bash\nno marker here", {{}, true, {"*"}, {}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tmux_task::decide_response(c.text, c.agent), c.want) << c.text;
}

TEST(TmuxTask, ReadExitCodeTable) {
    test_support::TempHome home;
    core::Runtime rt{1};
    // One sign and surrounding whitespace are accepted. 2147483648 is one above the int32_t
    // maximum, so it gives no value instead of wrapping.
    const std::vector<std::pair<std::string, std::optional<int32_t>>> cases{
        {"0", 0},      {" 127\n", 127},  {"-1", -1}, {"+5", 5}, {"abc", std::nullopt}, {"+", std::nullopt},
        {"2147483648", std::nullopt}, {"", std::nullopt}, {"+-3", std::nullopt}};
    const auto path = home.path() / "exit_code.txt";
    for (const auto& [text, want] : cases) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // it is read.
        std::ofstream(path, std::ios::trunc) << text;
        EXPECT_EQ(core::block_on(rt, tmux_task::read_exit_code(path)), want) << text;
    }
    EXPECT_EQ(core::block_on(rt, tmux_task::read_exit_code(home.path() / "missing")), std::nullopt);
}

// The real tmux on a private server.
TEST(TmuxBackendLive, SpawnPipesEverythingAndKeysAreLiteral) {
    test_support::TempHome home;
    test_support::PrivateTmux server;
    core::Runtime rt{1};
    core::Command cmd("/bin/sh");
    // Reads one typed line and prints it with the hostile words and variable, then exits 4.
    cmd.args({"-c", "IFS= read -r l; printf '<%s>\\n' \"$l\" \"$@\" \"$HOSTILE\"; exit 4", "zero", "a b", "it's",
              "$HOME", "\"q\"", ";ls"});
    std::map<std::string, std::string> env{{"HOSTILE", "x'y $(id) \"z\" `w`"}};
    auto sp = core::block_on(rt, TmuxBackend::spawn("s1", cmd, env, home.path(), home.path() / "sess"));
    ASSERT_TRUE(sp) << sp.error().full();
    EXPECT_EQ(sp->session_name, "velmora-s1");
    // The environment never rests on disk: the launch script removed itself.
    EXPECT_TRUE(test_support::eventually([&] { return !std::filesystem::exists(home.path() / "sess" / kPaneLaunchName); },
                                         std::chrono::seconds(20)));
    // The word must arrive as typed text: if tmux took it as a key name, the log would show an
    // empty first line instead of <Enter>.
    ASSERT_TRUE(core::block_on(rt, TmuxBackend::send_keys(sp->session_name, "Enter")));
    ASSERT_TRUE(test_support::eventually(
        [&] { return core::block_on(rt, TmuxBackend::has_session(sp->session_name)) == false; },
        std::chrono::seconds(20)));
    EXPECT_EQ(core::block_on(rt, tmux_task::read_exit_code(sp->exit_code_path)), 4);
    std::ifstream in(sp->pane_log);
    std::string log((std::istreambuf_iterator<char>(in)), {});
    for (auto want : {"<Enter>", "<a b>", "<it's>", "<$HOME>", "<\"q\">", "<;ls>", "<x'y $(id) \"z\" `w`>"})
        EXPECT_NE(log.find(want), std::string::npos) << want << " in " << log;
    // "=name" is an exact match: a shorter name does not reach a longer session.
    EXPECT_TRUE(core::block_on(rt, TmuxBackend::stop("velmora-s")));
    EXPECT_EQ(core::block_on(rt, TmuxBackend::has_session("velmora-s")), false);
    EXPECT_EQ(core::block_on(rt, TmuxBackend::send_keys("bad name", "x")).error().full(),
              "tmux name component contains disallowed characters");
}

}  // namespace
}  // namespace velmora::tmux
