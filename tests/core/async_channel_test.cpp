/*
 * Drives the channels of core/async.hpp from coroutines on a shared Runtime, while the test thread
 * checks them through block_on and the try calls. Small coroutines wrap an operation and report
 * through a std::promise, so a test can ask whether the operation still waits and later read its
 * result. The first tests use fixed steps to pin down capacity, byte budget and closing. The
 * parameterised ones flood a channel from several producers with numbered items, so that a loss, a
 * repeat or a swap shows at the consumer. The last tests cover Broadcast, whose subscribers read
 * the same items or learn how many they missed.
 */
#include <atomic>
#include <future>
#include <limits>
#include <optional>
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

class AsyncChannel : public ::testing::Test {
protected:
    // A fixture member outlives the locals of a test body, so channels and promises made in a test
    // are gone before the runtime is. Several threads let producers and consumer really overlap.
    Runtime rt{4};
};

// Holds its own sender handle, which keeps the channel open while the coroutine lives. The promise
// gets true once the item is accepted and false if the channel closes first, so a future that is
// not ready means the send still waits.
asio::awaitable<void> send_one(Sender<int> tx, int value, std::promise<bool> sent) {
    sent.set_value(co_await tx.send(value));
}

// Borrows the receiver, which must outlive the loop. The promise is fulfilled after the last recv,
// so a ready future also tells that rx is no longer in use here.
asio::awaitable<void> receive_all(Receiver<int>& rx, std::promise<std::vector<int>> out) {
    std::vector<int> got;
    while (auto item = co_await rx.recv()) got.push_back(*item);
    out.set_value(std::move(got));
}

