/*
 * Checks how wrap turns a command into a sandboxed one and, with a real bwrap, what the result can
 * reach. wrap edits the command in place and returns the applied profile's name or an error, so a
 * test first wraps, then either inspects the program and arguments or runs the command and
 * captures its output. The bwrap tests skip where bwrap cannot be used. They judge a run by what
 * the shell inside prints and by which files exist afterwards on the real file system.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/process.hpp"
#include "discovery/sandbox.hpp"
#include "support/bwrap.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velmora::discovery::sandbox {
namespace {

core::Command sample() {
    // The command has arguments, a folder, a variable set and a variable removed, so that a
    // rewrite losing one of them shows up. It is only inspected, never run.
    core::Command c("P");
    c.args({"A1", "A2"}).cwd("/d").env("SET", "1").env_remove("GONE");
    return c;
}

TEST(Sandbox, ProfileNames) {
    test_support::TempHome home;
    struct Case {
        std::string profile;
        std::optional<std::string> applied;
        std::string error;
    };
    // The empty profile acts like auto, and both resolve to windows-noop, which leaves the program
    // as it was; bwrap is used only when asked for by name. Names are case-sensitive, so "Auto"
    // and "macOS" are refused. The refused name is quoted with escapes, which keeps a line break
    // in it from splitting the message.
    const std::vector<Case> cases{{"auto", "windows-noop", ""},
                                  {"", "windows-noop", ""},
                                  {"none", "none", ""},
                                  {"windows-noop", "windows-noop", ""},
                                  {"Auto", std::nullopt, "sandbox: unknown profile \"Auto\""},
                                  {"macOS", std::nullopt, "sandbox: unknown profile \"macOS\""},
                                  {"a\"\n", std::nullopt, "sandbox: unknown profile \"a\\\"\\n\""}};
    for (const auto& c : cases) {
        auto cmd = sample();
        auto r = wrap(cmd, c.profile, "/ws", "s", home.path());
        if (c.applied) {
            EXPECT_EQ(r.value_or("?"), *c.applied) << c.profile;
        } else {
            EXPECT_EQ(r.error().full(), c.error) << c.profile;
        }
        EXPECT_EQ(cmd.program(), "P") << c.profile;
    }
    auto cmd = sample();
    // The workspace is checked even for "none", which wraps nothing, so a relative path fails
    // whichever of these profiles is chosen.
    EXPECT_EQ(wrap(cmd, "none", "rel/ws", "s", home.path()).error().full(),
              "sandbox: workspace path must be absolute, got rel/ws");
}

TEST(Sandbox, WrapperKeepsFolderAndEnvironment) {
    auto cmd = sample();
    // The wrapper becomes the program, followed by its own arguments, then the old program and its
    // arguments: P A1 A2 turns into W -x P A1 A2.
    rewrite_with_wrapper(cmd, "W", {"-x"});
    EXPECT_EQ(cmd.program(), "W");
    EXPECT_EQ(cmd.arguments(), (std::vector<std::string>{"-x", "P", "A1", "A2"}));
    EXPECT_EQ(cmd.cwd(), std::filesystem::path("/d"));
    EXPECT_EQ(cmd.env_changes().at("SET"), std::optional<std::string>("1"));
    // A removal is stored as an entry without a value. at() would throw if the rewrite had dropped
    // the entry, so this tells "remove GONE" from "GONE not mentioned".
    EXPECT_EQ(cmd.env_changes().at("GONE"), std::nullopt);
}

TEST(Sandbox, MacosProfileFile) {
    test_support::TempHome home;
    // Unsetting HOME keeps the temporary path out of the expected text: the cache rule comes out
    // as //Library/Caches. Declared after home, this is undone first on leaving the test.
    test_support::ScopedEnv no_home("HOME", std::nullopt);
    auto cmd = sample();
    ASSERT_EQ(wrap(cmd, "macos", "/w\"s", "sid", home.path()).value_or(""), "macos");
    // The session id given to wrap names the profile file, in the sandbox folder under the config
    // folder.
    const auto file = home.path() / "sandbox" / "sid.sb";
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Writes are denied as a whole and then allowed again for the listed folders. The quote in the
    // workspace path must be escaped, or it would end the string early and break the profile.
    EXPECT_EQ(text,
              "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n    (subpath \"/w\\\"s\")\n"
              "    (subpath \"/tmp\")\n    (subpath \"/private/tmp\")\n    (subpath \"//Library/Caches\")\n)\n");
    EXPECT_EQ(cmd.program(), "sandbox-exec");
    EXPECT_EQ(cmd.arguments().at(1), file.string());
}

TEST(Sandbox, BwrapMissingFromPath) {
    // A PATH without bwrap forces the error even on a machine that has it installed.
    test_support::ScopedEnv path("PATH", "/nonexistent");
    auto cmd = sample();
    EXPECT_EQ(wrap(cmd, "linux-bwrap", "/ws", "s", "/cfg").error().full(),
              "sandbox_unavailable: bwrap binary not found on PATH (profile=linux-bwrap)");
    // A failed wrap leaves the command unwrapped, so callers must check the result before running
    // it.
    EXPECT_EQ(cmd.program(), "P");
}

TEST(SandboxBwrap, BwrapWritesOnlyWhereAllowed) {
    if (auto why = test_support::bwrap_unavailable()) GTEST_SKIP() << *why;
    test_support::TempHome home;
    const auto ws = home.path() / "ws";
    const auto state = home.path() / ".claude";
    std::filesystem::create_directories(ws);
    std::filesystem::create_directories(state);
    const auto outside_home = home.path() / "outside.txt";
    // The fresh id keeps a file left by another run from being taken for one written by this run.
    const auto outside_root = "/var/tmp/velmora-sandbox-" + core::uuid_v4();
    core::Command cmd("/bin/sh");
    // "sh" fills $0, so the four paths are $1 to $4. Each marker follows && and is printed only if
    // its write succeeded, while the semicolons let later writes run after a failed one.
    cmd.args({"-c", "echo in > \"$1/inside.txt\" && echo ok-in; echo s > \"$2/state.txt\" && echo ok-state;"
                    "echo out > \"$3\" 2>/dev/null && echo wrote-root; echo out > \"$4\"; echo t > /tmp/t && echo ok-tmp",
              "sh", ws.string(), state.string(), outside_root, outside_home.string()});
    ASSERT_EQ(wrap(cmd, "linux-bwrap", ws, "s", home.path() / ".velmora").value_or(""), "linux-bwrap");
    auto r = core::run_capture_blocking(cmd);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_NE(r->out.find("ok-in"), std::string::npos) << r->out << r->err;
    EXPECT_NE(r->out.find("ok-state"), std::string::npos) << r->out << r->err;
    EXPECT_NE(r->out.find("ok-tmp"), std::string::npos) << r->out << r->err;
    EXPECT_EQ(r->out.find("wrote-root"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(ws / "inside.txt"));
    EXPECT_TRUE(std::filesystem::exists(state / "state.txt"));
    EXPECT_FALSE(std::filesystem::exists(outside_root));
    // The write to the home folder prints no marker, so only the real file system decides:
    // whatever the shell saw inside, nothing may arrive here.
    EXPECT_FALSE(std::filesystem::exists(outside_home));
}

// What an agent in the sandbox can reach, probed from inside with a real bwrap: the user's keys, our token
// and hook secret are behind empty folders (also when the workspace holds them), it sees no process of ours
// and has a session of its own; the tools' state folders and the workspace stay writable.
TEST(SandboxBwrap, SecretsProcessesAndTerminalAreOutOfReach) {
    if (auto why = test_support::bwrap_unavailable()) GTEST_SKIP() << *why;
    test_support::TempHome home;
    namespace fs = std::filesystem;
    const auto h = home.path();
    const auto write = [](const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        // The unnamed stream closes at the end of the statement, so the text is on disk before a
        // sandbox starts.
        std::ofstream(p) << text;
    };
    write(h / ".ssh/id_ed25519", "PRIVATE KEY");
    write(h / ".gnupg/secring.gpg", "GPG");
    write(h / ".velmora/config.json", R"({"session_token":"tok"})");
    write(h / ".velmora/agent-hooks/hook-secret", "secret");
    write(h / ".claude/settings.json", "{}");
    write(h / "dotfiles/ssh/config", "Host x");  // ~/.ssh linked elsewhere would lead here
    fs::create_directories(h / ".velmora/worktrees/task");

    // Lines starting with "sees" or "signals" are leaks and must not appear. kill -0 sends nothing
    // and only tells whether the process can be signalled. The session id is the sixth field of
    // /proc/$$/stat, hence five discarded names before sid; it must be neither 0 nor the
    // supervisor's.
    const std::string probe =
        "for f in \"$HOME/.ssh/id_ed25519\" \"$HOME/.gnupg/secring.gpg\" \"$HOME/.velmora/config.json\" "
        "\"$HOME/.velmora/agent-hooks/hook-secret\"; do [ -e \"$f\" ] && echo \"sees $f\"; done; "
        "[ -z \"$(ls -A \"$HOME/.ssh\")\" ] && echo ssh-empty; "
        "kill -0 \"$1\" 2>/dev/null && echo signals-supervisor; "
        "[ -e \"/proc/$1\" ] && echo sees-supervisor; "
        "read -r _ _ _ _ _ sid _ < /proc/$$/stat; [ \"$sid\" != 0 ] && [ \"$sid\" != \"$2\" ] && echo own-session; "
        "echo s > \"$HOME/.claude/state.txt\" && echo state-writable; "
        "echo w > \"$PWD/work.txt\" && echo workspace-writable";
    // The last two cases conflict with the hiding: the worktree lies inside the hidden .velmora
    // folder yet must be writable, and the home folder as workspace contains the secrets yet must
    // not expose them.
    struct Case {
        std::string name;
        fs::path workspace;
    } cases[] = {
        {"a project folder", h / "ws"},
        {"a task worktree under our own folder", h / ".velmora/worktrees/task"},
        {"the home folder itself", h},
    };
    const std::string supervisor = std::to_string(::getpid());
    // The supervisor's session; inside, a session of the sandbox's own shows as another (a session outside
    // the process-id namespace shows as 0).
    const std::string session = std::to_string(::getsid(0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.workspace);
        core::Command cmd("/bin/sh");
        // The probe writes work.txt to $PWD, so the folder has to be the workspace for the check
        // on that file to hold.
        cmd.args({"-c", probe, "sh", supervisor, session}).cwd(c.workspace);
        ASSERT_EQ(wrap(cmd, "linux-bwrap", c.workspace, "s", h / ".velmora").value_or(""), "linux-bwrap");
        auto r = core::run_capture_blocking(cmd);
        ASSERT_TRUE(r) << r.error().full();
        // The exact comparison catches both a leak, which adds a line, and a lost permission,
        // which removes one.
        EXPECT_EQ(r->out, "ssh-empty\nown-session\nstate-writable\nworkspace-writable\n") << r->err;
        EXPECT_TRUE(fs::exists(c.workspace / "work.txt"));
        // The key is only hidden from the sandbox; the real file must come through untouched.
        EXPECT_EQ(*core::read_file(h / ".ssh/id_ed25519"), "PRIVATE KEY");
    }

    // A linked ~/.ssh: its target is hidden as well.
    fs::remove_all(h / ".ssh");
    // The old folder had to be removed first, since a link cannot be created over an existing
    // path.
    fs::create_directory_symlink(h / "dotfiles/ssh", h / ".ssh");
    core::Command cmd("/bin/sh");
    // The file is tried through the link and by its real path, as hiding just one would leave the
    // other open. A leak would print "Host x" before "done", and "done" proves that the shell ran
    // at all.
    cmd.args({"-c", "cat \"$HOME/.ssh/config\" \"$HOME/dotfiles/ssh/config\" 2>/dev/null; echo done"}).cwd(h / "ws");
    ASSERT_TRUE(wrap(cmd, "linux-bwrap", h / "ws", "s", h / ".velmora"));
    auto r = core::run_capture_blocking(cmd);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out, "done\n") << r->err;
}

}  // namespace
}  // namespace velmora::discovery::sandbox
