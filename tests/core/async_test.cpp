/*
 * Drives the coroutine runtime from an ordinary test thread: small coroutines go in through
 * block_on, and their values, exceptions or thread identities are checked once it returns. Where a
 * test has to know how far detached work has got, it spawns it on a Lane, whose strand runs tasks
 * in order and whose settle() returns after their first suspension. The last part covers teardown:
 * coroutines parked on different primitives each hold a shared_ptr, so a weak_ptr tells when their
 * frames are gone.
 */
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "core/async.hpp"
#include "core/async_fixture.hpp"
#include "core/async_test_util.hpp"

namespace velmora::core {
namespace {

namespace asio = boost::asio;
using namespace async_test;
using Clock = std::chrono::steady_clock;

// The yield forces one suspension, so the value arrives through a resume on the executor and not
// within the coroutine's first run.
asio::awaitable<int> answer() {
    co_await yield_now();
    co_return 42;
}

asio::awaitable<int> fails_after_a_while() {
    co_await yield_now();
    throw DiskFull("disk full");
}

TEST_F(AsyncRuntime, BlockOnReturnsTheResultOrRethrows) {
    EXPECT_EQ(rt.thread_count(), 4u);
    EXPECT_FALSE(rt.running_in_this_thread());
    EXPECT_EQ(block_on(rt, answer()), 42);
    try {
        block_on(rt, fails_after_a_while());
        FAIL() << "no exception";
    } catch (const DiskFull& e) {
        EXPECT_STREQ(e.what(), "disk full");
    }
    EXPECT_THROW(block_on(rt, []() -> asio::awaitable<void> { throw DiskFull("void"); }()), DiskFull);
}

TEST_F(AsyncRuntime, BlockOnIsRefusedOnARuntimeThreadAndAfterShutdown) {
    // The runtime comes in as a parameter, which the coroutine frame keeps for itself; a captured
    // reference would live in the closure object instead.
    auto refused = block_on(rt, [](Runtime& r) -> asio::awaitable<bool> {
        try {
            block_on(r, answer());
        } catch (const std::logic_error&) {
            co_return true;
        }
        co_return false;
    }(rt));
    EXPECT_TRUE(refused) << "blocking a worker on its own runtime would deadlock";

    rt.shutdown();
    rt.shutdown();  // idempotent
    EXPECT_TRUE(rt.stopped());
    // A stopped runtime throws runtime_error where a call from a worker throws logic_error.
    // Neither type derives from the other, so the two refusals cannot be mistaken for each other.
    EXPECT_THROW(block_on(rt, answer()), std::runtime_error);
}

TEST(AsyncRuntimeDefaults, UsesAtLeastTwoThreads) {
    Runtime rt;
    EXPECT_GE(rt.thread_count(), 2u);
    EXPECT_EQ(block_on(rt, answer()), 42);
}

// Replaces the default logger with one that keeps its messages.
class CapturedLog {
public:
    CapturedLog()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), saved_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("captured", sink_);
        // Only level and message are printed: a timestamp would make it impossible to compare
        // whole lines.
        logger->set_pattern("%l %v");
        spdlog::set_default_logger(logger);
    }
    ~CapturedLog() { spdlog::set_default_logger(saved_); }
    std::vector<std::string> lines() const {
        auto lines = sink_->last_formatted();
        // The formatter ends each message with a line break, which is stripped so that the text
        // compares exactly.
        for (auto& l : lines) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        }
        return lines;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> saved_;
};

// The unreachable co_return makes this a coroutine. Without it the throw would leave the call
// itself, before spawn_detached had a task to run.
asio::awaitable<void> throws_error() { throw DiskFull("disk full"); co_return; }
// An int does not derive from std::exception, so there is no what() to log and the generic text is
// expected.
asio::awaitable<void> throws_other() { throw 7; co_return; }

TEST_F(AsyncRuntime, SpawnDetachedLogsWhatATaskThrowsAndCarriesOn) {
    CapturedLog log;
    {
        Lane lane(rt);
        // Given a strand, spawn_detached runs the task on it, so the lane can be waited out.
        spawn_detached(lane.executor(), throws_error(), "indexer");
        spawn_detached(lane.executor(), throws_other(), "watcher");
        // Neither task suspends before it throws, so waiting for the first suspension is enough to
        // wait for their end.
        lane.settle();
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"error task indexer failed: disk full",
                                                     "error task watcher failed: unknown exception"}));
    EXPECT_EQ(block_on(rt, answer()), 42) << "the runtime is unharmed";
}

