#pragma once
// Cancellation tokens and locks that can be held across co_await.
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace velmora::core {

// A cheap, copyable handle to shared cancellation state.
class CancellationToken {
public:
    CancellationToken();

    // Cancels this token and every child; waiters wake. Later calls do nothing.
    void cancel() const;
    bool is_cancelled() const noexcept;
    // Completes once the token is cancelled (at once if it already is). Honours asio's per-operation
    // cancellation, so it can be raced: `co_await (token.cancelled() || other)`.
    boost::asio::awaitable<void> cancelled() const;
    // A new token cancelled with this one; cancelling the child leaves this one alone.
    CancellationToken child() const;

    struct State;

private:
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

namespace async_detail {

struct RwState;
struct RwAccess;

// The fair read-write lock under AsyncMutex and AsyncRwLock: FIFO hand-off, and a queued writer holds
// back every reader that comes after it.
class RwLockCore {
public:
    // The right to read (shared) or write (exclusive) until released or destroyed.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& o) noexcept : state_(std::exchange(o.state_, nullptr)), exclusive_(o.exclusive_) {}
        Lease& operator=(Lease&& o) noexcept {
            if (this != &o) {
                release();
                state_ = std::exchange(o.state_, nullptr);
                exclusive_ = o.exclusive_;
            }
            return *this;
        }
        ~Lease() { release(); }

        void release() noexcept;
        explicit operator bool() const noexcept { return state_ != nullptr; }

    private:
        friend struct RwAccess;
        Lease(RwState* state, bool exclusive) : state_(state), exclusive_(exclusive) {}
        RwState* state_ = nullptr;
        bool exclusive_ = false;
    };

    RwLockCore();
    RwLockCore(const RwLockCore&) = delete;
    RwLockCore& operator=(const RwLockCore&) = delete;
    ~RwLockCore();

    boost::asio::awaitable<Lease> acquire(bool exclusive);
    std::optional<Lease> try_acquire(bool exclusive);

private:
    std::shared_ptr<RwState> state_;
};

}  // namespace async_detail

// A FIFO-fair mutex for coroutines. Guards must not outlive the mutex.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        // Unlocks early; the guard then owns nothing.
        void unlock() noexcept { lease_.release(); }
        bool owns_lock() const noexcept { return static_cast<bool>(lease_); }
        explicit operator bool() const noexcept { return owns_lock(); }

    private:
        friend class AsyncMutex;
        explicit Guard(async_detail::RwLockCore::Lease lease) : lease_(std::move(lease)) {}
        async_detail::RwLockCore::Lease lease_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    // A guard if the mutex is free and nobody is queued for it.
    std::optional<Guard> try_lock();

private:
    async_detail::RwLockCore core_;
};

namespace async_detail {

// A lease on a lock together with the value it guards; V is const for a shared lease.
template <class V>
class ValueGuard {
public:
    ValueGuard() = default;
    ValueGuard(RwLockCore::Lease lease, V* value) : lease_(std::move(lease)), value_(value) {}
    ValueGuard(ValueGuard&& o) noexcept : lease_(std::move(o.lease_)), value_(std::exchange(o.value_, nullptr)) {}
    ValueGuard& operator=(ValueGuard&& o) noexcept {
        lease_ = std::move(o.lease_);
        value_ = std::exchange(o.value_, nullptr);
        return *this;
    }
    V& operator*() const noexcept { return *value_; }
    V* operator->() const noexcept { return value_; }
    void unlock() noexcept {
        lease_.release();
        value_ = nullptr;
    }
    bool owns_lock() const noexcept { return static_cast<bool>(lease_); }
    explicit operator bool() const noexcept { return owns_lock(); }

private:
    RwLockCore::Lease lease_;
    V* value_ = nullptr;
};

}  // namespace async_detail

// A value reachable only through its own FIFO async mutex.
template <class T>
class Mutexed {
public:
    using Guard = async_detail::ValueGuard<T>;

    template <class... A>
    explicit Mutexed(A&&... args) : value_(std::forward<A>(args)...) {}
    Mutexed(const Mutexed&) = delete;
    Mutexed& operator=(const Mutexed&) = delete;

    boost::asio::awaitable<Guard> lock() {
        auto lease = co_await core_.acquire(true);
        co_return Guard(std::move(lease), &value_);
    }
    std::optional<Guard> try_lock() {
        auto lease = core_.try_acquire(true);
        if (!lease) return std::nullopt;
        return Guard(std::move(*lease), &value_);
    }

private:
    async_detail::RwLockCore core_;
    T value_;
};

// A value behind a fair read-write lock: many readers or one writer; a waiting writer holds back new
// readers, and the lock is handed over in arrival order. T = std::monostate makes a plain lock.
template <class T>
class AsyncRwLock {
public:
    using ReadGuard = async_detail::ValueGuard<const T>;
    using WriteGuard = async_detail::ValueGuard<T>;

    template <class... A>
    explicit AsyncRwLock(A&&... args) : value_(std::forward<A>(args)...) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    boost::asio::awaitable<ReadGuard> read() {
        auto lease = co_await core_.acquire(false);
        co_return ReadGuard(std::move(lease), &value_);
    }
    boost::asio::awaitable<WriteGuard> write() {
        auto lease = co_await core_.acquire(true);
        co_return WriteGuard(std::move(lease), &value_);
    }

private:
    async_detail::RwLockCore core_;
    T value_;
};

}  // namespace velmora::core
