/*
 * Runs real children through spawn and run_capture and checks exit statuses, streams, environment,
 * lookup, time limits, killing and reaping. Most tests spawn on the fixture's io_context, take the
 * piped streams and drive a coroutine with run_until_done, which runs that context on the calling
 * thread. Nothing asynchronous moves forward unless some thread runs the context. Grandchildren
 * are not ours to wait for, so their end is polled through /proc, while reaped asks the kernel
 * about direct children. Two tests run the context from several threads at once.
 */
#include "core/process.hpp"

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
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace velmora::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;

// Only a guard against hangs: every test here normally finishes in well under a second.
constexpr auto kHangGuard = 30s;

// Runs the context on the calling thread until the work ends, then returns its value or rethrows
// its exception. T must be default constructible, since co_spawn passes an empty value along with
// an exception.
template <class T>
T run_until_done(asio::io_context& ctx, asio::awaitable<T> work) {
    // Stays empty unless the coroutine returned normally, so an empty result without an error
    // means that time ran out.
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) result.emplace(std::move(v));
    });
    // A context that has run out of work is stopped, and run_for would then return at once. Tests
    // call this function several times on one context, so it has to be restarted each time. No
    // other thread may be running the context at this point.
    ctx.restart();
    ctx.run_for(kHangGuard);
    if (error) std::rethrow_exception(error);
    if (!result) throw std::runtime_error("did not finish within the hang guard");
    return std::move(*result);
}

using test_support::eventually;

