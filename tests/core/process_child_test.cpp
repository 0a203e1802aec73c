/*
 * Starts real shells with spawn and checks what the Child handle does: exit statuses, piped and
 * null streams, signals to a process, group or session, and reaping. A typical test spawns on the
 * fixture's ctx, takes the pipes it asked for, then drives reads and wait through run_until_done.
 * Scripts with background jobs print a line once the jobs are started, and the tests read it
 * before they send a signal or drop the handle. Detached children have no handle, only a pid, and
 * are checked through a file they write.
 */
#include "core/process_child.hpp"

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

// --- exit statuses ----------------------------------------------------------------------------------

class SignalBlocked {
public:
    // Blocks sig for the calling thread and keeps the mask from before. pthread_sigmask acts on
    // one thread, so the object must be destroyed on the thread that made it.
    explicit SignalBlocked(int sig) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    // Puts the whole old mask back rather than unblocking one signal, so a signal that was blocked
    // before stays blocked.
    ~SignalBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

TEST_F(ProcessTest, ExitCodesAndSignalsAreReported) {
    struct Case {
        std::string script;
        // One of the two is set in each row: a process either exits with a code or dies of a
        // signal.
        std::optional<int> code, signal;
        std::string text;
    };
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
    // Must come before spawn, since a child starts with the mask of the thread that creates it.
    // With the block inherited, kill -USR1 would stay pending and the script would go on to exit
    // 0.
    SignalBlocked blocked(SIGUSR1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto child = spawn(ctx.get_executor(), sh(c.script));
        ASSERT_TRUE(child) << child.error().full();
        auto status = run_until_done(ctx, child->wait());
        EXPECT_EQ(status.code(), c.code);
        EXPECT_EQ(status.signal(), c.signal);
        // An empty code is not equal to 0, so the signal rows expect false.
        EXPECT_EQ(status.success(), c.code == 0);
        EXPECT_EQ(status.to_string(), c.text);
    }
}

// Holds a bare pointer, so the child must stay alive and in place until the wait is over.
asio::awaitable<ExitStatus> wait_on(Child* child) { co_return co_await child->wait(); }

TEST_F(ProcessTest, EveryWaitGetsTheSameStatus) {
    auto child = spawn(ctx.get_executor(), sh("read line; exit 7").stdin_mode(Stdio::pipe));
    ASSERT_TRUE(child) << child.error().full();
    EXPECT_EQ(child->try_wait(), std::nullopt);  // blocked on its stdin

    // Two waits at once, from two threads running the context.
    std::promise<ExitStatus> first, second;
    // Makes a completion handler that hands the coroutine's result or exception to p. It keeps a
    // reference, so the promise must outlive the run.
    auto store = [](std::promise<ExitStatus>& p) {
        return [&p](std::exception_ptr e, ExitStatus s) {
            if (e)
                p.set_exception(e);
            else
                p.set_value(s);
        };
    };
    // Both waits are only queued here, as nothing runs the context yet. The shell may therefore
    // exit before, between or after their start, and each order must give 7.
    asio::co_spawn(ctx, wait_on(&*child), store(first));
    asio::co_spawn(ctx, wait_on(&*child), store(second));
    auto in = child->take_stdin();
    ASSERT_TRUE(in);
    asio::write(*in, asio::buffer(std::string("go\n")));
    // With two threads in the same context the waits can resume at the same moment. Both runs are
    // over before the futures are read.
    std::thread helper([this] { ctx.run_for(kHangGuard); });
    ctx.run_for(kHangGuard);
    helper.join();

    EXPECT_EQ(first.get_future().get(), ExitStatus::exited(7));
    EXPECT_EQ(second.get_future().get(), ExitStatus::exited(7));
    // The process is already reaped, so these two can only answer from a status that was kept.
    EXPECT_EQ(run_until_done(ctx, child->wait()), ExitStatus::exited(7));
    EXPECT_EQ(child->try_wait(), ExitStatus::exited(7));
}

// --- streams ----------------------------------------------------------------------------------------

asio::awaitable<std::pair<std::string, std::string>> talk(Child::Stream in, Child::Stream out, Child::Stream err,
                                                          std::string text) {
    co_await asio::async_write(in, asio::buffer(text), use_awaitable);
    // cat ends only at end of file, which needs this end closed. Without it both reads below would
    // wait for good.
    in.close();
    // Reads both pipes at once: taken one after the other, a child that fills the second pipe
    // would block while the first is still waiting for its end.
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

    auto [o, e] = run_until_done(ctx, talk(std::move(*in), std::move(*out), std::move(*err), "hello\nworld\n"));
    EXPECT_EQ(o, "hello\nworld\n");
    EXPECT_EQ(e, "to err");
    EXPECT_TRUE(run_until_done(ctx, child->wait()).success());
}

TEST_F(ProcessTest, NullStreamsAreEmptyAndNotHandedOut) {
    // cat gets end of file at once and the script goes on to the echo; with a stdin that stayed
    // open it would never get there.
    auto child = spawn(ctx.get_executor(), sh("cat; echo done; echo lost >&2")
                                               .stdin_mode(Stdio::null)
                                               .stdout_mode(Stdio::pipe)
                                               .stderr_mode(Stdio::null));
    ASSERT_TRUE(child) << child.error().full();
    EXPECT_FALSE(child->take_stdin());
    EXPECT_FALSE(child->take_stderr());
    // finish takes the child over, so the missing streams are checked before this.
    auto o = run_until_done(ctx, finish(std::move(*child)));
    EXPECT_EQ(o.out, "done\n");
    EXPECT_TRUE(o.status.success());
}

TEST_F(ProcessTest, OnlyTheStandardStreamsReachTheChild) {
    // Deliberately inheritable: the child must still not see it.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // $$ is the shell's own pid, so the script looks for the same number among the shell's
    // descriptors. The call blocks until the shell is done, so fd is still open here while it
    // looks.
    auto r = run_capture_blocking(
        sh(fmt::format("if [ -e /proc/$$/fd/{} ]; then echo open; else echo closed; fi", fd)));
    ::close(fd);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out, "closed\n");
}

