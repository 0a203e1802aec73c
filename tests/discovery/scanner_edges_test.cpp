// Scanner cases that the fake tools of scanner_test.cpp leave open: the login shell's own streams, probe
// output too long to keep whole, and an empty HOME.
#include <unistd.h>

#include <gtest/gtest.h>

#include "discovery/scanner.hpp"
#include "discovery/scanner_fixture.hpp"

namespace velmora::discovery {
namespace {

namespace fs = std::filesystem;
using testing::write_script;

using ScanEdges = testing::ScanFixture;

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
    testing::TempDir cwd;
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