// Gone, or dead and waiting for its parent (an orphan's zombie is init's to reap, not ours).
bool process_gone(pid_t pid) {
    // Signal 0 only checks that the process exists. Other errors, such as EPERM, mean that it does
    // exist, so only ESRCH counts as gone.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    // The name field may itself contain parentheses, so the last one is the end of it. In "12 (a)
    // b) S 1" the state letter S stands two characters after that.
    auto close = stat.rfind(')');
    // The process may vanish between the kill and the open; the line is then empty and counts as
    // gone.
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// Our child has been reaped by someone (checked without reaping it ourselves).
bool reaped(pid_t pid) {
    siginfo_t info{};
    // WNOHANG keeps a running child from blocking the call and WNOWAIT leaves a zombie in place.
    // Both cases return 0, so ECHILD is left for a pid that is no longer a child of ours.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// Arguments added to the result later become $0, $1 and so on in the script, so the first of them
// is not $1.
Command sh(std::string script) {
    Command cmd("/bin/sh");
    cmd.args({"-c"}).arg(std::move(script));
    return cmd;
}

asio::awaitable<std::string> read_all(Child::Stream stream) {
    std::string data;
    // as_tuple returns the error code instead of throwing. The end of the stream arrives as an
    // error here and is the normal way out; other errors also just end the reading with the data
    // so far.
    co_await asio::async_read(stream, asio::dynamic_buffer(data), asio::as_tuple(use_awaitable));
    co_return data;
}

// Takes a pointer so that the stream stays open with the caller, who must keep it alive until the
// line has arrived.
asio::awaitable<std::string> read_line(Child::Stream* stream) {
    std::string data;
    auto [ec, n] =
        co_await asio::async_read_until(*stream, asio::dynamic_buffer(data), '\n', asio::as_tuple(use_awaitable));
    // The read may bring in more than one line, and n counts only up to and including the first
    // newline. On an error n is 0, so a last line without a newline comes back as an empty string.
    co_return data.substr(0, n);
}

struct Outcome {
    pid_t pid = -1;
    std::string out;
    ExitStatus status;
};

// Reads stdout (when piped) to its end and waits for the exit.
asio::awaitable<Outcome> finish(Child child) {
    Outcome o;
    o.pid = child.pid();
    // Reading comes before waiting: a child blocked on a full pipe would never exit.
    if (auto out = child.take_stdout()) o.out = co_await read_all(std::move(*out));
    o.status = co_await child.wait();
    co_return o;
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
    // The temporary stream is closed at the end of this statement. That matters for scripts,
    // because Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

// Mode 0755.
constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
// Mode 0644: readable, but with no execute bit for anyone.
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read;

class ProcessTest : public ::testing::Test {
protected:
    // Each test gets a fresh context, and it outlives the children and streams that are local to
    // the test body.
    asio::io_context ctx;
};

// --- exit statuses ----------------------------------------------------------------------------------

class SignalBlocked {
public:
    // Blocks one signal in the calling thread only, so the spawn under test must happen on that
    // same thread.
    explicit SignalBlocked(int sig) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    // Restores the whole saved mask instead of unblocking, so a signal that was blocked before
    // stays blocked.
    ~SignalBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

TEST_F(ProcessTest, ExitCodesAndSignalsAreReported) {
    struct Case {
        std::string script;
        // Exactly one of the two is set in each row: a child either exits with a code or dies from
        // a signal.
        std::optional<int> code, signal;
        std::string text;
    };
    // With an inherited mask SIGUSR1 would stay pending and the shell would go on to "exit 0".
    // With SIGPIPE still ignored the shell would survive its own kill. Either way the row would
    // report a code instead of a signal.
    const Case cases[] = {
        {"exit 0", 0, {}, "exit status: 0"},
        {"exit 3", 3, {}, "exit status: 3"},
        {"exit 255", 255, {}, "exit status: 255"},
        {"kill -KILL $$", {}, SIGKILL, "signal: 9 (SIGKILL)"},
        {"kill -TERM $$", {}, SIGTERM, "signal: 15 (SIGTERM)"},
        // This process ignores SIGPIPE; the child must get the default back.
        {"kill -PIPE $$", {}, SIGPIPE, "signal: 13 (SIGPIPE)"},
        // The spawning thread blocks SIGUSR1 (below); the child must not inherit that.
        {"kill -USR1 $$; exit 0", {}, SIGUSR1, "signal: 10 (SIGUSR1)"},
    };
    SignalBlocked blocked(SIGUSR1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto child = spawn(ctx.get_executor(), sh(c.script));
        ASSERT_TRUE(child) << child.error().full();
        auto status = run_until_done(ctx, child->wait());
        EXPECT_EQ(status.code(), c.code);
        EXPECT_EQ(status.signal(), c.signal);
        // For a child ended by a signal code is empty, which compares unequal to 0, so success
        // must be false.
        EXPECT_EQ(status.success(), c.code == 0);
        EXPECT_EQ(status.to_string(), c.text);
    }
}

// Takes a pointer because the test keeps the Child while several coroutines wait on it.
asio::awaitable<ExitStatus> wait_on(Child* child) { co_return co_await child->wait(); }

TEST_F(ProcessTest, EveryWaitGetsTheSameStatus) {
    auto child = spawn(ctx.get_executor(), sh("read line; exit 7").stdin_mode(Stdio::pipe));
    ASSERT_TRUE(child) << child.error().full();
    EXPECT_EQ(child->try_wait(), std::nullopt);  // blocked on its stdin

    // Two waits at once, from two threads running the context.
    std::promise<ExitStatus> first, second;
    // Makes a completion handler that moves a coroutine's result into a promise. The promise is
    // held by reference, so it must outlive the run of the context.
    auto store = [](std::promise<ExitStatus>& p) {
        return [&p](std::exception_ptr e, ExitStatus s) {
            if (e)
                p.set_exception(e);
            else
                p.set_value(s);
        };
    };
    // No thread runs the context yet, so both waits are only queued. The child may exit before or
    // after they start, and each must still get the status.
    asio::co_spawn(ctx, wait_on(&*child), store(first));
    asio::co_spawn(ctx, wait_on(&*child), store(second));
    auto in = child->take_stdin();
    ASSERT_TRUE(in);
    asio::write(*in, asio::buffer(std::string("go\n")));
    std::thread helper([this] { ctx.run_for(kHangGuard); });
    ctx.run_for(kHangGuard);
    helper.join();

    EXPECT_EQ(first.get_future().get(), ExitStatus::exited(7));
    EXPECT_EQ(second.get_future().get(), ExitStatus::exited(7));
    // Waiting again after the exit must give the stored status, since the kernel hands out a
    // child's status only once.
    EXPECT_EQ(run_until_done(ctx, child->wait()), ExitStatus::exited(7));
    EXPECT_EQ(child->try_wait(), ExitStatus::exited(7));
}

// --- streams ----------------------------------------------------------------------------------------

asio::awaitable<std::pair<std::string, std::string>> talk(Child::Stream in, Child::Stream out, Child::Stream err,
                                                          std::string text) {
    co_await asio::async_write(in, asio::buffer(text), use_awaitable);
    // cat ends only at the end of its input. Without this close it would keep stdout open and the
    // reads below would never finish.
    in.close();
    // Both streams are read at the same time, so a child that fills one pipe is not stuck while
    // only the other is drained.
    auto [o, e] = co_await (read_all(std::move(out)) && read_all(std::move(err)));
    co_return std::pair{o, e};
}

TEST_F(ProcessTest, PipedStreamsAreReadAndWrittenThroughAsio) {
    auto child = spawn(ctx.get_executor(), sh("cat; printf 'to err' >&2")
                                               .stdin_mode(Stdio::pipe)
                                               .stdout_mode(Stdio::pipe)
                                               .stderr_mode(Stdio::pipe));
    ASSERT_TRUE(child) << child.error().full();
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    ASSERT_TRUE(in && out && err);
    EXPECT_FALSE(child->take_stdout()) << "a stream can be taken only once";

    // The text is a by-value parameter of the coroutine, so the buffer written from it stays valid
    // across the suspension.
    auto [o, e] = run_until_done(ctx, talk(std::move(*in), std::move(*out), std::move(*err), "hello\nworld\n"));
    EXPECT_EQ(o, "hello\nworld\n");
    EXPECT_EQ(e, "to err");
    EXPECT_TRUE(run_until_done(ctx, child->wait()).success());
}

TEST_F(ProcessTest, NullStreamsAreEmptyAndNotHandedOut) {
    auto child = spawn(ctx.get_executor(), sh("cat; echo done; echo lost >&2")
                                               .stdin_mode(Stdio::null)
                                               .stdout_mode(Stdio::pipe)
                                               .stderr_mode(Stdio::null));
    ASSERT_TRUE(child) << child.error().full();
    EXPECT_FALSE(child->take_stdin());
    EXPECT_FALSE(child->take_stderr());
    // cat must see the end of its input at once; if stdin stayed open, this would run into the
    // hang guard.
    auto o = run_until_done(ctx, finish(std::move(*child)));
    EXPECT_EQ(o.out, "done\n");
    EXPECT_TRUE(o.status.success());
}

TEST_F(ProcessTest, OnlyTheStandardStreamsReachTheChild) {
    // Deliberately inheritable: the child must still not see it.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // The shell looks for the same descriptor number in its own table: if open returned 7, it
    // tests /proc/$$/fd/7.
    auto r = run_capture_blocking(
        sh(fmt::format("if [ -e /proc/$$/fd/{} ]; then echo open; else echo closed; fi", fd)));
    ::close(fd);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out, "closed\n");
}

// --- environment, folder, lookup --------------------------------------------------------------------

TEST_F(ProcessTest, ChildSeesTheEnvironmentChanges) {
    ::setenv("VELMORA_PROCESS_TEST_INHERITED", "from parent", 1);
    const std::string show =
        "printf '%s' \"${VELMORA_PROCESS_TEST_INHERITED-unset}|${VELMORA_PROCESS_TEST_SET-unset}\"";
    struct Case {
        std::string name;
        // Edits the command in place. The loop builds a fresh one for each row, so no change leaks
        // into the next.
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
             c.env("VELMORA_PROCESS_TEST_SET", "dropped").env_clear().env("VELMORA_PROCESS_TEST_SET", "only");
         },
         "unset|only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cmd = sh(show);
        c.change(cmd);
        // The shell is named by its full path, so changing or clearing the environment does not
        // affect finding it.
        auto r = run_capture_blocking(cmd);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->out, c.expected);
    }

    // A cleared environment holds exactly what was set.
    auto r = run_capture_blocking(Command("/usr/bin/env").env_clear().env("ONLY", "1"));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out, "ONLY=1\n");
    ::unsetenv("VELMORA_PROCESS_TEST_INHERITED");
}