// --- groups, sessions, killing ----------------------------------------------------------------------

TEST_F(ProcessTest, KillGroupEndsChildAndGrandchild) {
    auto child = spawn(ctx.get_executor(), sh("sleep 60 & echo $!; wait").stdout_mode(Stdio::pipe));
    ASSERT_TRUE(child) << child.error().full();
    auto out = child->take_stdout();
    // Reading the pid first makes sure the sleep exists before the group is killed.
    pid_t grandchild = std::stoi(run_until_done(ctx, read_line(&*out)));
    ASSERT_TRUE(child->kill_group());
    EXPECT_EQ(run_until_done(ctx, child->wait()), ExitStatus::signaled(SIGKILL));
    // wait covers the shell alone; the sleep is no child of this process, so its end is polled.
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
    EXPECT_TRUE(child->kill_group()) << "an empty group is not an error";
    EXPECT_TRUE(child->signal(SIGTERM)) << "nothing is sent to a reaped child";
}

TEST_F(ProcessTest, SignalReachesOnlyTheChild) {
    // The trap turns SIGTERM into exit 5, which proves that the shell itself got the signal. It
    // sits in the wait builtin, which a trapped signal interrupts; a foreground sleep would hold
    // the trap back until it ended.
    auto child = spawn(ctx.get_executor(),
                       sh("trap 'exit 5' TERM; sleep 60 & echo $!; wait").stdout_mode(Stdio::pipe));
    ASSERT_TRUE(child) << child.error().full();
    auto out = child->take_stdout();
    pid_t grandchild = std::stoi(run_until_done(ctx, read_line(&*out)));
    ASSERT_TRUE(child->signal(SIGTERM));
    EXPECT_EQ(run_until_done(ctx, child->wait()), ExitStatus::exited(5));
    // Still running, so the signal went to one pid and not to the group. The kill that follows
    // keeps the sleep from outliving the test.
    EXPECT_FALSE(process_gone(grandchild));
    ::kill(grandchild, SIGKILL);
}

TEST_F(ProcessTest, DroppedChildIsKilledAndReapedWithoutTheRuntime) {
    // The first script is still running when its handle is dropped, the second may have ended by
    // itself; both must be reaped. The 0 it prints stands for no grandchild.
    for (const std::string script : {"sleep 60 & echo $!; wait", "echo 0"}) {
        SCOPED_TRACE(script);
        pid_t pid = -1, grandchild = 0;
        {
            auto child = spawn(ctx.get_executor(), sh(script).stdout_mode(Stdio::pipe));
            ASSERT_TRUE(child) << child.error().full();
            // Copied out because the handle is gone by the time the reaping is checked.
            pid = child->pid();
            auto out = child->take_stdout();
            grandchild = std::stoi(run_until_done(ctx, read_line(&*out)));
        }
        // The context no longer runs: reaping must not depend on it.
        EXPECT_TRUE(eventually([&] { return reaped(pid); })) << "child " << pid << " left a zombie";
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
        // Starting two characters after the last parenthesis skips the command name, which may
        // hold spaces itself. For example, "812 (sh) S 800 812 790" leaves "S 800 812 790": group
        // 812, session 790.
        std::string state;
        pid_t ppid = 0, pgrp = 0, session = 0;
        fields >> state >> ppid >> pgrp >> session;
        EXPECT_EQ(pgrp, o.pid);
        // In both cases the child leads its own group, but without a new session it stays in the
        // session of this process.
        EXPECT_EQ(session, new_session ? o.pid : ::getsid(0));
    }
}

