#include "discovery/scanner.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "discovery/scanner_fixture.hpp"

namespace velmora::discovery {
namespace {

namespace fs = std::filesystem;
using test_support::ScanFixture;
using test_support::write_script;
using test_support::write_text;

TEST(ExtractVersion, FirstNonEmptyLineOnly) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {"2.1.3 (Claude Code)", "2.1.3"},
        {"codex-cli 0.39.0", "0.39.0"},
        {"v18.19.0", "18.19.0"},
        {"v2.0", "2.0"},
        {"1.2.3.4.5", "1.2.3.4"},
        {"10.0.19045.3803 build", "10.0.19045.3803"},
        {"\n\r\n  foo 1.4  \r\nbar 9.9", "1.4"},
        {"Welcome\nversion 3.2.1", std::nullopt},
        {"build 7", std::nullopt},
        {"", std::nullopt},
        {"  \n \n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_version(c.text), c.want) << c.text;
}

TEST(DetectedRuntime, JsonKeepsKeyOrderAndNulls) {
    DetectedRuntime r{"Claude Code", "claude", "claude", std::nullopt, "", "offline", std::nullopt};
    EXPECT_EQ(to_json(r).dump(),
              R"({"name":"Claude Code","provider":"claude","bin":"claude","version":null,"path":"","status":"offline","account":null})");
    r.version = "1.0";
    r.account = "a@b";
    EXPECT_EQ(to_json(r)["version"], "1.0");
    EXPECT_EQ(to_json(r)["account"], "a@b");
}

using Scan = ScanFixture;

TEST_F(Scan, NothingInstalledGivesFourteenOfflineRowsInTableOrder) {
    auto rows = scan();
    auto table = builtin_candidates();
    ASSERT_EQ(table.size(), 14u);
    ASSERT_EQ(rows.size(), 14u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].provider, table[i].provider);
        EXPECT_EQ(rows[i].name, table[i].display_name);
        EXPECT_EQ(rows[i].bin, table[i].bins.front());
        EXPECT_EQ(rows[i].status, "offline");
        EXPECT_EQ(rows[i].path, "");
        EXPECT_EQ(rows[i].version, std::nullopt);
        EXPECT_EQ(rows[i].account, std::nullopt);
    }
    EXPECT_EQ(rows[3].bin, "agent");
}

TEST_F(Scan, FirstInstalledNameWins) {
    tool("cursor-agent", "echo 1.0.0");
    auto rows = scan();
    EXPECT_EQ(rows[3].status, "online");
    EXPECT_EQ(rows[3].bin, "cursor-agent");
    EXPECT_EQ(rows[3].path, (bin_dir() / "cursor-agent").string());
    tool("agent", "echo 2.0.0");
    rows = scan();
    EXPECT_EQ(rows[3].bin, "agent");
    EXPECT_EQ(rows[3].version, "2.0.0");
}

TEST_F(Scan, OfflineRowStillCarriesItsAccount) {
    write_text(home() / ".gemini" / "google_accounts.json", R"({"active":"me@example.com"})");
    auto rows = scan();
    EXPECT_EQ(rows[2].provider, "gemini");
    EXPECT_EQ(rows[2].status, "offline");
    EXPECT_EQ(rows[2].account, "me@example.com");
}

// Each fake tool logs the flags it was asked with, so the tests see which probes ran.
TEST_F(Scan, VersionProbes) {
    struct Case {
        std::string name, body;
        std::optional<std::string> want;
        std::string flags;  // the probes that ran, in order
    } cases[] = {
        {"err-exit", R"(echo "foo 1.4"; exit 1)", "1.4", "--version "},
        {"welcome", R"(if [ "$1" = --version ]; then printf 'Welcome\nversion 3.2.1\n'; else echo v2.0; fi)", "2.0",
         "--version -v "},
        {"stderr-only", R"(echo "tool 7.8.9" >&2)", "7.8.9", "--version "},
        {"third-flag", R"([ "$1" = version ] && echo 4.5)", "4.5", "--version -v version "},
        {"silent", "exit 0", std::nullopt, "--version -v version "},
        {"binary-junk", R"(printf '\377\376 5.6\n')", "5.6", "--version "},
    };
    for (const auto& c : cases) {
        auto log = home() / (c.name + ".log");
        auto exe = tool(c.name, "printf '%s ' \"$1\" >> '" + log.string() + "'\n" + c.body);
        EXPECT_EQ(version_of(exe), c.want) << c.name;
        EXPECT_EQ(core::read_file(log).value_or(""), c.flags) << c.name;
    }
}