TEST_F(ProcessTest, ChildRunsInTheWorkingFolder) {
    test_support::TempDir dir;
    auto r = run_capture_blocking(sh("pwd -P").cwd(dir.path()));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out, fs::canonical(dir.path()).string() + "\n");
}

TEST_F(ProcessTest, BareNamesAreFoundOnTheChildsPath) {
    test_support::TempDir dir;
    write_file(dir.path() / "velmora-probe-tool", "#!/bin/sh\necho \"probe $1\"\n", kExecutable);
    // The script prints its first argument, so the output proves both that this file ran and that
    // the argument reached it.
    auto r = run_capture_blocking(Command("velmora-probe-tool").arg("ok").env("PATH", dir.path().string()));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out, "probe ok\n");
}

TEST_F(ProcessTest, StartFailuresAreClearErrors) {
    test_support::TempDir dir;
    const auto tmp = dir.path().string();
    write_file(dir.path() / "plain", "#!/bin/sh\necho hi\n", kPlain);
    write_file(dir.path() / "no-interpreter", "echo hi\n", kExecutable);
    fs::create_directory(dir.path() / "empty");

    struct Case {
        std::string name;
        Command cmd;
        std::string error;
    };
    // The rows cover three kinds of failure: lookup of a bare name, errors from the system while
    // starting, and values that cannot be passed to a program at all, such as a NUL inside an
    // argument.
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
        // The error may be read only when there is no child, so a start that succeeds must stop
        // the test here.
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().full(), c.error);
    }
}