TEST_F(ProcessTest, SessionSignalsReachItsMembersOnlyUntilTheLeaderIsReaped) {
    auto child = spawn(ctx.get_executor(),
                       sh("sleep 1000 & sleep 1000 & echo ready; wait").stdout_mode(Stdio::pipe).new_session(true));
    ASSERT_TRUE(child) << child.error().full();
    auto out = child->take_stdout();
    // The line comes after both jobs are started, so the count below cannot fall short.
    EXPECT_EQ(run_until_done(ctx, read_line(&*out)), "ready\n");
    // The shell and its two jobs; signal 0 only counts them.
    EXPECT_EQ(child->signal_session(0).value(), 3u);
    EXPECT_EQ(child->signal_session(SIGKILL).value(), 3u);
    // Until the shell is reaped its pid, which is also the session's id, cannot be given to
    // another process.
    EXPECT_EQ(child->wait_blocking(), ExitStatus::signaled(SIGKILL));
    // Reaped: the id may name someone else's session now, so nothing is sent.
    EXPECT_EQ(child->signal_session(SIGKILL).value(), 0u);
}

TEST_F(ProcessTest, DetachedChildRunsInASessionOfItsOwnAndIsReaped) {
    test_support::TempDir dir;
    const auto out = dir.path() / "ids";
    // Field 6 of stat is the session id. It is written under another name and then renamed, so the
    // awaited file is complete as soon as it exists.
    auto pid = spawn_detached(sh("cut -d' ' -f6 /proc/$$/stat > '" + out.string() + ".tmp' && mv '" + out.string() +
                                 ".tmp' '" + out.string() + "'"));
    ASSERT_TRUE(pid) << pid.error().full();
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
    std::ifstream in(out);
    pid_t session = 0;
    in >> session;
    // A session's id is the pid of its leader, so equality means the shell leads a session of its
    // own.
    EXPECT_EQ(session, *pid);
    EXPECT_TRUE(eventually([&] { return reaped(*pid); }));

    // The caller gets only a pid, with nothing to take a pipe from, so a piped stream is refused
    // with an error.
    auto piped = spawn_detached(sh("true").stdout_mode(Stdio::pipe));
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().full(), "spawning /bin/sh: a detached child has no piped streams");
}

// --- many at once -----------------------------------------------------------------------------------

TEST_F(ProcessTest, ChildrenSpawnedFromManyThreadsAreAllReaped) {
    // Makes 80 children with the numbers 0 to 79. All fit in an exit code, so each child has a
    // status of its own.
    constexpr int kThreads = 4, kPerThread = 20;
    // Keeps the runners from returning while no child has been spawned yet.
    auto work = asio::make_work_guard(ctx);
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i) runners.emplace_back([this] { ctx.run_for(kHangGuard); });

    // One vector for each spawner, so they push without a lock; the test thread reads them only
    // after joining the spawners.
    std::vector<std::future<Outcome>> results[kThreads];
    std::vector<std::thread> spawners;
    for (int t = 0; t < kThreads; ++t) {
        spawners.emplace_back([this, t, &results] {
            for (int i = 0; i < kPerThread; ++i) {
                int n = t * kPerThread + i;
                // The first argument after the script becomes $0, so "sh" fills that place and the
                // number is $1. With t = 2 and i = 5 the child prints 45 and exits with 45.
                auto child = spawn(ctx.get_executor(),
                                   sh("echo $1; exit $1").arg("sh").arg(std::to_string(n)).stdout_mode(Stdio::pipe));
                auto promise = std::make_shared<std::promise<Outcome>>();
                // Stored before the spawn result is looked at, so a failed spawn takes its place
                // too and results[t][i] still belongs to number t * 20 + i.
                results[t].push_back(promise->get_future());
                if (!child) {
                    // Carried over to the test thread, where f.get() throws it.
                    promise->set_exception(std::make_exception_ptr(std::runtime_error(child.error().full())));
                    continue;
                }
                // The handler runs on a runner thread, possibly after this iteration is over, so
                // it shares ownership of the promise.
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
    // Without the guard run_for returns once the last work is done; otherwise the joins would last
    // until the hang guard runs out.
    work.reset();
    for (auto& r : runners) r.join();
    // No polling here: every outcome carries an exit status, so each child must already be reaped.
    for (pid_t pid : pids) EXPECT_TRUE(reaped(pid)) << pid;
}

}  // namespace
}  // namespace velmora::core
