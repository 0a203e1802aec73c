// Scanner cases that the fake tools of scanner_test.cpp leave open: the login shell's own streams, probe
// output too long to keep whole, and an empty HOME.
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "discovery/scanner.hpp"
#include "discovery/scanner_fixture.hpp"

namespace velmora::discovery {
namespace {

namespace fs = std::filesystem;
using test_support::write_script;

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