class CwdGuard {
public:
    // Members are initialized before the body runs, so the old folder is read before the switch.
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
    fs::create_symlink(root / "a/tool", root / "c/linked");
    const auto a = (root / "a").string(), b = (root / "b").string(), c = (root / "c").string();

    struct Case {
        std::string name;
        // No value means that PATH is not set at all, which is kept apart from an empty one. A
        // bare name is found in neither case.
        std::optional<std::string> path;
        std::optional<fs::path> expected;
    };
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
    // The current folder now holds an executable tool, so a lookup that took an empty entry as
    // "here" would find it.
    EXPECT_EQ(find_executable("tool", std::optional<std::string>(":")), std::nullopt);
    EXPECT_EQ(find_executable("tool", std::optional<std::string>(".")), fs::path("./tool"));
}

// --- run_capture ------------------------------------------------------------------------------------

TEST_F(ProcessTest, CaptureKeepsTheTailOfEachStream) {
    struct Case {
        size_t max_bytes;
        std::string out;
        bool truncated;
    };
    // The script writes 300000 x and then END, 300003 bytes in all. A limit of 1000 keeps the last
    // 1000: 997 x and END. One mebibyte holds everything, and 0 keeps nothing but still reports
    // the cut.
    const Case cases[] = {
        {1000, std::string(997, 'x') + "END", true},
        {1024 * 1024, std::string(300000, 'x') + "END", false},
        {0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_bytes);
        CaptureOptions opts;
        opts.max_bytes = c.max_bytes;
        auto script = sh("head -c 300000 /dev/zero | tr '\\0' x; printf END; printf e >&2");
        auto r = run_until_done(ctx, run_capture(ctx.get_executor(), script, opts));
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->out.size(), c.out.size());
        EXPECT_EQ(r->out, c.out);
        EXPECT_EQ(r->out_truncated, c.truncated);
        // The limit counts for each stream on its own: at 1000 stdout is cut, while the single
        // byte on stderr is kept whole. Only the limit 0 drops it.
        EXPECT_EQ(r->err, c.max_bytes ? "e" : "");
        EXPECT_EQ(r->err_truncated, c.max_bytes == 0);
        EXPECT_TRUE(r->status.success());
        EXPECT_FALSE(r->timed_out);
    }
}

TEST_F(ProcessTest, CaptureFeedsStdinWhileReading) {
    // More than a pipe holds, so writing all before reading would deadlock.
    std::string text;
    // Running numbers make each part of the text different, so a lost, repeated or swapped block
    // would show in the comparison.
    for (int i = 0; text.size() < 300000; ++i) text += std::to_string(i) + "\n";
    CaptureOptions opts;
    opts.input = text;
    auto r = run_until_done(ctx, run_capture(ctx.get_executor(), Command("/bin/cat"), opts));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out, text);
    EXPECT_TRUE(r->status.success());

    // Without input stdin is /dev/null: cat ends at once.
    auto empty = run_until_done(ctx, run_capture(ctx.get_executor(), Command("/bin/cat")));
    ASSERT_TRUE(empty) << empty.error().full();
    EXPECT_EQ(empty->out, "");

    // A child that does not read its input is not an error.
    opts.input = std::string(1 << 20, 'y');
    // The shell closes its stdin, so most of this mebibyte can never be delivered and the write
    // breaks off. The capture must still return the output and status.
    auto ignored = run_until_done(ctx, run_capture(ctx.get_executor(), sh("exec 0<&-; echo done"), opts));
    ASSERT_TRUE(ignored) << ignored.error().full();
    EXPECT_EQ(ignored->out, "done\n");
}

