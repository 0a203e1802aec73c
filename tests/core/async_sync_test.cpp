/*
 * Tests the coroutine mutex, the read-write lock and the cancellation token, each first in fixed
 * steps and then under contention. In the fixed steps the test thread holds a lock itself, queues
 * tasks behind it through a Lane, and lets go to see who comes next. The contention tests yield in
 * the middle of an update, so that a second holder would leave a visible trace. Results come back
 * through promises, and waits that might hang are mostly wrapped in with_timeout, so that an error
 * fails the test instead of blocking it.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/async_test_util.hpp"

namespace velmora::core {
namespace {

namespace asio = boost::asio;
using namespace async_test;
using namespace asio::experimental::awaitable_operators;

class AsyncSync : public ::testing::Test {
protected:
    // Declared in the fixture so that it outlives the locks and tokens local to each test, which
    // the tasks use by reference or copy.
    Runtime rt{4};
};

// ---------------------------------------------------------------------------------------------------
// AsyncMutex

asio::awaitable<void> record_turn(Mutexed<std::vector<int>>& order, int id) {
    auto g = co_await order.lock();
    g->push_back(id);
    co_await yield_now();  // hold it across a suspension
}

// Queues like any other waiter but leaves after 5 ms. False means that the time ran out before the
// lock came free.
asio::awaitable<void> give_up_waiting(Mutexed<std::vector<int>>& order, std::promise<bool> got_it) {
    auto g = co_await with_timeout(order.lock(), 5ms);
    got_it.set_value(g.has_value());
}

TEST_F(AsyncSync, MutexHandsOverInArrivalOrder) {
    Mutexed<std::vector<int>> order;
    // Taken by the test thread before any task starts, so that all of them have to queue and their
    // order depends on arrival alone.
    auto held = order.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(order.try_lock()) << "held";

    Lane lane(rt);
    std::promise<bool> quitter;
    auto quitter_f = quitter.get_future();
    for (int i = 0; i < 10; ++i) {
        lane.spawn(record_turn(order, i));
        // A waiter that gives up in the middle of the queue must not disturb it.
        if (i == 4) lane.spawn(give_up_waiting(order, std::move(quitter)));
    }
    lane.settle();
    ASSERT_TRUE(ready(quitter_f));
    EXPECT_FALSE(quitter_f.get());
    // At this point held still owns the mutex and ten tasks wait for it; the one that gave up is
    // gone.
    EXPECT_FALSE(order.try_lock()) << "queued waiters come first";

    held->unlock();
    // Queued behind all of them.
    auto last = block_on(rt, with_timeout(order.lock(), kHang));
    ASSERT_TRUE(last.has_value());
    // Taking this lock last means that all ten entries are in. The first star opens the optional,
    // the second the guard.
    EXPECT_EQ(**last, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

struct Counter {
    int value = 0;
    bool inside = false;
};

// Reads the value, yields, and writes back the value plus one. With two holders both could read 5
// and both write 6, so one increment would be lost and the final sum too low.
asio::awaitable<void> increment(Mutexed<Counter>& counter, int times, bool try_first) {
    for (int i = 0; i < times; ++i) {
        // Created anew in each round, so the guard unlocks at the end of the round and other tasks
        // get their turn in between.
        std::optional<Mutexed<Counter>::Guard> g;
        if (try_first) g = counter.try_lock();
        // Also the fallback when try_lock found the mutex taken, so every round ends up with a
        // guard.
        if (!g) g = co_await counter.lock();
        Mutexed<Counter>::Guard& guard = *g;
        EXPECT_FALSE(guard->inside) << "two holders at once";
        guard->inside = true;
        const int seen = guard->value;
        co_await yield_now();
        guard->value = seen + 1;
        guard->inside = false;
    }
}

TEST_F(AsyncSync, MutexExcludesAcrossSuspensions) {
    constexpr int kTasks = 16;
    constexpr int kTimes = 200;
    Mutexed<Counter> counter;
    std::vector<std::future<void>> done;
    for (int t = 0; t < kTasks; ++t) {
        std::promise<void> p;
        done.push_back(p.get_future());
        // Odd tasks begin with try_lock and even ones go straight to lock, which mixes both ways
        // in on the same mutex.
        spawn_detached(
            rt.executor(),
            [](Mutexed<Counter>& c, bool try_first, std::promise<void> p) -> asio::awaitable<void> {
                co_await increment(c, kTimes, try_first);
                p.set_value();
            }(counter, t % 2 == 1, std::move(p)),
            "increment");
    }
    for (auto& f : done) ASSERT_TRUE(ready(f));
    // increment drops its last guard before it returns and the promise is set only after that, so
    // the mutex must be free here without a wait.
    auto g = counter.try_lock();
    ASSERT_TRUE(g);
    // 16 tasks with 200 rounds each make 3200.
    EXPECT_EQ((*g)->value, kTasks * kTimes);
}

// ---------------------------------------------------------------------------------------------------
// AsyncRwLock

TEST_F(AsyncSync, ReadersShareAndAWriterExcludesEveryone) {
    AsyncRwLock<int> lock(0);
    auto r1 = block_on(rt, lock.read());
    auto r2 = block_on(rt, with_timeout(lock.read(), kHang));
    ASSERT_TRUE(r2.has_value()) << "readers share";
    // This writer times out and leaves the queue. Had it left a claim behind, the later write with
    // kHang would not get through.
    EXPECT_FALSE(block_on(rt, with_timeout(lock.write(), 30ms)).has_value()) << "a writer waits for readers";

    r1.unlock();
    r2->unlock();
    auto w = block_on(rt, with_timeout(lock.write(), kHang));
    ASSERT_TRUE(w.has_value());
    **w = 7;
    EXPECT_FALSE(block_on(rt, with_timeout(lock.read(), 30ms)).has_value()) << "a reader waits for the writer";
    // w is held during both attempts, so reader and writer alike can only run out of time.
    EXPECT_FALSE(block_on(rt, with_timeout(lock.write(), 30ms)).has_value()) << "writers exclude each other";
    w->unlock();
    // The read guard is a temporary that lasts until the end of the statement, long enough for the
    // value to be compared.
    EXPECT_EQ(*block_on(rt, lock.read()), 7);
}

// Entries come from tasks on several threads, hence the mutex. It is never held across a
// suspension, so a plain std::mutex will do, and get returns a copy so that callers compare
// without the lock.
struct Log {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(e));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

// Yields while holding the write lock, so a reader let in too early would have time to log itself.
asio::awaitable<void> write_once(AsyncRwLock<std::monostate>& lock, Log& log) {
    auto g = co_await lock.write();
    log.add("writer");
    co_await yield_now();
}

asio::awaitable<void> read_once(AsyncRwLock<std::monostate>& lock, Log& log, std::string name) {
    auto g = co_await lock.read();
    log.add(std::move(name));
}

asio::awaitable<void> write_with_limit(AsyncRwLock<std::monostate>& lock, std::promise<bool> got_it) {
    auto g = co_await with_timeout(lock.write(), 5ms);
    got_it.set_value(g.has_value());
}

TEST_F(AsyncSync, WaitingWriterHoldsBackNewReaders) {
    AsyncRwLock<std::monostate> lock;
    Log log;
    auto held = block_on(rt, lock.read());

    Lane lane(rt);
    // The writer must queue first. The lock is held for reading, so the second reader could share
    // it at once if no writer stood before it.
    lane.spawn(write_once(lock, log));
    lane.spawn(read_once(lock, log, "reader"));
    lane.settle();
    EXPECT_TRUE(log.get().empty()) << "the new reader must queue behind the waiting writer";

    held.unlock();
    // The guard is dropped at once; what counts is that it was granted, since by then writer and
    // reader have both held the lock and made their entries.
    block_on(rt, with_timeout(lock.write(), kHang));  // queued behind both
    EXPECT_EQ(log.get(), (std::vector<std::string>{"writer", "reader"}));
}

TEST_F(AsyncSync, WriterThatGivesUpLetsTheReadersBehindItIn) {
    AsyncRwLock<std::monostate> lock;
    Log log;
    auto held = block_on(rt, lock.read());

    Lane lane(rt);
    std::promise<bool> writer;
    auto writer_f = writer.get_future();
    // Waits 5 ms at most while held keeps the lock for reading during the whole test, so the write
    // can never be granted.
    lane.spawn(write_with_limit(lock, std::move(writer)));
    lane.spawn(read_once(lock, log, "reader"));
    lane.settle();
    ASSERT_TRUE(ready(writer_f));
    EXPECT_FALSE(writer_f.get());

    // The first reader still holds its lease: the second gets in beside it.
    auto probe = block_on(rt, with_timeout(lock.read(), kHang));
    EXPECT_TRUE(probe.has_value());
    lane.settle();
    EXPECT_EQ(log.get(), (std::vector<std::string>{"reader"}));
}

// a and b are equal whenever no writer holds the lock; in the middle of a write a is one ahead.
struct Pair {
    int a = 0;
    int b = 0;
};

asio::awaitable<void> writer_task(AsyncRwLock<Pair>& lock, int times) {
    for (int i = 0; i < times; ++i) {
        auto w = co_await lock.write();
        ++w->a;
        // Yields while a and b differ, which gives every reader that is wrongly let in a chance to
        // see the half-done write.
        co_await yield_now();
        ++w->b;
    }
}

asio::awaitable<void> reader_task(AsyncRwLock<Pair>& lock, int times) {
    for (int i = 0; i < times; ++i) {
        auto r = co_await lock.read();
        // Remembered to compare after the yield: the first check finds a write in progress, the
        // second one that began while the reader held the lock.
        const int a = r->a;
        EXPECT_EQ(r->a, r->b) << "read a half-written value";
        co_await yield_now();
        EXPECT_EQ(r->a, a) << "changed under a reader";
    }
}

TEST_F(AsyncSync, RwLockKeepsWritesWholeUnderContention) {
    AsyncRwLock<Pair> lock;
    std::vector<std::future<void>> done;
    // Wraps a task so that its end can be awaited through a future. The awaitable is moved into
    // the wrapping coroutine and does not run until it is awaited there.
    auto start = [&](asio::awaitable<void> task) {
        std::promise<void> p;
        done.push_back(p.get_future());
        spawn_detached(
            rt.executor(),
            [](asio::awaitable<void> t, std::promise<void> p) -> asio::awaitable<void> {
                co_await std::move(t);
                p.set_value();
            }(std::move(task), std::move(p)),
            "rw");
    };
    for (int i = 0; i < 4; ++i) start(writer_task(lock, 200));
    for (int i = 0; i < 8; ++i) start(reader_task(lock, 200));
    for (auto& f : done) ASSERT_TRUE(ready(f));
    auto r = block_on(rt, lock.read());
    // 4 writers with 200 rounds each add 800 to both fields; a lower number would mean that two
    // writers overlapped.
    EXPECT_EQ(r->a, 800);
    EXPECT_EQ(r->b, 800);
}

// ---------------------------------------------------------------------------------------------------
// CancellationToken

asio::awaitable<void> await_cancel(CancellationToken token, std::promise<void> woke) {
    co_await token.cancelled();
    woke.set_value();
}

TEST_F(AsyncSync, CancelWakesEveryWaiter) {
    CancellationToken token;
    Lane lane(rt);
    std::vector<std::future<void>> woke;
    for (int i = 0; i < 16; ++i) {
        std::promise<void> p;
        woke.push_back(p.get_future());
        lane.spawn(await_cancel(token, std::move(p)));
    }
    lane.settle();
    EXPECT_FALSE(ready(woke.front(), 10ms));
    EXPECT_FALSE(token.is_cancelled());

    CancellationToken copy = token;
    // Cancelled through a copy while the tasks wait on copies of their own, so the signal has to
    // travel through the shared state.
    copy.cancel();
    for (auto& f : woke) EXPECT_TRUE(ready(f));
    EXPECT_TRUE(token.is_cancelled());
    block_on(rt, with_timeout(token.cancelled(), kHang));  // at once when already cancelled
    token.cancel();                                         // again: nothing happens
}

TEST_F(AsyncSync, ChildrenFollowTheirParentNotTheOtherWay) {
    CancellationToken root;
    CancellationToken child = root.child();
    CancellationToken grandchild = child.child();
    // The tree is root with child and sibling, and grandchild below child. Cancelling child must
    // reach grandchild but neither root nor sibling.
    CancellationToken sibling = root.child();

    Lane lane(rt);
    std::promise<void> p;
    auto grandchild_woke = p.get_future();
    lane.spawn(await_cancel(grandchild, std::move(p)));
    lane.settle();

    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_TRUE(ready(grandchild_woke));
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());

    { auto temporary = root.child(); }  // children that are gone do not matter
    // Runs after a temporary child has come and gone, so root has to cope with a child that no
    // longer exists while it still reaches sibling.
    root.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

// Returns what sleep_for reports: true after the full time, false when the token ended it early.
// took refers to the caller's variable and is written before the result is returned.
asio::awaitable<bool> timed_sleep(Duration d, CancellationToken token, Duration& took) {
    const auto start = std::chrono::steady_clock::now();
    const bool full = co_await sleep_for(d, token);
    took = std::chrono::steady_clock::now() - start;
    co_return full;
}

asio::awaitable<void> cancel_after(Duration d, CancellationToken token) {
    co_await sleep_for(d);
    token.cancel();
}

// Sleep and cancel each get a random delay of 0 to 300 microseconds, so over 300 rounds either may
// come first or both fall almost together. Whichever wins, the sleep must end.
TEST_F(AsyncSync, CancelRacingASleepAlwaysEndsIt) {
    std::minstd_rand rng(7);
    std::uniform_int_distribution<int> us(0, 300);
    for (int i = 0; i < 300; ++i) {
        CancellationToken token;
        const auto d = std::chrono::microseconds(us(rng));
        // Detached and possibly still asleep when the round is over, which is why it keeps a copy
        // of the token instead of a reference.
        spawn_detached(rt.executor(), cancel_after(std::chrono::microseconds(us(rng)), token), "canceller");
        Duration took{};
        auto full = block_on(rt, with_timeout(timed_sleep(d, token, took), kHang));
        ASSERT_TRUE(full.has_value()) << "iteration " << i;
        if (*full) {
            // A sleep that claims to have run its full time must not have been shorter than asked,
            // even if the cancel came at nearly the same moment.
            EXPECT_GE(took, d);
        } else {
            EXPECT_TRUE(token.is_cancelled());
        }
    }
}

// Counts the rounds won by the token. While it is not cancelled, each round registers a wait and
// withdraws it again when the timer fires; once it is cancelled, the token's side is ready at
// once.
asio::awaitable<int> race_token_against_timers(CancellationToken token, int rounds) {
    std::minstd_rand rng(3);
    auto ex = co_await asio::this_coro::executor;
    int token_won = 0;
    for (int i = 0; i < rounds; ++i) {
        asio::steady_timer timer(ex, std::chrono::microseconds(std::uniform_int_distribution<int>(0, 50)(rng)));
        auto r = co_await (token.cancelled() || timer.async_wait(asio::use_awaitable));
        if (r.index() == 0) ++token_won;
    }
    co_return token_won;
}

TEST_F(AsyncSync, RacedTokenWaitsLeaveNoWaiterBehind) {
    CancellationToken token;
    // Each round ends only once the losing wait has left the token, so finishing at all is the check.
    auto won = block_on(rt, with_timeout(race_token_against_timers(token, 2000), kHang));
    ASSERT_TRUE(won.has_value());
    // Nobody cancels the token during this run, so a single win would be a false wake-up.
    EXPECT_EQ(*won, 0);

    std::promise<int> result;
    auto result_f = result.get_future();
    spawn_detached(
        rt.executor(),
        [](CancellationToken t, std::promise<int> p) -> asio::awaitable<void> {
            p.set_value(co_await race_token_against_timers(t, 2000));
        }(token, std::move(result)),
        "racer");
    // May hit the task before its first round or in the middle of one, where the wait is just
    // being registered or withdrawn. The remaining rounds then find a cancelled token, so some
    // wins are expected.
    token.cancel();
    ASSERT_TRUE(ready(result_f));
    EXPECT_GT(result_f.get(), 0);
}

}  // namespace
}  // namespace velmora::core
