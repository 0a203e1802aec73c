/*
 * Runs real shells and cat through run_capture and checks the kept output, the exit status and the
 * truncation and time-out flags. Each test drives the coroutine on the fixture's ctx with
 * run_until_done and looks at the result's fields only once it holds a value. Output and input are
 * larger than a pipe holds, and two tests leave a 60 second sleep in the background, so a capture
 * that waits for the wrong thing stalls instead of passing.
 */
#include "core/process_capture.hpp"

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

// --- run_capture ------------------------------------------------------------------------------------

TEST_F(ProcessTest, CaptureKeepsTheTailOfEachStream) {
    struct Case {
        // Holds for each stream by itself: at 1000 the 300,003 bytes of stdout shrink to 997 x and
        // END, while the one byte on stderr stays whole.
        size_t max_bytes;
        std::string out;
        bool truncated;
    };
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
        // A limit of 0 keeps nothing, so even this single byte counts as cut.
        EXPECT_EQ(r->err, c.max_bytes ? "e" : "");
        EXPECT_EQ(r->err_truncated, c.max_bytes == 0);
        EXPECT_TRUE(r->status.success());
        EXPECT_FALSE(r->timed_out);
    }
}

TEST_F(ProcessTest, CaptureFeedsStdinWhileReading) {
    // More than a pipe holds, so writing all before reading would deadlock.
    std::string text;
    // Counting up makes a lost, doubled or swapped chunk show in the comparison, which one
    // repeated byte would not.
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
    // The shell closes its stdin before the echo, so the 1 MiB cannot all be written.
    auto ignored = run_until_done(ctx, run_capture(ctx.get_executor(), sh("exec 0<&-; echo done"), opts));
    ASSERT_TRUE(ignored) << ignored.error().full();
    EXPECT_EQ(ignored->out, "done\n");
}

TEST_F(ProcessTest, TimeLimitKillsTheWholeGroup) {
    CaptureOptions opts;
    opts.time_limit = 300ms;
    auto script = sh("sleep 60 & echo $!; echo started >&2; sleep 60");
    auto r = run_until_done(ctx, run_capture(ctx.get_executor(), script, opts));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status, ExitStatus::signaled(SIGKILL));
    EXPECT_EQ(r->err, "started\n") << "what came before the limit is kept";
    pid_t grandchild = std::stoi(r->out);
    // The sleep is not this process's own child and cannot be waited for, so its end is polled.
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

// The sleep inherits the shell's stdout, so end of file does not come when the shell exits. The
// capture must end with the shell and still return what was written.
TEST_F(ProcessTest, GrandchildHoldingThePipeDoesNotHoldTheCapture) {
    // The hang guard is well below the grandchild's 60 s.
    auto r = run_until_done(ctx, run_capture(ctx.get_executor(), sh("sleep 60 & echo $!; echo bye")));
    ASSERT_TRUE(r) << r.error().full();
    pid_t grandchild = std::stoi(r->out);
    ::kill(grandchild, SIGKILL);
    EXPECT_EQ(r->out, std::to_string(grandchild) + "\nbye\n");
    EXPECT_TRUE(r->status.success());
    EXPECT_FALSE(r->timed_out);
}

}  // namespace
}  // namespace velmora::core