TEST_F(ProcessTest, TimeLimitKillsTheWholeGroup) {
    CaptureOptions opts;
    opts.time_limit = 300ms;
    // The first sleep runs in the background and its pid is all that goes to stdout; the second
    // keeps the shell busy past the limit. A shell running a script has no job control, so both
    // stay in its group.
    auto script = sh("sleep 60 & echo $!; echo started >&2; sleep 60");
    auto r = run_until_done(ctx, run_capture(ctx.get_executor(), script, opts));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status, ExitStatus::signaled(SIGKILL));
    EXPECT_EQ(r->err, "started\n") << "what came before the limit is kept";
    pid_t grandchild = std::stoi(r->out);
    // The grandchild is not ours to wait for and its death may lag behind the signal, so this is
    // polled.
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST_F(ProcessTest, GrandchildHoldingThePipeDoesNotHoldTheCapture) {
    // The hang guard is well below the grandchild's 60 s.
    auto r = run_until_done(ctx, run_capture(ctx.get_executor(), sh("sleep 60 & echo $!; echo bye")));
    ASSERT_TRUE(r) << r.error().full();
    // stoi stops at the newline, so only the pid on the first line is read. The sleep is then
    // killed, or it would outlive the test.
    pid_t grandchild = std::stoi(r->out);
    ::kill(grandchild, SIGKILL);
    // The sleep still holds the write end, so the end of the stream never came. What the shell
    // wrote before exiting must be complete all the same.
    EXPECT_EQ(r->out, std::to_string(grandchild) + "\nbye\n");
    EXPECT_TRUE(r->status.success());
    EXPECT_FALSE(r->timed_out);
}

// --- groups, sessions, killing ----------------------------------------------------------------------

TEST_F(ProcessTest, KillGroupEndsChildAndGrandchild) {
    auto child = spawn(ctx.get_executor(), sh("sleep 60 & echo $!; wait").stdout_mode(Stdio::pipe));
    ASSERT_TRUE(child) << child.error().full();
    auto out = child->take_stdout();
    // The shell prints the pid after starting the sleep, so once the line is here the grandchild
    // exists and the kill below cannot come too early.
    pid_t grandchild = std::stoi(run_until_done(ctx, read_line(&*out)));
    ASSERT_TRUE(child->kill_group());
    EXPECT_EQ(run_until_done(ctx, child->wait()), ExitStatus::signaled(SIGKILL));
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
    // Both calls come after the child was reaped, when its number may already belong to another
    // process.
    EXPECT_TRUE(child->kill_group()) << "an empty group is not an error";
    EXPECT_TRUE(child->signal(SIGTERM)) << "nothing is sent to a reaped child";
}

TEST_F(ProcessTest, SignalReachesOnlyTheChild) {
    auto child = spawn(ctx.get_executor(),
                       sh("trap 'exit 5' TERM; sleep 60 & echo $!; wait").stdout_mode(Stdio::pipe));
    ASSERT_TRUE(child) << child.error().full();
    auto out = child->take_stdout();
    // The trap is set before the echo, so this line also shows that the shell is ready for
    // SIGTERM. Without it the signal could arrive first and kill the shell.
    pid_t grandchild = std::stoi(run_until_done(ctx, read_line(&*out)));
    ASSERT_TRUE(child->signal(SIGTERM));
    EXPECT_EQ(run_until_done(ctx, child->wait()), ExitStatus::exited(5));
    // The sleep shares the shell's group, so a signal sent to the group would have ended it as
    // well.
    EXPECT_FALSE(process_gone(grandchild));
    ::kill(grandchild, SIGKILL);
}

TEST_F(ProcessTest, DroppedChildIsKilledAndReapedWithoutTheRuntime) {
    // The first child is still running when it is dropped; the second prints 0 and may already
    // have exited on its own. Neither may stay a zombie.
    for (const std::string script : {"sleep 60 & echo $!; wait", "echo 0"}) {
        SCOPED_TRACE(script);
        pid_t pid = -1, grandchild = 0;
        {
            // Nobody waits for this child: it is destroyed at the end of the block, and that alone
            // must start the killing and reaping.
            auto child = spawn(ctx.get_executor(), sh(script).stdout_mode(Stdio::pipe));
            ASSERT_TRUE(child) << child.error().full();
            pid = child->pid();
            auto out = child->take_stdout();
            grandchild = std::stoi(run_until_done(ctx, read_line(&*out)));
        }
        // The context no longer runs: reaping must not depend on it.
        EXPECT_TRUE(eventually([&] { return reaped(pid); })) << "child " << pid << " left a zombie";
        // 0 stands for no grandchild, and kill would take it to mean this process's own group.
        if (grandchild > 0) {
            EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
        }
    }
}

