#pragma once
// Channels: bounded and unbounded multi-producer single-consumer queues, and a broadcast channel.
// A bounded channel may also hold at most a byte budget, by a weight the caller gives each item.
//
// Nothing sent is lost on close: the receiver drains what was sent before the close, then sees the end.
// recv() and send() honour asio's per-operation cancellation: a cancelled recv leaves its item in the
// channel and a cancelled send leaves nothing in it. An item is taken, or a value put in, only when the
// waiting coroutine runs on its own executor, after any cancellation that reached it first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include "core/async_wait.hpp"

namespace velmora::core {

enum class TrySend { ok, full, closed };

// How much a channel may hold by weight as well as by count: while items weighing `bytes` in all are
// queued, a send waits. An item heavier than the whole budget still goes through, alone, so no send waits
// for ever. `weigh` is called once per item, when it is sent.
template <class T>
struct ChannelBudget {
    std::size_t bytes = std::numeric_limits<std::size_t>::max();
    std::size_t (*weigh)(const T&) = nullptr;
};

namespace async_detail {

template <class T>
class RecvOp;
template <class T>
class SendOp;

template <class T>
class ChannelState final : public WaitOwner {
public:
    ChannelState(std::size_t cap, ChannelBudget<T> b) : capacity(cap), budget(b) {}

    // Everything below is guarded by `mutex`.
    std::deque<T> buffer;
    // The weight of each buffered item, in step with `buffer`; empty without a weight function.
    std::deque<std::size_t> weights;
    const std::size_t capacity;
    const ChannelBudget<T> budget;
    // The weight of the buffered items and of the places promised to scheduled sends.
    std::size_t held_bytes = 0;
    // Buffered items promised to scheduled receives, and free places promised to scheduled sends.
    std::size_t reserved_items = 0;
    std::size_t reserved_slots = 0;
    std::size_t senders = 1;
    bool closed = false;
    WaitQueue receivers;
    WaitQueue waiting_senders;

    bool has_free_item() const { return buffer.size() > reserved_items; }
    bool has_room(std::size_t weight) const {
        return buffer.size() + reserved_slots < capacity &&
               (held_bytes == 0 || weight <= budget.bytes - std::min(held_bytes, budget.bytes));
    }
    std::size_t weight_of(const T& value) const { return budget.weigh ? budget.weigh(value) : 0; }

    void push(T&& value, std::size_t weight) {
        buffer.push_back(std::move(value));
        if (budget.weigh) weights.push_back(weight);
    }
    void push(const T& value, std::size_t weight) {
        buffer.push_back(value);
        if (budget.weigh) weights.push_back(weight);
    }
    T pop_front() {
        T item(std::move(buffer.front()));
        buffer.pop_front();
        if (budget.weigh) {
            held_bytes -= weights.front();
            weights.pop_front();
        }
        return item;
    }
    T pop_back() {
        T item(std::move(buffer.back()));
        buffer.pop_back();
        if (budget.weigh) {
            held_bytes -= weights.back();
            weights.pop_back();
        }
        return item;
    }

    void grant_receivers(Wakeups& wake);
    void grant_senders(Wakeups& wake);
    void close(Wakeups& wake) {
        if (closed) return;
        closed = true;
        while (!waiting_senders.empty()) waiting_senders.pop_to(wake);
        grant_receivers(wake);
    }
};

template <class T>
class RecvOp : public ResultWaiter<std::optional<T>> {
public:
    explicit RecvOp(std::shared_ptr<ChannelState<T>> ch) : ResultWaiter<std::optional<T>>(ch), ch_(ch.get()) {}

    ~RecvOp() override {
        // Scheduled but never run: its executor went away. Give the item back.
        if (!reserved_) return;
        Wakeups wake;
        std::lock_guard lock(ch_->mutex);
        --ch_->reserved_items;
        ch_->grant_receivers(wake);
    }

