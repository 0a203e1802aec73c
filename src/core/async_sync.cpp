/*
 * Implements a tree of cancellation tokens and a first-come first-served read-write lock, with
 * AsyncMutex as that lock taken exclusively. Both follow one pattern: a wait operation checks the
 * state under its mutex and either schedules itself at once or joins the queue, and a later
 * cancel() or release moves it from the queue into a Wakeups. The lock is assigned to a waiter
 * before that waiter runs, so a granted operation owns it until it delivers a lease or is
 * destroyed.
 */
#include "core/async_sync.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <variant>
#include <vector>

#include "core/async_wait.hpp"

namespace velmora::core {

using async_detail::WaitOwner;
using async_detail::WaitQueue;
using async_detail::Wakeups;

// ---------------------------------------------------------------------------------------------------
// CancellationToken

struct CancellationToken::State final : WaitOwner {
    // Set under `mutex`; read without it.
    std::atomic<bool> cancelled{false};
    WaitQueue waiters;
    // Children are not kept alive by their parent; expired entries are pruned as children are added.
    std::vector<std::weak_ptr<State>> children;
    // Number of entries at which the next child() call prunes. It is recomputed from the
    // survivors, so pruning stays rare while many children are alive.
    std::size_t prune_at = 8;
};

namespace {

class TokenWaitOp : public async_detail::ResultWaiter<std::monostate> {
public:
    explicit TokenWaitOp(std::shared_ptr<CancellationToken::State> state)
        : ResultWaiter(state), state_(state.get()) {}

    void start() {
        Wakeups wake;
        std::lock_guard lock(state_->mutex);
        // Checked under the mutex that cancel() holds while it sets the flag and empties the
        // queue. A waiter therefore either sees the flag or is queued in time to be woken; the
        // unlocked check in wait_cancelled() is only a shortcut.
        if (state_->cancelled.load()) {
            schedule(wake);
        } else {
            state_->waiters.push(shared_from_this());
        }
    }

    void run() override {
        bool aborted_wait = false;
        {
            std::lock_guard lock(state_->mutex);
            finish();
            aborted_wait = aborted();
        }
        // Cancellation of the token is the awaited event and ends the wait normally; the error is
        // for a wait that was itself aborted.
        resume(aborted_wait ? boost::asio::error::operation_aborted : boost::system::error_code{}, {});
    }

private:
    CancellationToken::State* state_;
};

// Takes the state by value, so the coroutine frame holds its own reference and the awaitable does
// not depend on the token object it came from.
boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<CancellationToken::State> state) {
    if (state->cancelled.load()) co_return;
    co_await async_detail::start_wait<TokenWaitOp>(std::move(state));
}

}  // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    // Iterative, so that a deep chain of children cannot exhaust the stack.
    std::vector<std::shared_ptr<State>> pending{state_};
    while (!pending.empty()) {
        std::shared_ptr<State> s = std::move(pending.back());
        pending.pop_back();
        std::vector<std::weak_ptr<State>> children;
        {
            Wakeups wake;
            std::lock_guard lock(s->mutex);
            // Whoever set the flag also took the children, so there is nothing left to visit below
            // this state.
            if (s->cancelled.load()) continue;
            s->cancelled.store(true);
            while (!s->waiters.empty()) s->waiters.pop_to(wake);
            // Moved out so that they are visited after unlocking; the mutexes of two states are
            // never held together here.
            children.swap(s->children);
        }
        for (auto& c : children) {
            if (auto child = c.lock()) pending.push_back(std::move(child));
        }
    }
}

bool CancellationToken::is_cancelled() const noexcept { return state_->cancelled.load(); }

boost::asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

CancellationToken CancellationToken::child() const {
    auto child = std::make_shared<State>();
    // Held across both the check and the insertion: the child is either born cancelled or listed
    // before cancel() collects the children, so it cannot be missed.
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.load()) {
        child->cancelled.store(true);
    } else {
        auto& kids = state_->children;
        if (kids.size() >= state_->prune_at) {
            std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
            // With 8 entries of which 3 are alive, the list shrinks to 3 and the threshold stays
            // 8; with all 8 alive it becomes 16.
            state_->prune_at = std::max<std::size_t>(8, kids.size() * 2);
        }
        kids.push_back(child);
    }
    return CancellationToken(std::move(child));
}

// ---------------------------------------------------------------------------------------------------
// Read-write lock

namespace async_detail {

struct RwState final : WaitOwner {
    std::size_t readers = 0;
    bool writer = false;
    WaitQueue queue;

