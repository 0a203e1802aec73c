/*
 * Starts real shells and small scripts to check what a child gets from its Command: environment,
 * working folder and the program found for its name. Most tests pass a Command to
 * run_capture_blocking and compare the captured stdout, so the child itself reports what it saw.
 * Start failures go through spawn, and the whole error text is compared. find_executable is called
 * directly, with no child. Environment variables and the current folder belong to the whole
 * process, so a change made here is visible to all its threads.
 */
#include "core/process_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process_fixture.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace velmora::core {
namespace {

using namespace process_test;
using namespace asio::experimental::awaitable_operators;
using test_support::eventually;

// --- environment, folder, lookup --------------------------------------------------------------------

TEST_F(ProcessTest, ChildSeesTheEnvironmentChanges) {
    ::setenv("VELMORA_PROCESS_TEST_INHERITED", "from parent", 1);
    // The ${NAME-unset} form prints "unset" only for a missing variable; one set to an empty
    // string would print nothing. There is no newline, so the expected strings are exact.
    const std::string show =
        "printf '%s' \"${VELMORA_PROCESS_TEST_INHERITED-unset}|${VELMORA_PROCESS_TEST_SET-unset}\"";
    struct Case {
        std::string name;
        std::function<void(Command&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {"inherited", [](Command&) {}, "from parent|unset"},
        {"set", [](Command& c) { c.env("VELMORA_PROCESS_TEST_SET", "a b"); }, "from parent|a b"},
        {"overridden", [](Command& c) { c.env("VELMORA_PROCESS_TEST_INHERITED", "new"); }, "new|unset"},
        {"removed", [](Command& c) { c.env_remove("VELMORA_PROCESS_TEST_INHERITED"); }, "unset|unset"},
        {"set then removed",
         [](Command& c) { c.env("VELMORA_PROCESS_TEST_SET", "x").env_remove("VELMORA_PROCESS_TEST_SET"); },
         "from parent|unset"},
        {"cleared then set",
         [](Command& c) {
             // Order matters: env_clear drops the inherited variable and also the "dropped" value
             // set just before it, and only the env call after it survives, giving "unset|only".
             c.env("VELMORA_PROCESS_TEST_SET", "dropped").env_clear().env("VELMORA_PROCESS_TEST_SET", "only");
         },
         "unset|only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cmd = sh(show);
        c.change(cmd);
        auto r = run_capture_blocking(cmd);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->out, c.expected);
    }

    // A cleared environment holds exactly what was set.
    auto r = run_capture_blocking(Command("/usr/bin/env").env_clear().env("ONLY", "1"));
    ASSERT_TRUE(r) << r.error().full();
    // env prints one line per variable, so anything inherited by mistake would show up as an extra
    // line.
    EXPECT_EQ(r->out, "ONLY=1\n");
    ::unsetenv("VELMORA_PROCESS_TEST_INHERITED");
}

TEST_F(ProcessTest, ChildRunsInTheWorkingFolder) {
    test_support::TempDir dir;
    auto r = run_capture_blocking(sh("pwd -P").cwd(dir.path()));
    ASSERT_TRUE(r) << r.error().full();
    // pwd -P prints the path with symlinks resolved, so the expected path must be made canonical
    // too.
    EXPECT_EQ(r->out, fs::canonical(dir.path()).string() + "\n");
}

// The tool exists only in the temporary folder, so it is found only if the lookup uses the PATH
// set on the Command. Its interpreter is an absolute path and does not depend on that PATH.
TEST_F(ProcessTest, BareNamesAreFoundOnTheChildsPath) {
    test_support::TempDir dir;
    write_file(dir.path() / "velmora-probe-tool", "#!/bin/sh\necho \"probe $1\"\n", kExecutable);
    auto r = run_capture_blocking(Command("velmora-probe-tool").arg("ok").env("PATH", dir.path().string()));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out, "probe ok\n");
}

TEST_F(ProcessTest, StartFailuresAreClearErrors) {
    test_support::TempDir dir;
    const auto tmp = dir.path().string();
    write_file(dir.path() / "plain", "#!/bin/sh\necho hi\n", kPlain);
    // Has the execute bit but no #! line, so the kernel refuses it with ENOEXEC. A shell would
    // fall back to running it as a script; spawn must report the error.
    write_file(dir.path() / "no-interpreter", "echo hi\n", kExecutable);
    fs::create_directory(dir.path() / "empty");

    struct Case {
        std::string name;
        Command cmd;
        std::string error;
    };
    // A bare name that cannot be run gives "program not found", while a name with a slash gives
    // the system's own reason. The explicit length 3 keeps the bytes after the NUL, where a plain
    // literal would end at "a".
    const Case cases[] = {
        {"not on PATH", Command("velmora-no-such-program"),
         "spawning velmora-no-such-program: program not found: velmora-no-such-program"},
        {"only on this process's PATH", Command("sh").env("PATH", tmp + "/empty"),
         "spawning sh: program not found: sh"},
        {"on PATH but not executable", Command("plain").env("PATH", tmp), "spawning plain: program not found: plain"},
        {"path not executable", Command(tmp + "/plain"), "spawning " + tmp + "/plain: Permission denied"},
        {"path missing", Command(tmp + "/missing"), "spawning " + tmp + "/missing: No such file or directory"},
        {"no interpreter line", Command(tmp + "/no-interpreter"),
         "spawning " + tmp + "/no-interpreter: Exec format error"},
        {"working folder missing", Command("/bin/sh").cwd(tmp + "/gone"),
         "spawning /bin/sh: working folder " + tmp + "/gone: No such file or directory"},
        {"variable name with =", Command("/bin/sh").env("A=B", "x"),
         "spawning /bin/sh: invalid environment variable name: \"A=B\""},
        {"NUL in an argument", Command("/bin/sh").arg(std::string("a\0b", 3)),
         "spawning /bin/sh: argument 1 contains a NUL byte"},
        {"empty program", Command(""), "spawning: empty program name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = spawn(ctx.get_executor(), c.cmd);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().full(), c.error);
    }
}

// Changes the current folder for one scope. The old folder is saved in the initializer, before the
// body switches. Declare it after the TempDir it enters, so that it is destroyed first and the
// process has left the folder by then.
class CwdGuard {
public:
    explicit CwdGuard(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~CwdGuard() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

TEST(FindExecutable, LooksUpExecutableRegularFilesInPathOrder) {
    test_support::TempDir dir;
    const auto& root = dir.path();
    for (auto sub : {"a", "b", "c"}) fs::create_directory(root / sub);
    write_file(root / "a/tool", "#!/bin/sh\n", kExecutable);
    write_file(root / "a/plain", "#!/bin/sh\n", kPlain);
    fs::create_directory(root / "a/folder");
    write_file(root / "b/tool", "#!/bin/sh\n", kExecutable);
    write_file(root / "b/plain", "#!/bin/sh\n", kExecutable);
    // The expected result for this entry is the link's own path, c/linked, not the a/tool it
    // points to.
    fs::create_symlink(root / "a/tool", root / "c/linked");
    const auto a = (root / "a").string(), b = (root / "b").string(), c = (root / "c").string();

    struct Case {
        std::string name;
        std::optional<std::string> path;
        std::optional<fs::path> expected;
    };
    // Folders a and b hold the same names, so the order of PATH decides which tool wins. Empty
    // entries are skipped: "::a::" still finds a/tool. A name with a slash ignores PATH, so
    // a/plain fails even with a on it.
    const Case cases[] = {
        {"tool", a + ":" + b, root / "a/tool"},
        {"tool", b + ":" + a, root / "b/tool"},
        {"plain", a + ":" + b, root / "b/plain"},  // a's copy is not executable
        {"folder", a, std::nullopt},
        {"linked", c, root / "c/linked"},
        {"tool", "::" + a + "::", root / "a/tool"},
        {"missing", a + ":" + b, std::nullopt},
        {"tool", "", std::nullopt},
        {"tool", std::nullopt, std::nullopt},
        {"", a, std::nullopt},
        {(root / "a/tool").string(), std::nullopt, root / "a/tool"},  // a path is checked as it is
        {(root / "a/plain").string(), a, std::nullopt},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name + " in " + t.path.value_or("(no PATH)"));
        EXPECT_EQ(find_executable(t.name, t.path), t.expected);
    }

    // An empty entry is not the current folder.
    CwdGuard in_a(root / "a");
    EXPECT_EQ(find_executable("tool", std::optional<std::string>(":")), std::nullopt);
    // A dot entry does mean the current folder, and the result stays relative to it.
    EXPECT_EQ(find_executable("tool", std::optional<std::string>(".")), fs::path("./tool"));
}

}  // namespace
}  // namespace velmora::core