    void start() {
        Wakeups wake;
        std::lock_guard lock(ch_->mutex);
        if (ch_->receivers.empty() && ch_->has_free_item()) {
            reserved_ = true;
            ++ch_->reserved_items;
            this->schedule(wake);
        } else if (ch_->receivers.empty() && ch_->closed) {
            this->schedule(wake);
        } else {
            ch_->receivers.push(this->shared_from_this());
        }
    }

    void run() override {
        boost::system::error_code ec;
        std::optional<T> item;
        {
            Wakeups wake;
            std::lock_guard lock(ch_->mutex);
            this->finish();
            if (this->aborted()) {
                ec = boost::asio::error::operation_aborted;
            } else if (reserved_) {
                reserved_ = false;
                --ch_->reserved_items;
                if (this->cancel_requested()) {
                    ec = boost::asio::error::operation_aborted;
                    ch_->grant_receivers(wake);
                } else {
                    item.emplace(ch_->pop_front());
                    ch_->grant_senders(wake);
                }
            } else if (this->cancel_requested()) {
                ec = boost::asio::error::operation_aborted;
            }
            // Otherwise the channel is closed and drained: the end.
        }
        this->resume(ec, std::move(item));
    }

private:
    friend class ChannelState<T>;
    ChannelState<T>* ch_;
    bool reserved_ = false;
};

template <class T>
class SendOp : public ResultWaiter<bool> {
public:
    SendOp(std::shared_ptr<ChannelState<T>> ch, T value, std::size_t weight)
        : ResultWaiter<bool>(ch), ch_(ch.get()), value_(std::move(value)), weight_(weight) {}

    ~SendOp() override {
        if (!reserved_) return;
        Wakeups wake;
        std::lock_guard lock(ch_->mutex);
        release_place();
        ch_->grant_senders(wake);
    }

    void start() {
        Wakeups wake;
        std::lock_guard lock(ch_->mutex);
        if (ch_->closed) {
            this->schedule(wake);
        } else if (ch_->waiting_senders.empty() && ch_->has_room(weight_)) {
            reserve_place();
            this->schedule(wake);
        } else {
            ch_->waiting_senders.push(this->shared_from_this());
        }
    }

    void run() override {
        boost::system::error_code ec;
        bool sent = false;
        {
            Wakeups wake;
            std::lock_guard lock(ch_->mutex);
            this->finish();
            if (this->aborted()) {
                ec = boost::asio::error::operation_aborted;
            } else if (reserved_) {
                if (this->cancel_requested()) {
                    release_place();
                    ec = boost::asio::error::operation_aborted;
                    ch_->grant_senders(wake);
                } else if (ch_->closed) {
                    release_place();
                } else {
                    // The promised weight stays held, now by the buffered item.
                    reserved_ = false;
                    --ch_->reserved_slots;
                    ch_->push(std::move(value_), weight_);
                    sent = true;
                    ch_->grant_receivers(wake);
                }
            } else if (this->cancel_requested()) {
                ec = boost::asio::error::operation_aborted;
            }
            // Otherwise woken by the close: not sent.
        }
        this->resume(ec, sent);
    }

private:
    friend class ChannelState<T>;
    // Guarded by the channel's mutex.
    void reserve_place() {
        reserved_ = true;
        ++ch_->reserved_slots;
        ch_->held_bytes += weight_;
    }
    void release_place() {
        reserved_ = false;
        --ch_->reserved_slots;
        ch_->held_bytes -= weight_;
    }