TEST_F(ProcessTest, ChildLeadsItsOwnGroupOrSession) {
    for (bool new_session : {false, true}) {
        SCOPED_TRACE(new_session ? "new session" : "process group");
        auto child = spawn(ctx.get_executor(),
                           sh("cat /proc/$$/stat").stdout_mode(Stdio::pipe).new_session(new_session));
        ASSERT_TRUE(child) << child.error().full();
        auto o = run_until_done(ctx, finish(std::move(*child)));
        // Fields after the command name: state ppid pgrp session.
        std::istringstream fields(o.out.substr(o.out.rfind(')') + 2));
        std::string state;
        pid_t ppid = 0, pgrp = 0, session = 0;
        // Reading from after the last parenthesis skips the pid and the name. For "12 (cat) R 5 12
        // 3" this gives state R, parent 5, group 12 and session 3.
        fields >> state >> ppid >> pgrp >> session;
        EXPECT_EQ(pgrp, o.pid);
        // A new session also makes the child leader of a new group, so the group check holds in
        // both rounds. Without one the child stays in the session of this process.
        EXPECT_EQ(session, new_session ? o.pid : ::getsid(0));
    }
}

// --- many at once -----------------------------------------------------------------------------------

TEST_F(ProcessTest, ChildrenSpawnedFromManyThreadsAreAllReaped) {
    // 80 children in all, numbered 0 to 79, so each number fits into an exit code.
    constexpr int kThreads = 4, kPerThread = 20;
    // Keeps the runner threads inside run_for before the first child exists and whenever there is
    // nothing to do for a moment.
    auto work = asio::make_work_guard(ctx);
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i) runners.emplace_back([this] { ctx.run_for(kHangGuard); });

    // Each spawning thread fills only its own vector, so no lock is needed. The main thread reads
    // them after joining the spawners.
    std::vector<std::future<Outcome>> results[kThreads];
    std::vector<std::thread> spawners;
    for (int t = 0; t < kThreads; ++t) {
        spawners.emplace_back([this, t, &results] {
            for (int i = 0; i < kPerThread; ++i) {
                int n = t * kPerThread + i;
                // The extra "sh" becomes $0, which makes the number $1. Each child prints its
                // number and exits with it, so a mixed-up output or status would be noticed.
                auto child = spawn(ctx.get_executor(),
                                   sh("echo $1; exit $1").arg("sh").arg(std::to_string(n)).stdout_mode(Stdio::pipe));
                // Shared because the completion handler runs on a runner thread, possibly long
                // after this round of the loop has ended.
                auto promise = std::make_shared<std::promise<Outcome>>();
                results[t].push_back(promise->get_future());
                if (!child) {
                    // The future is already stored, so a failed start keeps its place in the
                    // vector and throws from get() in the main thread.
                    promise->set_exception(std::make_exception_ptr(std::runtime_error(child.error().full())));
                    continue;
                }
                asio::co_spawn(ctx, finish(std::move(*child)), [promise](std::exception_ptr e, Outcome o) {
                    if (e)
                        promise->set_exception(e);
                    else
                        promise->set_value(std::move(o));
                });
            }
        });
    }
    for (auto& s : spawners) s.join();

    std::vector<pid_t> pids;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            int n = t * kPerThread + i;
            auto& f = results[t][i];
            ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready) << n;
            auto o = f.get();
            EXPECT_EQ(o.out, std::to_string(n) + "\n");
            EXPECT_EQ(o.status, ExitStatus::exited(n));
            pids.push_back(o.pid);
        }
    }
    // Without this the runners would stay in run_for until the hang guard expires, even with all
    // children done.
    work.reset();
    for (auto& r : runners) r.join();
    // finish has waited for each child by now, so a zombie left here would mean that a status was
    // delivered without reaping.
    for (pid_t pid : pids) EXPECT_TRUE(reaped(pid)) << pid;
}

}  // namespace
}  // namespace velmora::core
