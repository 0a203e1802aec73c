/*
 * Checks a semaphore that counts slots per key, with the limit given by each call instead of fixed
 * at construction. A slot belongs to a Permit and returns when that is released or destroyed, so
 * the tests keep permits in vectors to hold slots and clear them to give the slots back.
 * Step-by-step tests cover counting, queue order, time limits and closing; the last one lets many
 * tasks compete for a single key and then checks that no slot is missing.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/async_test_util.hpp"
#include "support/eventually.hpp"
#include "support/start_task.hpp"

namespace velmora::core {
namespace {

namespace asio = boost::asio;
using namespace async_test;
using namespace asio::experimental::awaitable_operators;
using Permit = Semaphore::Permit;

class AsyncSemaphore : public ::testing::Test {
protected:
    // Outlives the semaphores and permits in the test bodies; its threads also provide the real
    // contention that the last test needs.
    Runtime rt{4};
};

TEST_F(AsyncSemaphore, SlotsCountPerKeyUnderEachCallsLimitAndGoBackWithTheirPermit) {
    Semaphore sem;
    std::vector<Permit> held;
    // Stores the permit so that its slot stays taken after the call; a permit left in the
    // temporary optional would give the slot back at once.
    auto hold = [&](std::optional<Permit> p) {
        if (!p) return false;
        held.push_back(std::move(*p));
        return true;
    };
    EXPECT_TRUE(hold(sem.try_acquire("a", 2)));
    EXPECT_TRUE(hold(sem.try_acquire("a", 2)));
    EXPECT_FALSE(hold(sem.try_acquire("a", 2))) << "full";
    EXPECT_TRUE(hold(sem.try_acquire("a", 3))) << "a limit raised meanwhile lets one more in";
    EXPECT_FALSE(hold(sem.try_acquire("a", 1))) << "a limit lowered lets none in";
    EXPECT_TRUE(hold(sem.try_acquire("b", 1))) << "another key has slots of its own";
    EXPECT_FALSE(hold(sem.try_acquire("c", 0)));
    EXPECT_EQ(sem.taken("a"), 3u);
    EXPECT_EQ(sem.taken("b"), 1u);
    EXPECT_EQ(sem.taken("c"), 0u);
    // Three slots of "a" and one of "b". The refused attempts, among them the one on "c" with
    // limit 0, must not have been counted.
    EXPECT_EQ(sem.taken(), 4u);

    held.push_back(sem.take("a"));  // whatever the limit
    EXPECT_EQ(sem.taken("a"), 4u);
    Permit moved = std::move(held.front());
    EXPECT_FALSE(held.front());
    EXPECT_EQ(sem.taken("a"), 4u) << "a move keeps the slot";
    moved.release();
    moved.release();
    EXPECT_EQ(sem.taken("a"), 3u) << "released once";
    // The vector also holds the emptied permit that was moved from; destroying it must not give
    // back a second slot.
    held.clear();
    EXPECT_EQ(sem.taken(), 0u);

    // A permit may outlive its semaphore.
    auto late = std::make_unique<Semaphore>();
    Permit kept = late->take("a");
    late.reset();
    kept.release();
}

TEST_F(AsyncSemaphore, WaitersOfAKeyAreServedInOrderAndOtherKeysDoNotWaitBehindThem) {
    Semaphore sem;
    auto first = sem.try_acquire("a", 1);
    ASSERT_TRUE(first);
    std::mutex mu;
    std::vector<std::string> order;
    std::vector<Permit> held;
    // All state comes in as parameters, since a coroutine keeps its parameters but not the
    // captures of its lambda. The strings are taken by value so that they survive the suspension.
    auto waiter = [](Semaphore& s, std::string key, std::string name, std::mutex& m, std::vector<std::string>& out,
                     std::vector<Permit>& keep) -> asio::awaitable<void> {
        auto p = co_await s.acquire(key, 1);
        // Name and permit are stored under one lock, so whoever sees the name in the list also
        // finds the permit in held.
        std::lock_guard l(m);
        out.push_back(name);
        if (p) keep.push_back(std::move(*p));
    };
    Lane lane(rt);
    lane.spawn(waiter(sem, "a", "a1", mu, order, held));
    lane.spawn(waiter(sem, "a", "a2", mu, order, held));
    lane.settle();
    // One slot is taken and this call allows two, so there is room; it is refused only because a1
    // and a2 were there first.
    EXPECT_FALSE(sem.try_acquire("a", 2)) << "nobody passes the queue";
    lane.spawn(waiter(sem, "b", "b1", mu, order, held));
    // Polls under the mutex, so the caller must not hold it: std::mutex cannot be locked twice by
    // one thread.
    auto got = [&](size_t n) {
        return test_support::eventually([&] {
            std::lock_guard l(mu);
            return order.size() >= n;
        });
    };
    ASSERT_TRUE(got(1));
    first->release();
    ASSERT_TRUE(got(2));
    {
        // The lock ends with this block. The next waiter needs the mutex to enter itself, and so
        // does the polling that follows.
        std::lock_guard l(mu);
        EXPECT_EQ(order, (std::vector<std::string>{"b1", "a1"}));
        held.clear();  // a1's and b1's slots go back: a2 is next
    }
    ASSERT_TRUE(got(3));
    std::lock_guard l(mu);
    EXPECT_EQ(order.back(), "a2");
    // Only a2's permit is left for this key: first was released by hand and a1's permit went with
    // the clear.
    EXPECT_EQ(sem.taken("a"), 1u);
}

TEST_F(AsyncSemaphore, AWaitThatRunsOutOfTimeOrIsClosedTakesNothing) {
    Semaphore sem;
    auto full = sem.try_acquire("", 1);
    ASSERT_TRUE(full);
    auto timed = block_on(rt, sem.acquire_for("", 1, 5ms));
    EXPECT_FALSE(timed);
    // The count is still the one held by full; the wait that timed out neither took a slot nor
    // kept a claim to one.
    EXPECT_EQ(sem.taken(""), 1u);

    std::promise<bool> ended;
    auto ended_f = ended.get_future();
    // The test does not wait for this task to start. It may be queued when close runs or call
    // acquire afterwards, and must get nothing either way.
    spawn_detached(
        rt.executor(),
        [](Semaphore& s, std::promise<bool> p) -> asio::awaitable<void> {
            auto got = co_await s.acquire("", 1);
            p.set_value(got.has_value());
        }(sem, std::move(ended)),
        "waiter");
    sem.close();
    ASSERT_TRUE(ready(ended_f));
    EXPECT_FALSE(ended_f.get());
    // With a limit of 5 and one slot taken there would be room, so only the closing can be the
    // cause of the refusal.
    EXPECT_FALSE(block_on(rt, sem.acquire("", 5))) << "closed: no wait, no slot";
    EXPECT_FALSE(sem.try_acquire("", 5));
    EXPECT_EQ(sem.taken(""), 1u) << "a slot taken before stays until its permit goes";
    full->release();
    EXPECT_EQ(sem.taken(), 0u);
}

// Many tasks on four threads take slots under one limit, each wait either given a time limit or raced
// against a timer that cancels it, while slots are released all the time. Never more than the limit are
// held, and afterwards every slot is back: none lost, none kept by a wait that lost its race.
asio::awaitable<int> contend(Semaphore& sem, size_t limit, unsigned seed, std::atomic<int>& inside,
                             std::atomic<int>& most, int rounds) {
    std::minstd_rand rng(seed);
    auto ex = co_await asio::this_coro::executor;
    int taken = 0;
    const std::string key = "k";
    for (int i = 0; i < rounds; ++i) {
        std::optional<Permit> p;
        const auto wait = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400)(rng));
        // Each task rotates through the three ways of acquiring, 100 times each in 300 rounds, and
        // different seeds put the tasks at different points of the rotation.
        switch ((seed + i) % 3) {
            case 0: {
                auto limited = sem.acquire_for(key, limit, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
                p = co_await std::move(limited);
                break;
            }
            case 1: {
                asio::steady_timer timer(ex, wait);
                auto acquired = sem.acquire(key, limit);
                auto tick = timer.async_wait(asio::use_awaitable);
                auto r = co_await (std::move(acquired) || std::move(tick));
                // Only the result of a won race is taken over. If the timer won, p stays empty and
                // the cancelled acquire must not have kept a slot.
                if (r.index() == 0) p = std::move(std::get<0>(r));
                break;
            }
            default:
                p = sem.try_acquire(key, limit);
                break;
        }
        if (!p || !*p) continue;
        ++taken;
        // inside is raised after the slot was taken and lowered before it is released, so it can
        // never exceed the number of slots held.
        const int now = ++inside;
        int seen = most.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends as
        // soon as another task has stored a value at least as large as now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Gives other tasks a chance to run while this one holds its slot, otherwise holders would
        // seldom overlap.
        co_await yield_now();
        // Has to come before the release. In the other order a new holder could count itself
        // first, and most would reach 4 with a limit of 3.
        --inside;
        // Released by hand or by going out of scope, half and half.
        if (i % 2) p->release();
    }
    co_return taken;
}

TEST_F(AsyncSemaphore, RacedAcquiresReleasesAndCancellationsLeaveEverySlotBack) {
    constexpr size_t kLimit = 3;
    Semaphore sem;
    std::atomic<int> inside{0}, most{0};
    std::vector<std::future<int>> tasks;
    for (unsigned t = 0; t < 24; ++t)
        tasks.push_back(test_support::start_task(rt, contend(sem, kLimit, t + 1, inside, most, 300)));
    int taken = 0;
    for (auto& f : tasks) {
        // The tasks refer to sem and the two counters on this stack, so the test waits for each of
        // them before it looks at the totals.
        ASSERT_TRUE(ready(f));
        taken += f.get();
    }
    EXPECT_GT(taken, 0);
    EXPECT_LE(most.load(), static_cast<int>(kLimit));
    EXPECT_EQ(sem.taken(), 0u);
    // And all of the limit can be taken again.
    std::vector<Permit> again;
    for (size_t i = 0; i < kLimit; ++i) {
        auto p = sem.try_acquire("k", kLimit);
        ASSERT_TRUE(p) << i;
        again.push_back(std::move(*p));
    }
    EXPECT_FALSE(sem.try_acquire("k", kLimit));
}

}  // namespace
}  // namespace velmora::core