TEST_F(AsyncChannel, SendWaitsWhileTheBufferHoldsCapacityItems) {
    auto [tx, rx] = make_channel<int>(512);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(tx.try_send(i), TrySend::ok);
    int kept = 512;
    EXPECT_EQ(tx.try_send(std::move(kept)), TrySend::full);
    EXPECT_EQ(kept, 512) << "a refused value is left with the caller";

    // A send given up on leaves nothing behind.
    EXPECT_FALSE(block_on(rt, with_timeout(tx.send(-1), 50ms)).has_value());

    std::promise<bool> sent;
    auto sent_f = sent.get_future();
    spawn_detached(rt.executor(), send_one(tx, 512, std::move(sent)), "sender");
    EXPECT_FALSE(ready(sent_f, 50ms)) << "the 513th send must wait";

    // Taking one item frees one slot, which must go to the waiting send without any further call
    // on the sender.
    EXPECT_EQ(block_on(rt, rx.recv()), 0);
    ASSERT_TRUE(ready(sent_f));
    EXPECT_TRUE(sent_f.get());

    // Exactly 1 to 512 and then nothing: the waiting item came last, and the -1 whose send timed
    // out never entered the buffer.
    for (int i = 1; i <= 512; ++i) ASSERT_EQ(rx.try_recv(), i);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// Reports how many values of the batch went in, which can be fewer than its size when the channel
// closes during the wait.
asio::awaitable<void> send_batch(Sender<int> tx, std::vector<int> values, std::promise<size_t> sent) {
    sent.set_value(co_await tx.send_all(std::move(values)));
}

TEST_F(AsyncChannel, ABatchLargerThanTheRoomWaitsResumesAndArrivesInOrder) {
    auto [tx, rx] = make_channel<int>(4);
    // One slot of four is used up beforehand, so only 0, 1 and 2 of the batch fit at first and the
    // other seven have to wait.
    ASSERT_EQ(tx.try_send(-1), TrySend::ok);
    std::vector<int> batch(10);
    for (int i = 0; i < 10; ++i) batch[i] = i;
    std::promise<size_t> sent;
    auto sent_f = sent.get_future();
    spawn_detached(rt.executor(), send_batch(tx, batch, std::move(sent)), "batch sender");
    EXPECT_FALSE(ready(sent_f, 50ms)) << "the batch must wait while the channel is full";

    std::vector<int> got;
    // The four items are -1, 0, 1 and 2. Asking for up to 100 must return what is there instead of
    // waiting for more.
    EXPECT_EQ(rx.try_recv_some(got, 100), 4u) << "what fitted went in at once";
    while (got.size() < 11) {
        auto item = block_on(rt, with_timeout(rx.recv(), 10s));
        // The outer optional is empty on a timeout, the inner one at the end of the channel; both
        // would be failures here.
        ASSERT_TRUE(item && *item);
        got.push_back(**item);
    }
    ASSERT_TRUE(ready(sent_f));
    EXPECT_EQ(sent_f.get(), 10u);
    std::vector<int> want{-1};
    want.insert(want.end(), batch.begin(), batch.end());
    EXPECT_EQ(got, want);

    // Closed on the way: the count tells what went in.
    std::promise<size_t> cut;
    auto cut_f = cut.get_future();
    // The channel is empty again, so this time four values of the batch fit before it waits.
    // Closing the receiver then ends the wait, and the count is 4 instead of 10.
    spawn_detached(rt.executor(), send_batch(tx, batch, std::move(cut)), "batch sender");
    EXPECT_FALSE(ready(cut_f, 50ms));
    rx.close();
    ASSERT_TRUE(ready(cut_f));
    EXPECT_EQ(cut_f.get(), 4u);
}

// The weight of a string is its length, so the byte figures in the test below are simply string
// lengths.
std::size_t text_size(const std::string& s) { return s.size(); }

asio::awaitable<void> send_text(Sender<std::string> tx, std::string value, std::promise<bool> sent) {
    sent.set_value(co_await tx.send(std::move(value)));
}

asio::awaitable<void> send_texts(Sender<std::string> tx, std::vector<std::string> values, std::promise<size_t> sent) {
    sent.set_value(co_await tx.send_all(std::move(values)));
}

TEST_F(AsyncChannel, ASendWaitsWhileTheByteBudgetIsUsedAndAHeavierItemGoesAlone) {
    // With 512 slots and only a handful of strings, the item count never limits anything in this
    // test; each refusal comes from the 1000 bytes or from the queue.
    auto [tx, rx] = make_channel<std::string>(512, ChannelBudget<std::string>{.bytes = 1000, .weigh = text_size});
    ASSERT_EQ(tx.try_send(std::string(400, 'a')), TrySend::ok);
    // 800 bytes are held after this. Adding 300 would make 1100 and is refused, while adding 200
    // makes exactly 1000 and is accepted, so the limit itself is still allowed.
    ASSERT_EQ(tx.try_send(std::string(400, 'b')), TrySend::ok);
    EXPECT_EQ(tx.try_send(std::string(300, 'x')), TrySend::full) << "1100 bytes would exceed the budget";
    ASSERT_EQ(tx.try_send(std::string(200, 'c')), TrySend::ok) << "exactly the budget fits";

    // Far heavier than the whole budget: it waits until the channel is empty, then goes through alone.
    std::promise<bool> heavy;
    auto heavy_f = heavy.get_future();
    spawn_detached(rt.executor(), send_text(tx, std::string(1 << 20, 'H'), std::move(heavy)), "heavy sender");
    EXPECT_FALSE(ready(heavy_f, 50ms));
    // The held weight falls from 1000 to 600 and then to 200. The heavy string may enter only at
    // 0, otherwise an item above the budget could never be sent at all.
    EXPECT_EQ(block_on(rt, rx.recv())->front(), 'a');
    EXPECT_EQ(block_on(rt, rx.recv())->front(), 'b');
    EXPECT_FALSE(ready(heavy_f, 50ms)) << "200 bytes are still held";
    // One byte more would make 201 and fit the budget. It is refused all the same, since small
    // sends that kept slipping past could starve the heavy one.
    EXPECT_EQ(tx.try_send(std::string(1, 'y')), TrySend::full) << "a later send queues behind the waiting one";
    EXPECT_EQ(block_on(rt, rx.recv())->front(), 'c');
    ASSERT_TRUE(ready(heavy_f));
    EXPECT_TRUE(heavy_f.get());
    EXPECT_EQ(tx.try_send(std::string(1, 'z')), TrySend::full) << "nothing joins the heavy item";

    // A batch goes in as far as the budget allows, waits, and arrives whole and in order once drained.
    std::vector<std::string> batch;
    // Two strings of 600 make 1200 and exceed the budget, so the batch can only go in one string
    // at a time, each after the previous one was received.
    for (char c : std::string("defgh")) batch.emplace_back(600, c);
    std::promise<size_t> batch_sent;
    auto batch_f = batch_sent.get_future();
    spawn_detached(rt.executor(), send_texts(tx, batch, std::move(batch_sent)), "batch sender");
    EXPECT_FALSE(ready(batch_f, 50ms));
    // The heavy string was still in the channel and held the whole batch back; receiving it lets
    // the first string of the batch in.
    EXPECT_EQ(block_on(rt, rx.recv())->size(), size_t(1) << 20);
    std::string order;
    while (order.size() < batch.size()) {
        auto item = block_on(rt, with_timeout(rx.recv(), kHang));
        ASSERT_TRUE(item && *item);
        EXPECT_EQ((*item)->size(), 600u);
        order += (*item)->front();
    }
    EXPECT_EQ(order, "defgh");
    ASSERT_TRUE(ready(batch_f));
    EXPECT_EQ(batch_f.get(), batch.size());
    // Needs all 1000 bytes at once, so weight left behind by any earlier item, whether refused,
    // waiting or batched, would make this fail.
    EXPECT_EQ(tx.try_send(std::string(1000, 'i')), TrySend::ok) << "the whole budget is free again";
}

// One way of ending the channel. The senders come as optionals so that a case can destroy them;
// the name becomes part of the test name, so it may hold only letters, digits and underscores.
struct CloseCase {
    std::string name;
    void (*close)(std::optional<Sender<int>>& tx, std::optional<Sender<int>>& spare, Receiver<int>& rx);
};

class AsyncChannelClose : public AsyncChannel, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(AsyncChannelClose, ReceiverDrainsWhatWasSentThenSeesTheEnd) {
    auto [first, rx] = make_channel<int>(8);
    // The handle from make_channel is moved, not copied: it stays in scope to the end of the test,
    // and a third live sender would keep the channel open in the case that destroys the other two.
    std::optional<Sender<int>> tx(std::move(first));
    std::optional<Sender<int>> spare(*tx);
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(tx->try_send(i), TrySend::ok);

    GetParam().close(tx, spare, rx);
    // When the case destroyed the senders there is nothing left to send with, so only the two
    // explicit closes check that later sends are refused.
    if (spare) {
        EXPECT_EQ(spare->try_send(4), TrySend::closed);
        EXPECT_FALSE(block_on(rt, spare->send(5)));
    }
    // All three ways promise the same: items accepted before the close still arrive. The refused 4
    // and 5 must not show up behind them.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(block_on(rt, rx.recv()), i);
    EXPECT_EQ(block_on(rt, rx.recv()), std::nullopt);
    EXPECT_EQ(block_on(rt, rx.recv()), std::nullopt) << "the end is sticky";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, AsyncChannelClose,
    ::testing::Values(CloseCase{"sender_close", [](auto& tx, auto&, auto&) { tx->close(); }},
                      CloseCase{"receiver_close", [](auto&, auto&, auto& rx) { rx.close(); }},
                      CloseCase{"last_sender_destroyed",
                                [](auto& tx, auto& spare, auto&) {
                                    tx.reset();
                                    spare.reset();
                                }}),
    [](const auto& info) { return info.param.name; });

TEST_F(AsyncChannel, DroppingTheReceiverFailsWaitingAndLaterSends) {
    auto [tx, first_rx] = make_channel<int>(1);
    std::optional<Receiver<int>> rx(std::move(first_rx));
    ASSERT_EQ(tx.try_send(1), TrySend::ok);

    // Settling the lane first makes sure that the send of 2 is already waiting when the receiver
    // goes; the sends of 3 and 4 cover the case of a receiver that is gone already.
    Lane lane(rt);
    std::promise<bool> sent;
    auto sent_f = sent.get_future();
    lane.spawn(send_one(tx, 2, std::move(sent)));
    lane.settle();
    EXPECT_FALSE(ready(sent_f, 10ms));

    rx.reset();
    ASSERT_TRUE(ready(sent_f));
    // Room will never come once nobody can receive, so the waiting send must end with false
    // instead of hanging.
    EXPECT_FALSE(sent_f.get());
    EXPECT_EQ(tx.try_send(3), TrySend::closed);
    EXPECT_FALSE(block_on(rt, tx.send(4)));
}

TEST_F(AsyncChannel, WaitingReceiverEndsWhenTheLastSenderGoes) {
    auto [first, rx] = make_channel<int>(4);
    std::optional<Sender<int>> tx(std::move(first));
    std::optional<Sender<int>> tx2(*tx);

    Lane lane(rt);
    std::promise<std::vector<int>> got;
    auto got_f = got.get_future();
    lane.spawn(receive_all(rx, std::move(got)));
    lane.settle();

    // The receiver is waiting on an empty channel, so these sends have to wake it. Both handles
    // feed the same queue, which gives one order across senders.
    ASSERT_EQ(tx->try_send(1), TrySend::ok);
    ASSERT_EQ(tx2->try_send(2), TrySend::ok);
    tx.reset();
    EXPECT_FALSE(ready(got_f, 20ms)) << "one sender is still alive";
    ASSERT_EQ(tx2->try_send(3), TrySend::ok);
    tx2.reset();
    ASSERT_TRUE(ready(got_f));
    EXPECT_EQ(got_f.get(), (std::vector<int>{1, 2, 3}));
}

// ---------------------------------------------------------------------------------------------------

struct Item {
    int producer;
    int seq;
};

// The sender handle is a parameter and goes away with the coroutine; the consumer relies on that
// to see the end after the last producer.
asio::awaitable<void> produce(Sender<Item> tx, int producer, int count) {
    for (int i = 0; i < count; ++i) {
        // Named first: g++ 12 destroys a braced aggregate inside a co_await expression twice.
        const Item item{producer, i};
        if (!co_await tx.send(item)) {
            ADD_FAILURE() << "send failed";
            co_return;
        }
    }
}

// next[p] is the sequence number expected from producer p. A lost item makes the next number too
// high, a repeated one too low. Items of different producers may interleave freely, so order is
// checked per producer only. The result equals the number of items per producer when all went
// well.
asio::awaitable<std::vector<int>> consume(Receiver<Item> rx, int producers) {
    std::vector<int> next(producers, 0);
    while (auto item = co_await rx.recv()) {
        EXPECT_EQ(item->seq, next[item->producer]) << "producer " << item->producer;
        next[item->producer] = item->seq + 1;
    }
    co_return next;
}

// The largest size_t stands for no byte budget. A capacity of 0 selects the unbounded channel, and
// the budget is then not looked at.
struct FlowCase {
    std::string name;
    std::size_t capacity;  // 0: unbounded
    std::size_t budget = std::numeric_limits<std::size_t>::max();
};

// Weights from nothing to more than a small budget.
std::size_t item_weight(const Item& item) { return std::size_t(item.seq % 7); }

std::pair<Sender<Item>, Receiver<Item>> item_channel(std::size_t capacity, std::size_t budget) {
    if (!capacity) return make_unbounded_channel<Item>();
    if (budget == std::numeric_limits<std::size_t>::max()) return make_channel<Item>(capacity);
    return make_channel<Item>(capacity, ChannelBudget<Item>{.bytes = budget, .weigh = item_weight});
}

class AsyncChannelFlow : public AsyncChannel, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(AsyncChannelFlow, ManyProducersDeliverEveryItemOnceInOrder) {
    constexpr int kProducers = 8;
    constexpr int kItems = 3000;
    auto [tx, rx] = item_channel(GetParam().capacity, GetParam().budget);
    // Each producer gets its own copy of the sender. The original is moved into a block and
    // destroyed right after the loop, because a handle left in this function would keep the
    // channel open and the consumer would wait until kHang.
    for (int p = 0; p < kProducers; ++p) spawn_detached(rt.executor(), produce(tx, p, kItems), "producer");
    { auto drop = std::move(tx); }

    auto next = block_on(rt, with_timeout(consume(std::move(rx), kProducers), kHang));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, std::vector<int>(kProducers, kItems));
}