    // Looks at the current holders only. Callers must respect the queue themselves, or newcomers
    // would overtake those already waiting.
    bool can_take(bool exclusive) const { return exclusive ? !writer && readers == 0 : !writer; }
    void take(bool exclusive) {
        if (exclusive) {
            writer = true;
        } else {
            ++readers;
        }
    }
    void grant(Wakeups& wake);
    // A departing waiter may have blocked those behind it: while a reader holds the lock, a queued
    // writer keeps later readers waiting, and they can enter as soon as it leaves.
    void on_waiter_removed(Wakeups& wake) override { grant(wake); }
};

struct RwAccess {
    static RwLockCore::Lease lease(RwState* state, bool exclusive) { return RwLockCore::Lease(state, exclusive); }
};

namespace {

class RwOp : public ResultWaiter<RwLockCore::Lease> {
public:
    RwOp(std::shared_ptr<RwState> state, bool exclusive) : ResultWaiter(state), state_(state.get()), exclusive_(exclusive) {}

    // Releasing locks the state's mutex, so a granted operation must not be destroyed by code that
    // holds it.
    ~RwOp() override {
        // Granted but never run: its executor went away. Hand the lock on.
        if (granted_) RwAccess::lease(state_, exclusive_).release();
    }

    bool exclusive() const { return exclusive_; }
    void grant() { granted_ = true; }

    void start() {
        Wakeups wake;
        std::lock_guard lock(state_->mutex);
        // An empty queue is required even of readers, so a steady stream of them cannot starve a
        // waiting writer. It also means a task holding a shared lease must not wait for a second
        // one: with a writer queued in between, neither would advance.
        if (state_->queue.empty() && state_->can_take(exclusive_)) {
            state_->take(exclusive_);
            granted_ = true;
            schedule(wake);
        } else {
            state_->queue.push(shared_from_this());
        }
    }

    void run() override {
        {
            std::lock_guard lock(state_->mutex);
            finish();
        }
        // Cancellation that arrives once the lock is handed over is too late: the guard is delivered,
        // and releases the lock if the caller drops it.
        if (!granted_) {
            resume(boost::asio::error::operation_aborted, {});
            return;
        }
        // Ownership passes to the lease; were the flag still set, the destructor would release the
        // lock again.
        granted_ = false;
        resume({}, RwAccess::lease(state_, exclusive_));
    }

private:
    RwState* state_;
    bool exclusive_;
    bool granted_ = false;
};

}  // namespace

void RwState::grant(Wakeups& wake) {
    while (!queue.empty()) {
        auto& op = static_cast<RwOp&>(queue.front());
        // Stops at the first waiter that does not fit, to keep arrival order. With reader, reader,
        // writer, reader queued on a free lock, the first two enter together and the last stays
        // behind the writer.
        if (!can_take(op.exclusive())) return;
        take(op.exclusive());
        op.grant();
        queue.pop_to(wake);
    }
}

void RwLockCore::Lease::release() noexcept {
    // The lease keeps a plain pointer, so the state must still exist at this point. Clearing it
    // first turns a second release into a no-op.
    RwState* s = std::exchange(state_, nullptr);
    if (!s) return;
    Wakeups wake;
    std::lock_guard lock(s->mutex);
    if (exclusive_) {
        s->writer = false;
    } else {
        --s->readers;
    }
    // After one of two readers leaves, a writer at the front is still refused; when the second
    // leaves, readers is 0 and the writer gets the lock here.
    s->grant(wake);
}

RwLockCore::RwLockCore() : state_(std::make_shared<RwState>()) {}
RwLockCore::~RwLockCore() = default;

std::optional<RwLockCore::Lease> RwLockCore::try_acquire(bool exclusive) {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty() || !state_->can_take(exclusive)) return std::nullopt;
    state_->take(exclusive);
    return RwAccess::lease(state_.get(), exclusive);
}

boost::asio::awaitable<RwLockCore::Lease> RwLockCore::acquire(bool exclusive) {
    // Uncontended: no suspension.
    if (auto lease = try_acquire(exclusive)) co_return std::move(*lease);
    // The lock may have been freed or taken since the attempt above, so RwOp::start() decides
    // afresh under the mutex.
    co_return co_await start_wait<RwOp>(state_, exclusive);
}

}  // namespace async_detail

// ---------------------------------------------------------------------------------------------------
// AsyncMutex

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { co_return Guard(co_await core_.acquire(true)); }

// Returns at once with no guard when the lock is held or others are queued for it.
std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    auto lease = core_.try_acquire(true);
    if (!lease) return std::nullopt;
    return Guard(std::move(*lease));
}

}  // namespace velmora::core