TEST_F(Scan, ProbeRunsWithoutTerminalAndWithNullStdin) {
    // Prints 1.0 only as a session leader without a terminal whose stdin is /dev/null.
    auto exe = tool("probe-env", R"SH(read -r _ _ _ _ _ sid tty _ < /proc/$$/stat
if [ "$sid" = "$$" ] && [ "$tty" = 0 ] && [ "$(/usr/bin/readlink /proc/$$/fd/0)" = /dev/null ]; then
  echo 1.0
else
  echo 0.1
fi)SH");
    EXPECT_EQ(version_of(exe), "1.0");
}

TEST_F(Scan, HungToolIsCutOffAndDoesNotHoldTheScan) {
    limits_.version = std::chrono::seconds(2);
    auto log = home() / "hang.log";
    tool("claude", "printf '%s ' \"$1\" >> '" + log.string() + "'\nexec /bin/sleep 60");
    tool("codex", "echo codex-cli 0.39.0");
    auto start = std::chrono::steady_clock::now();
    auto rows = scan();
    // A hang guard only: without the limit this takes three minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_EQ(rows.size(), 14u);
    EXPECT_EQ(rows[0].status, "online");
    EXPECT_EQ(rows[0].version, std::nullopt);
    EXPECT_EQ(rows[1].version, "0.39.0");
    // The probe gave up after the hang instead of trying every flag.
    EXPECT_EQ(core::read_file(log).value_or(""), "--version ");
}

// The default limit lets a tool take its time: the real node-based tools need several seconds under load.
TEST_F(Scan, SlowToolKeepsItsVersionUnderTheDefaultLimits) {
    auto exe = tool("slowtool", "/bin/sleep 7; echo slowtool 4.5.6");
    EXPECT_EQ(core::block_on(rt_, detect_version(exe, ProbeLimits{})), "4.5.6");
}

TEST_F(Scan, VersionPrintedBeforeHangIsKept) {
    limits_.version = std::chrono::seconds(2);
    auto exe = tool("chatty", "echo 3.3.3; exec /bin/sleep 60");
    EXPECT_EQ(version_of(exe), "3.3.3");
}

using Resolve = ScanFixture;

TEST_F(Resolve, PathComesFirst) {
    auto on_path = tool("mytool", "exit 0");
    write_script(home() / ".local" / "bin" / "mytool", "exit 0");
    EXPECT_EQ(resolve_binary("mytool", limits_), on_path);
    EXPECT_EQ(resolve_binary("missing-tool", limits_), std::nullopt);
    EXPECT_EQ(resolve_binary("", limits_), std::nullopt);
}

TEST_F(Resolve, LoginShellLastLineCounts) {
    auto real = write_script(home() / "elsewhere" / "claude", "exit 0");
    auto args_log = home() / "shell-args";
    login_shell("printf '%s|' \"$@\" > '" + args_log.string() + "'\nprintf 'banner text\\n" + real.string() +
                "\\n'");
    EXPECT_EQ(resolve_binary("claude", limits_), real);
    EXPECT_EQ(core::read_file(args_log).value_or(""), "-l|-i|-c|command -v claude 2>/dev/null|");
}

TEST_F(Resolve, LoginShellAnswersThatAreNotFilesOrFailedRunsAreIgnored) {
    auto real = write_script(home() / "elsewhere" / "tool", "exit 0");
    login_shell("echo " + (home() / "nope").string());
    EXPECT_EQ(resolve_binary("tool", limits_), std::nullopt);
    login_shell("echo " + real.string() + "; exit 1");
    EXPECT_EQ(resolve_binary("tool", limits_), std::nullopt);
    ::setenv("SHELL", (home() / "no-such-shell").c_str(), 1);
    EXPECT_EQ(resolve_binary("tool", limits_), std::nullopt);
}