INSTANTIATE_TEST_SUITE_P(Capacities, AsyncChannelFlow,
                         ::testing::Values(FlowCase{"one", 1}, FlowCase{"sixteen", 16}, FlowCase{"unbounded", 0},
                                           FlowCase{"sixteen_within_five_bytes", 16, 5}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------
// Receives and sends raced against timers, while both sides keep pausing so that both time out often.

enum class Race { or_timer, with_timeout };

std::chrono::microseconds random_wait(std::minstd_rand& rng) {
    return std::chrono::microseconds(std::uniform_int_distribution<int>(0, 100)(rng));
}

// Returns the number of sends that timed out.
asio::awaitable<int> racing_producer(Sender<Item> tx, int producer, int count, Race race) {
    std::minstd_rand rng(producer + 1);
    auto ex = co_await asio::this_coro::executor;
    int timeouts = 0;
    for (int i = 0; i < count; ++i) {
        for (;;) {
            bool sent = false;
            const Item item{producer, i};
            if (race == Race::or_timer) {
                asio::steady_timer timer(ex, random_wait(rng));
                auto r = co_await (tx.send(item) || timer.async_wait(asio::use_awaitable));
                // The variant tells which side of the || finished: index 0 is the send, index 1
                // the timer. A send that won must also have been accepted, as the consumer keeps
                // the channel open throughout.
                sent = r.index() == 0;
                if (sent) {
                    EXPECT_TRUE(std::get<0>(r));
                }
            } else {
                auto r = co_await with_timeout(tx.send(item), random_wait(rng));
                sent = r.has_value();
                if (sent) {
                    EXPECT_TRUE(*r);
                }
            }
            if (sent) break;
            ++timeouts;  // not sent: the same item again
        }
        // A pause of 2 ms is far longer than the longest wait of 100 microseconds, so the channel
        // can run empty and receives time out. With 2000 items each producer pauses 8 times, the
        // first time after item 0.
        if (i % 250 == 0) co_await sleep_for(2ms);
    }
    co_return timeouts;
}

struct RaceTotals {
    std::vector<int> next;
    int timeouts = 0;
};

asio::awaitable<RaceTotals> racing_consumer(Receiver<Item> rx, int producers, Race race) {
    std::minstd_rand rng(99);
    auto ex = co_await asio::this_coro::executor;
    RaceTotals totals{std::vector<int>(producers, 0)};
    int received = 0;
    for (;;) {
        // Three outcomes in one value: the outer optional is empty when the wait timed out, the
        // inner one is empty when the channel ended, and otherwise there is an item.
        std::optional<std::optional<Item>> got;
        if (race == Race::or_timer) {
            asio::steady_timer timer(ex, random_wait(rng));
            auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
            // When the timer won, got stays empty, which gives both kinds of race the same meaning
            // below.
            if (r.index() == 0) got = std::move(std::get<0>(r));
        } else {
            got = co_await with_timeout(rx.recv(), random_wait(rng));
        }
        if (!got) {
            ++totals.timeouts;
            continue;
        }
        if (!*got) break;
        const Item& item = **got;
        EXPECT_EQ(item.seq, totals.next[item.producer]) << "producer " << item.producer;
        totals.next[item.producer] = item.seq + 1;
        // The counterpart of the producers' pauses: while the consumer sleeps, the channel fills
        // and sends time out. 4000 items make 10 pauses.
        if (++received % 400 == 0) co_await sleep_for(2ms);
    }
    co_return totals;
}

asio::awaitable<void> run_racing_producer(Sender<Item> tx, int producer, int count, Race race,
                                          std::promise<int> timeouts) {
    timeouts.set_value(co_await racing_producer(std::move(tx), producer, count, race));
}

class AsyncChannelRace : public AsyncChannel, public ::testing::WithParamInterface<Race> {};

void race(Runtime& rt, Race way, std::pair<Sender<Item>, Receiver<Item>> channel) {
    constexpr int kProducers = 2;
    constexpr int kItems = 2000;
    auto& [tx, rx] = channel;
    // Timeouts are counted in each producer and collected through futures, since the producers run
    // detached and return nothing to this function.
    std::vector<std::future<int>> producer_timeouts;
    for (int p = 0; p < kProducers; ++p) {
        std::promise<int> timeouts;
        producer_timeouts.push_back(timeouts.get_future());
        spawn_detached(rt.executor(), run_racing_producer(tx, p, kItems, way, std::move(timeouts)), "producer");
    }
    { auto drop = std::move(tx); }

    auto totals = block_on(rt, with_timeout(racing_consumer(std::move(rx), kProducers, way), kHang));
    ASSERT_TRUE(totals.has_value());
    EXPECT_EQ(totals->next, std::vector<int>(kProducers, kItems));
    // Without a single timeout the run would prove nothing about cancellation, so both sides must
    // have been cut off at least once.
    EXPECT_GT(totals->timeouts, 0) << "receives were never cancelled";
    int send_timeouts = 0;
    for (auto& f : producer_timeouts) {
        ASSERT_TRUE(ready(f));
        send_timeouts += f.get();
    }
    EXPECT_GT(send_timeouts, 0) << "sends were never cancelled";
}

TEST_P(AsyncChannelRace, CancelledReceivesAndSendsLoseAndRepeatNothing) { race(rt, GetParam(), make_channel<Item>(4)); }

TEST_P(AsyncChannelRace, CancelledSendsGiveBackTheirPartOfTheByteBudget) {
    // Seven items in a row from one producer weigh 21, so the budget of 8 runs out long before the
    // 64 slots. If cancelled sends kept their share, the budget would shrink until sends stall.
    race(rt, GetParam(), item_channel(64, 8));
}

INSTANTIATE_TEST_SUITE_P(Ways, AsyncChannelRace, ::testing::Values(Race::or_timer, Race::with_timeout),
                         [](const auto& info) {
                             return std::string(info.param == Race::or_timer ? "or_timer" : "with_timeout");
                         });

// ---------------------------------------------------------------------------------------------------
// Broadcast

asio::awaitable<void> collect(BroadcastReceiver<int> sub, std::promise<std::vector<int>> out) {
    std::vector<int> got;
    for (;;) {
        auto r = co_await sub.recv();
        if (r) {
            got.push_back(*r);
            continue;
        }
        EXPECT_TRUE(r.error().closed()) << "lagged by " << r.error().missed;
        break;
    }
    out.set_value(std::move(got));
}

TEST_F(AsyncChannel, BroadcastReachesEverySubscriber) {
    // The buffer of 64 exceeds the 50 items sent below, so even a slow subscriber cannot lag.
    Broadcast<int> b(64);
    EXPECT_EQ(b.send(-1), 0u) << "nobody listens yet";

    Lane lane(rt);
    std::vector<std::future<std::vector<int>>> results;
    for (int i = 0; i < 2; ++i) {
        std::promise<std::vector<int>> p;
        results.push_back(p.get_future());
        // subscribe runs here on the test thread, before the task starts, so no item can be sent
        // ahead of the subscription. The earlier -1 must not appear in the results.
        lane.spawn(collect(b.subscribe(), std::move(p)));
    }
    lane.settle();  // both are waiting

    std::vector<int> sent;
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(b.send(i), 2u);
        sent.push_back(i);
    }
    b.close();
    for (auto& f : results) {
        ASSERT_TRUE(ready(f));
        EXPECT_EQ(f.get(), sent);
    }
}

TEST_F(AsyncChannel, LaggingSubscriberIsToldHowManyItMissed) {
    // Held in an optional so that the broadcast can be destroyed while its receivers live on.
    std::optional<Broadcast<int>> b(std::in_place, 4);
    auto sub = b->subscribe();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(b->send(i), 1u);
    auto late = b->subscribe();
    EXPECT_EQ(b->send(10), 2u);

    auto lag = block_on(rt, sub.recv());
    ASSERT_FALSE(lag.has_value());
    EXPECT_TRUE(lag.error().lagged());
    // Eleven items, 0 to 10, went into a buffer of four, which keeps 7 to 10; sub had read none,
    // so 0 to 6 are the seven it missed. After the report it goes on with the oldest item kept.
    EXPECT_EQ(lag.error().missed, 7u);
    for (int i = 7; i <= 10; ++i) EXPECT_EQ(block_on(rt, sub.recv()), i);

    b.reset();  // destroyed: closed, but what is kept is still delivered
    EXPECT_EQ(block_on(rt, late.recv()), 10) << "a new subscriber starts at the next item";
    for (auto* r : {&sub, &late}) {
        auto end = block_on(rt, r->recv());
        ASSERT_FALSE(end.has_value());
        EXPECT_TRUE(end.error().closed());
    }
}

}  // namespace
}  // namespace velmora::core
