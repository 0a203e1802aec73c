/*
 * Measures intervals, cancellable sleeps and time limits against the steady clock. Coroutines take
 * the readings where the timing matters, and block_on carries them back to the test thread to be
 * compared. Lower bounds equal the requested delay, since a timer must not fire early, while upper
 * bounds leave slack for a busy machine.
 */
#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/async_fixture.hpp"
#include "core/async_test_util.hpp"

namespace velmora::core {
namespace {

namespace asio = boost::asio;
using namespace async_test;
using Clock = std::chrono::steady_clock;

struct TickTimes {
    Clock::duration first;         // from the start to the first tick
    Clock::duration second;        // from the first tick to the second
    Clock::duration late;          // the tick asked for after a slow body
    Clock::duration after_late;    // from asking for the late tick to the one after it
};

asio::awaitable<TickTimes> tick_with_a_slow_body(Duration period) {
    Interval iv(co_await asio::this_coro::executor, period);
    TickTimes t{};
    auto start = Clock::now();
    co_await iv.tick();
    auto first = Clock::now();
    t.first = first - start;
    co_await iv.tick();
    auto second = Clock::now();
    t.second = second - first;
    // With a period of 200ms this sleeps 250ms, so the next tick is already about 50ms overdue
    // when it is asked for.
    co_await sleep_for(period + period / 4);  // the body overruns
    auto asked = Clock::now();
    co_await iv.tick();
    t.late = Clock::now() - asked;
    co_await iv.tick();
    t.after_late = Clock::now() - asked;
    co_return t;
}

TEST_F(AsyncRuntime, IntervalDelaysMissedTicksInsteadOfBursting) {
    const auto period = 200ms;
    TickTimes t = block_on(rt, tick_with_a_slow_body(period));
    EXPECT_LT(t.first, period / 2) << "the first tick is immediate";
    EXPECT_GE(t.second, period);
    EXPECT_LT(t.late, period / 2) << "a late tick completes at once";
    // On a fixed schedule the following tick would come about 150ms after the late one was asked
    // for (400 - 250). Waiting at least 200ms shows that the period is counted anew.
    EXPECT_GE(t.after_late, period) << "and the schedule restarts from it";
    EXPECT_THROW(Interval(rt.executor(), Duration::zero()), std::invalid_argument);
}

// An awaitable coroutine does not start until it is awaited, so the clock is read before the
// operation begins.
asio::awaitable<std::pair<bool, Clock::duration>> timed(asio::awaitable<bool> op) {
    auto start = Clock::now();
    bool r = co_await std::move(op);
    co_return std::pair(r, Clock::now() - start);
}

TEST_F(AsyncRuntime, SleepForEndsEarlyOnlyWhenCancelled) {
    CancellationToken never;
    auto [full, took] = block_on(rt, timed(sleep_for(30ms, never)));
    EXPECT_TRUE(full);
    EXPECT_GE(took, 30ms);

    CancellationToken already;
    already.cancel();
    auto [cut_at_once, took_at_once] = block_on(rt, timed(sleep_for(20s, already)));
    EXPECT_FALSE(cut_at_once);
    EXPECT_LT(took_at_once, 5s);

    CancellationToken later;
    // The token is a parameter because the closure dies with this statement while the coroutine
    // runs on; a capture would dangle. Cancelling the frame's token must still wake the sleep that
    // was given the original.
    spawn_detached(rt.executor(),
                   [](CancellationToken t) -> asio::awaitable<void> {
                       co_await sleep_for(20ms);
                       t.cancel();
                   }(later),
                   "canceller");
    auto [cut, took_cut] = block_on(rt, timed(sleep_for(20s, later)));
    EXPECT_FALSE(cut);
    EXPECT_LT(took_cut, 5s);

    auto start = Clock::now();
    block_on(rt, sleep_for(20ms));
    EXPECT_GE(Clock::now() - start, 20ms);
}

asio::awaitable<int> slow_answer(Duration d) {
    co_await sleep_for(d);
    co_return 42;
}

asio::awaitable<int> failing(Duration d) {
    co_await sleep_for(d);
    throw DiskFull("inner");
}

TEST_F(AsyncRuntime, WithTimeoutGivesTheResultOrCancelsTheOperation) {
    EXPECT_EQ(block_on(rt, with_timeout(slow_answer(1ms), kHang)), 42);

    auto start = Clock::now();
    // An empty optional stands for the timeout, so it cannot be confused with a value the
    // operation returned.
    EXPECT_EQ(block_on(rt, with_timeout(slow_answer(20s), 20ms)), std::nullopt);
    EXPECT_LT(Clock::now() - start, 5s) << "the operation was cancelled, not waited out";

    // Only truth is tested for a plain sleep: true when it ends within the limit, false when the
    // limit comes first.
    EXPECT_TRUE(block_on(rt, with_timeout(sleep_for(1ms), kHang)));
    start = Clock::now();
    EXPECT_FALSE(block_on(rt, with_timeout(sleep_for(20s), 20ms)));
    EXPECT_LT(Clock::now() - start, 5s);

    // An exception thrown inside the limit reaches the caller as it is and is not turned into an
    // empty result.
    EXPECT_THROW(block_on(rt, with_timeout(failing(1ms), kHang)), DiskFull);
}

}  // namespace
}  // namespace velmora::core