    ChannelState<T>* ch_;
    T value_;
    std::size_t weight_;
    bool reserved_ = false;
};

template <class T>
void ChannelState<T>::grant_receivers(Wakeups& wake) {
    while (!receivers.empty()) {
        auto& op = static_cast<RecvOp<T>&>(receivers.front());
        if (has_free_item()) {
            op.reserved_ = true;
            ++reserved_items;
        } else if (!closed) {
            break;
        }
        receivers.pop_to(wake);
    }
}

template <class T>
void ChannelState<T>::grant_senders(Wakeups& wake) {
    while (!closed && !waiting_senders.empty()) {
        auto& op = static_cast<SendOp<T>&>(waiting_senders.front());
        if (!has_room(op.weight_)) break;
        op.reserve_place();
        waiting_senders.pop_to(wake);
    }
}

}  // namespace async_detail

template <class T>
class Receiver;

// The sending side; copies are further producers. The channel closes when the last one is destroyed.
template <class T>
class Sender {
public:
    Sender(const Sender& o) : state_(o.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(const Sender& o) {
        if (this != &o) *this = Sender(o);
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Waits while the channel is full. False, and the value dropped, when the channel is closed or
    // the receiver is gone.
    boost::asio::awaitable<bool> send(T value) const {
        const std::size_t weight = state_->weight_of(value);
        // With room in the buffer the send completes here: no waiter, no hop through the executor.
        switch (try_put(value, weight)) {
            case TrySend::ok: co_return true;
            case TrySend::closed: co_return false;
            case TrySend::full: break;
        }
        co_return co_await async_detail::start_wait<async_detail::SendOp<T>>(state_, std::move(value), weight);
    }

    // Sends the values in order, as many at a time as there is room for, each time under one lock:
    // a batch that fits is one channel operation. Waits while the channel is full. Answers how many
    // were sent: fewer than all only when the channel was closed, the rest being dropped.
    boost::asio::awaitable<std::size_t> send_all(std::vector<T> values) const {
        std::size_t done = 0;
        while (done < values.size()) {
            if (!put_some(values, done)) co_return done;
            if (done == values.size()) break;
            // Full: wait for one place as send does, then go on in bulk.
            const std::size_t weight = state_->weight_of(values[done]);
            if (!co_await async_detail::start_wait<async_detail::SendOp<T>>(state_, std::move(values[done]), weight))
                co_return done;
            ++done;
        }
        co_return done;
    }

    // Never waits. The value is moved from only on `ok`.
    TrySend try_send(T&& value) const { return try_put(value, state_->weight_of(value)); }
    TrySend try_send(const T& value) const { return try_put(value, state_->weight_of(value)); }

    // Closes the channel for every sender: waiting and later sends fail; the receiver drains what is
    // buffered and then sees the end.
    void close() const {
        async_detail::Wakeups wake;
        std::lock_guard lock(state_->mutex);
        state_->close(wake);
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity, ChannelBudget<U> budget);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();

    explicit Sender(std::shared_ptr<async_detail::ChannelState<T>> state) : state_(std::move(state)) {}

    template <class V>
    TrySend try_put(V& value, std::size_t weight) const {
        async_detail::Wakeups wake;
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return TrySend::closed;
        if (!state_->waiting_senders.empty() || !state_->has_room(weight)) return TrySend::full;
        state_->held_bytes += weight;
        if constexpr (std::is_const_v<V>) {
            state_->push(value, weight);
        } else {
            state_->push(std::move(value), weight);
        }
        state_->grant_receivers(wake);
        return TrySend::ok;
    }

    // Puts values[done...] while there is room and no sender waits before us; false when closed.
    bool put_some(std::vector<T>& values, std::size_t& done) const {
        async_detail::Wakeups wake;
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return false;
        const std::size_t before = done;
        while (done < values.size() && state_->waiting_senders.empty()) {
            const std::size_t weight = state_->weight_of(values[done]);
            if (!state_->has_room(weight)) break;
            state_->held_bytes += weight;
            state_->push(std::move(values[done++]), weight);
        }
        if (done != before) state_->grant_receivers(wake);
        return true;
    }

    void release() noexcept {
        if (!state_) return;
        {
            async_detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->close(wake);
        }
        state_.reset();
    }

    std::shared_ptr<async_detail::ChannelState<T>> state_;
};

// The receiving side; one per channel. Destroying it closes the channel and drops what is buffered.
template <class T>
class Receiver {
public:
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item, or nullopt once the channel is closed and everything sent before has been taken.
    boost::asio::awaitable<std::optional<T>> recv() {
        // A buffered item is taken here without a hop through the executor.
        if (auto item = try_recv()) co_return item;
        co_return co_await async_detail::start_wait<async_detail::RecvOp<T>>(state_);
    }

    // An item if one is ready now; nullopt does not tell an empty channel from a closed one.
    std::optional<T> try_recv() {
        async_detail::Wakeups wake;
        std::lock_guard lock(state_->mutex);
        if (!state_->has_free_item()) return std::nullopt;
        std::optional<T> item(state_->pop_front());
        state_->grant_senders(wake);
        return item;
    }

    // Moves up to `max` items that are ready now to the end of `out`, under one lock; how many.
    std::size_t try_recv_some(std::vector<T>& out, std::size_t max) {
        async_detail::Wakeups wake;
        std::lock_guard lock(state_->mutex);
        std::size_t n = 0;
        while (n < max && state_->has_free_item()) {
            out.push_back(state_->pop_front());
            ++n;
        }
        if (n) state_->grant_senders(wake);
        return n;
    }

    // Makes every waiting and later send fail; what is buffered can still be received.
    void close() {
        async_detail::Wakeups wake;
        std::lock_guard lock(state_->mutex);
        state_->close(wake);
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity, ChannelBudget<U> budget);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();

    explicit Receiver(std::shared_ptr<async_detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) return;
        std::deque<T> dropped;
        {
            async_detail::Wakeups wake;
            std::lock_guard lock(state_->mutex);
            state_->close(wake);
            // Items promised to receives already scheduled stay for them.
            while (state_->buffer.size() > state_->reserved_items) dropped.push_front(state_->pop_back());
        }
        state_.reset();
    }

    std::shared_ptr<async_detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` (at least 1) items, and at most the budget's weight; sends wait
// while it is full.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, ChannelBudget<T> budget = {}) {
    if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
    if (budget.bytes == 0) throw std::invalid_argument("channel byte budget must be at least 1");
    auto state = std::make_shared<async_detail::ChannelState<T>>(capacity, budget);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A channel whose sends never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
    auto state = std::make_shared<async_detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max(),
                                                                  ChannelBudget<T>{});
    return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------------
// Broadcast: every subscriber sees every item sent after it subscribed, unless it falls more than
// `capacity` items behind; it is then told how many it missed and goes on from the oldest item kept.

struct BroadcastRecvError {
    enum class Kind { lagged, closed };
    Kind kind = Kind::closed;
    // For lagged: how many items the subscriber missed.
    std::uint64_t missed = 0;

    bool lagged() const noexcept { return kind == Kind::lagged; }
    bool closed() const noexcept { return kind == Kind::closed; }
};

template <class T>
using BroadcastResult = std::expected<T, BroadcastRecvError>;

namespace async_detail {

template <class T>
class BroadcastState final : public WaitOwner {
public:
    explicit BroadcastState(std::size_t cap) : capacity(cap) {}

    // Guarded by `mutex`. `items` holds the sequence numbers [first_seq, next_seq).
    std::deque<T> items;
    std::uint64_t first_seq = 0;
    std::uint64_t next_seq = 0;
    const std::size_t capacity;
    std::size_t subscribers = 0;
    bool closed = false;
    WaitQueue waiters;
};

// A subscriber's position; guarded by the broadcast's mutex.
struct BroadcastCursor {
    std::uint64_t next = 0;
};

template <class T>
class BroadcastRecvOp : public ResultWaiter<BroadcastResult<T>> {
public:
    BroadcastRecvOp(std::shared_ptr<BroadcastState<T>> state, std::shared_ptr<BroadcastCursor> cursor)
        : ResultWaiter<BroadcastResult<T>>(state), state_(state.get()), cursor_(std::move(cursor)) {}

    void start() {
        Wakeups wake;
        std::lock_guard lock(state_->mutex);
        if (ready()) {
            this->schedule(wake);
        } else {
            state_->waiters.push(this->shared_from_this());
        }
    }

    void run() override {
        boost::system::error_code ec;
        BroadcastResult<T> result = std::unexpected(BroadcastRecvError{});
        {
            std::lock_guard lock(state_->mutex);
            if (this->aborted() || this->cancel_requested()) {
                ec = boost::asio::error::operation_aborted;
            } else if (!ready()) {
                // Another receive on the same subscriber took what woke this one.
                state_->waiters.push(this->shared_from_this());
                return;
            } else if (cursor_->next < state_->first_seq) {
                result = std::unexpected(
                    BroadcastRecvError{BroadcastRecvError::Kind::lagged, state_->first_seq - cursor_->next});
                cursor_->next = state_->first_seq;
            } else if (cursor_->next < state_->next_seq) {
                result = state_->items[static_cast<std::size_t>(cursor_->next - state_->first_seq)];
                ++cursor_->next;
            }
            this->finish();
        }
        this->resume(ec, std::move(result));
    }

private:
    bool ready() const { return cursor_->next < state_->next_seq || state_->closed; }

    BroadcastState<T>* state_;
    std::shared_ptr<BroadcastCursor> cursor_;
};

}  // namespace async_detail

template <class T>
class Broadcast;

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
            cursor_ = std::move(o.cursor_);
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    // The next item; or lagged(n); or closed once the broadcast is closed and everything kept has
    // been seen.
    boost::asio::awaitable<BroadcastResult<T>> recv() {
        return async_detail::start_wait<async_detail::BroadcastRecvOp<T>>(state_, cursor_);
    }

private:
    friend class Broadcast<T>;
    BroadcastReceiver(std::shared_ptr<async_detail::BroadcastState<T>> state, std::uint64_t next)
        : state_(std::move(state)), cursor_(std::make_shared<async_detail::BroadcastCursor>()) {
        cursor_->next = next;
    }

    void release() noexcept {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            // Nobody left to read what is kept.
            if (--state_->subscribers == 0) {
                dropped.swap(state_->items);
                state_->first_seq = state_->next_seq;
            }
        }
        state_.reset();
        cursor_.reset();
    }

    std::shared_ptr<async_detail::BroadcastState<T>> state_;
    std::shared_ptr<async_detail::BroadcastCursor> cursor_;
};

// The sending side of a broadcast; destroying it closes the broadcast.
template <class T>
class Broadcast {
public:
    explicit Broadcast(std::size_t capacity) {
        if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
        state_ = std::make_shared<async_detail::BroadcastState<T>>(capacity);
    }
    Broadcast(Broadcast&&) noexcept = default;
    Broadcast& operator=(Broadcast&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    ~Broadcast() { close(); }

    // Returns the number of live subscribers (0 when none; the item is then not kept).
    std::size_t send(const T& value) {
        async_detail::Wakeups wake;
        std::optional<T> evicted;
        std::lock_guard lock(state_->mutex);
        if (state_->closed || state_->subscribers == 0) return 0;
        state_->items.push_back(value);
        ++state_->next_seq;
        if (state_->items.size() > state_->capacity) {
            evicted.emplace(std::move(state_->items.front()));
            state_->items.pop_front();
            ++state_->first_seq;
        }
        while (!state_->waiters.empty()) state_->waiters.pop_to(wake);
        return state_->subscribers;
    }

    // Whether anybody would see an item sent now; a sender may skip making items nobody sees.
    bool has_subscribers() const {
        std::lock_guard lock(state_->mutex);
        return !state_->closed && state_->subscribers > 0;
    }

    // A subscriber that sees what is sent from now on.
    BroadcastReceiver<T> subscribe() {
        std::lock_guard lock(state_->mutex);
        ++state_->subscribers;
        return BroadcastReceiver<T>(state_, state_->next_seq);
    }

    // Subscribers see what is kept, then closed. Later sends do nothing.
    void close() noexcept {
        if (!state_) return;
        async_detail::Wakeups wake;
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        while (!state_->waiters.empty()) state_->waiters.pop_to(wake);
    }

private:
    std::shared_ptr<async_detail::BroadcastState<T>> state_;
};

}  // namespace velmora::core