// Each default contradicts what the test expects, and two default thread ids compare equal, so a
// field that is never filled in fails its check.
struct Hops {
    bool on_runtime_before = false;
    bool job_on_runtime = true;
    std::thread::id job_thread;
    bool on_strand_after = false;
    std::thread::id thread_after;
};

asio::awaitable<Hops> hop_to_blocking(Runtime& rt) {
    Hops h;
    h.on_runtime_before = rt.running_in_this_thread();
    auto [on_runtime, id] = co_await run_blocking([&rt] {
        return std::pair(rt.running_in_this_thread(), std::this_thread::get_id());
    });
    h.job_on_runtime = on_runtime;
    h.job_thread = id;
    auto ex = co_await asio::this_coro::executor;
    // target() gives null when the executor holds another type; the check below then reports false
    // instead of dereferencing it.
    auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
    h.on_strand_after = strand && strand->running_in_this_thread();
    h.thread_after = std::this_thread::get_id();
    co_return h;
}

TEST_F(AsyncRuntime, RunBlockingRunsOffTheRuntimeAndResumesOnIt) {
    // Which thread picks up the resumed coroutine can differ from run to run, so one lucky pass
    // would prove little.
    for (int i = 0; i < 20; ++i) {
        Hops h = block_on(rt, hop_to_blocking(rt));
        EXPECT_TRUE(h.on_runtime_before);
        EXPECT_FALSE(h.job_on_runtime);
        EXPECT_TRUE(h.on_strand_after) << "resumed on the caller's own executor";
        EXPECT_NE(h.thread_after, h.job_thread);
    }

    EXPECT_THROW(block_on(rt, run_blocking([] { throw DiskFull("read failed"); })), DiskFull);
    int ran = 0;
    block_on(rt, run_blocking([&ran] { ++ran; }));
    EXPECT_EQ(ran, 1);
    // A unique_ptr cannot be copied, so this compiles only if the result is moved all the way from
    // the job to the caller.
    auto moved = block_on(rt, run_blocking([] { return std::make_unique<int>(5); }));
    EXPECT_EQ(*moved, 5);
}

// ---------------------------------------------------------------------------------------------------
// Shutdown

asio::awaitable<void> wait_token(CancellationToken token, std::shared_ptr<int>) { co_await token.cancelled(); }
// The receiver is taken by value, so it belongs to the frame and closes the channel when the frame
// is destroyed.
asio::awaitable<void> wait_item(Receiver<int> rx, std::shared_ptr<int>) { co_await rx.recv(); }
asio::awaitable<void> wait_lock(AsyncMutex& m, std::shared_ptr<int>) { co_await m.lock(); }
asio::awaitable<void> wait_job(std::shared_ptr<int>, std::future<void>& release) {
    co_await run_blocking([&release] { release.wait(); });
}

TEST(AsyncRuntimeShutdown, TasksStillWaitingAreDestroyedWithTheRuntime) {
    // These outlive the runtime, as objects owned elsewhere may.
    CancellationToken token;
    auto [tx, rx] = make_channel<int>(1);
    AsyncMutex mutex;
    // Holding the lock here is what makes wait_lock queue up instead of finishing at once.
    auto held = mutex.try_lock();
    std::promise<void> release_job;
    std::future<void> job_released = release_job.get_future();

    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    std::thread releaser;
    {
        Runtime rt(4);
        Lane lane(rt);
        lane.spawn(wait_token(token, alive));
        lane.spawn(wait_item(std::move(rx), alive));
        lane.spawn(wait_lock(mutex, alive));
        lane.spawn(wait_job(alive, job_released));
        lane.settle();
        // With the test's own reference gone, only the coroutine frames keep the value alive, so
        // the weak pointer now follows them.
        alive.reset();
        EXPECT_FALSE(watch.expired());
        rt.shutdown();
        EXPECT_FALSE(watch.expired()) << "stopped, not yet destroyed";
        // The runtime's destruction waits for the blocking job before tearing its caller down.
        releaser = std::thread([&release_job] {
            // The delay lets the runtime's destruction begin while the job is still blocked. The
            // release has to come from another thread, because this one is busy in that
            // destructor.
            std::this_thread::sleep_for(20ms);
            release_job.set_value();
        });
    }
    releaser.join();
    EXPECT_TRUE(watch.expired()) << "every waiting frame was destroyed";
    EXPECT_EQ(tx.try_send(1), TrySend::closed) << "the receiver went with its frame";
    token.cancel();  // nobody left to wake, and nothing to crash
    // The queued waiter went with its frame, so unlocking has to leave the mutex free and not pass
    // it to a dead coroutine.
    held->unlock();
    EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace velmora::core