TEST_F(Resolve, NamesOutsideTheSafeSetNeverReachTheShell) {
    auto marker = home() / "shell-ran";
    auto real = write_script(home() / "elsewhere" / "x", "exit 0");
    login_shell("touch '" + marker.string() + "'; echo " + real.string());
    auto in_home = write_script(home() / ".local" / "bin" / "tool.exe", "exit 0");
    EXPECT_EQ(resolve_binary("tool.exe", limits_), in_home);
    EXPECT_EQ(resolve_binary("a;b", limits_), std::nullopt);
    EXPECT_EQ(resolve_binary("$(x)", limits_), std::nullopt);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Resolve, HungLoginShellIsCutOff) {
    limits_.shell = std::chrono::milliseconds(300);
    login_shell("exec /bin/sleep 60");
    auto in_home = write_script(home() / "bin" / "slowtool", "exit 0");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(resolve_binary("slowtool", limits_), in_home);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(Resolve, HomeFoldersInOrderThenNodeVersionsThenSystemFolders) {
    write_script(home() / "bin" / "t1", "exit 0");
    auto first = write_script(home() / ".cargo" / "bin" / "t1", "exit 0");
    EXPECT_EQ(resolve_binary("t1", limits_), first);

    auto node = home() / ".nvm" / "versions" / "node";
    for (auto v : {"v18.2.0", "v20.1.0", "v9.0.0"}) fs::create_directories(node / v / "bin");
    write_script(node / "v18.2.0" / "bin" / "t2", "exit 0");
    auto v20 = write_script(node / "v20.1.0" / "bin" / "t2", "exit 0");
    EXPECT_EQ(resolve_binary("t2", limits_), v20);
    auto v9 = write_script(node / "v9.0.0" / "bin" / "t2", "exit 0");
    EXPECT_EQ(resolve_binary("t2", limits_), v9);
    // A home folder still beats the node versions.
    auto pnpm = write_script(home() / ".local" / "share" / "pnpm" / "t2", "exit 0");
    EXPECT_EQ(resolve_binary("t2", limits_), pnpm);

    test_support::TempDir sys1, sys2;
    limits_.system_dirs = std::vector<fs::path>{sys1.path(), sys2.path()};
    auto second = write_script(sys2.path() / "t3", "exit 0");
    EXPECT_EQ(resolve_binary("t3", limits_), second);
    auto firstsys = write_script(sys1.path() / "t3", "exit 0");
    EXPECT_EQ(resolve_binary("t3", limits_), firstsys);
    // A folder of that name is not a tool.
    fs::create_directories(home() / ".local" / "bin" / "t4");
    EXPECT_EQ(resolve_binary("t4", limits_), std::nullopt);
}

TEST_F(Resolve, WithoutHomeOnlySystemFoldersAreTried) {
    write_script(home() / ".local" / "bin" / "t5", "exit 0");
    fs::create_directories(home() / ".nvm" / "versions" / "node" / "v1" / "bin");
    write_script(home() / ".nvm" / "versions" / "node" / "v1" / "bin" / "t5", "exit 0");
    test_support::TempDir sys;
    limits_.system_dirs = std::vector<fs::path>{sys.path()};
    ::unsetenv("HOME");
    EXPECT_EQ(resolve_binary("t5", limits_), std::nullopt);
    auto in_sys = write_script(sys.path() / "t5", "exit 0");
    EXPECT_EQ(resolve_binary("t5", limits_), in_sys);
}

TEST_F(Scan, ToolFoundOnlyThroughLoginShellIsProbed) {
    auto real = write_script(home() / "elsewhere" / "gemini", "echo 0.5.1");
    login_shell(R"(case "$4" in *" gemini "*) echo )" + real.string() + R"(;; *) exit 1;; esac)");
    auto rows = scan();
    EXPECT_EQ(rows[2].status, "online");
    EXPECT_EQ(rows[2].path, real.string());
    EXPECT_EQ(rows[2].version, "0.5.1");
}

// Cases that the fake tools above leave open: the login shell's own streams, probe output too long to keep
// whole, and an empty HOME.
using ScanEdges = test_support::ScanFixture;

TEST_F(ScanEdges, LoginShellRunsWithoutTerminalAndWithNullStdin) {
    // Answers only as a session leader without a terminal whose stdin is /dev/null; an interactive login
    // shell with the supervisor's terminal or an open stdin could stop or wait for input instead.
    auto real = write_script(home() / "elsewhere" / "gemini", "echo 0.5.1");
    login_shell(R"SH(read -r _ _ _ _ _ sid tty _ < /proc/$$/stat
if [ "$sid" = "$$" ] && [ "$tty" = 0 ] && [ "$(/usr/bin/readlink /proc/$$/fd/0)" = /dev/null ]; then
  echo )SH" + real.string() + R"SH(
else
  exit 1
fi)SH");
    EXPECT_EQ(resolve_binary("gemini", limits_), real);
}

TEST_F(ScanEdges, HungLoginShellIsNotAskedAgainInTheSameScan) {
    // Without this, each of the twenty names that are not on PATH waits out the limit in turn.
    // Long enough for a loaded machine to start the shell, which logs each run before it hangs.
    limits_.shell = std::chrono::seconds(2);
    auto runs = home() / "shell-runs";
    login_shell("echo run >> '" + runs.string() + "'\nexec /bin/sleep 60");
    tool("codex", "echo codex-cli 0.39.0");
    auto rows = scan();
    ASSERT_EQ(rows.size(), 14u);
    EXPECT_EQ(rows[1].version, "0.39.0");
    EXPECT_EQ(rows[0].status, "offline");
    auto text = core::read_file(runs).value_or("");
    auto n = std::count(text.begin(), text.end(), '\n');
    EXPECT_GE(n, 1);
    // Only the lookups already running when the first one hit the limit asked the shell.
    EXPECT_LT(n, 8);

    // The next scan tries the shell again: it may have been slow only once.
    auto real = write_script(home() / "elsewhere" / "gemini", "echo 0.5.1");
    login_shell(R"(case "$4" in *" gemini "*) echo )" + real.string() + R"(;; *) exit 1;; esac)");
    rows = scan();
    EXPECT_EQ(rows[2].path, real.string());
}

TEST_F(ScanEdges, LongProbeOutputIsReadFromItsFirstLine) {
    struct Case {
        std::string name, body;
        std::optional<std::string> want;
    } cases[] = {
        // A help text longer than a small capture would keep: the first line still counts.
        {"long-help", "echo 1.0.0; /usr/bin/yes 'usage 7.7.7' | /usr/bin/head -c 300000", "1.0.0"},
        // Past what is kept, the stream's first line is gone: never a version from further down, and
        // standard error is still read.
        {"huge-out", "echo 1.0.0; /usr/bin/yes 'usage 7.7.7' | /usr/bin/head -c 3000000; echo 'tool 3.1.4' >&2",
         "3.1.4"},
    };
    for (const auto& c : cases) EXPECT_EQ(version_of(tool(c.name, c.body)), c.want) << c.name;
}

TEST_F(ScanEdges, EmptyHomeDoesNotMeanTheWorkingFolder) {
    test_support::TempDir cwd;
    write_script(cwd.path() / "bin" / "t6", "exit 0");
    auto saved = fs::current_path();
    fs::current_path(cwd.path());
    ::setenv("HOME", cwd.path().c_str(), 1);
    auto with_home = resolve_binary("t6", limits_);
    ::setenv("HOME", "", 1);
    auto empty_home = resolve_binary("t6", limits_);
    fs::current_path(saved);
    EXPECT_EQ(with_home, cwd.path() / "bin" / "t6");
    EXPECT_EQ(empty_home, std::nullopt);
}

}  // namespace
}  // namespace velmora::discovery
