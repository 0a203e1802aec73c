/*
 * Hands out slots counted per key, either directly or through a queue. try_acquire() takes a slot
 * under the mutex; when it cannot, acquire() waits with a SemOp, whose start() checks again and
 * queues itself if needed. Releasing a permit gives the slot back and calls grant(), which takes
 * slots on behalf of queued waiters before they run, so a newcomer cannot slip in between.
 * Semaphore, waiters and permits share one SemState, whose counts, queue and closed flag change
 * only under its mutex.
 */
#include "core/async_semaphore.hpp"

#include <map>
#include <utility>

#include "core/async_time.hpp"
#include "core/async_wait.hpp"

namespace velmora::core {

namespace async_detail {

struct SemState final : WaitOwner {
    std::map<std::string, size_t, std::less<>> taken;  // keys with no slot taken are absent
    WaitQueue queue;
    bool closed = false;

    size_t count(const std::string& key) const {
        auto it = taken.find(key);
        return it == taken.end() ? 0 : it->second;
    }
    // Ignores limits, so a count can exceed one. With 3 taken under a limit of 2, the first
    // give-back leaves 2 and a waiter is still refused; the second leaves 1 and it can be granted.
    void take(const std::string& key) { ++taken[key]; }
    void give_back(const std::string& key) {
        auto it = taken.find(key);
        if (it == taken.end()) return;
        if (--it->second == 0) taken.erase(it);
    }
    bool waiting_for(const std::string& key) const;
    void grant(Wakeups& wake);
    // A queued waiter holds back later ones of its key. With 1 taken, A waiting under limit 1
    // makes B queue even under limit 2; once A leaves, B fits and must be granted here, as no
    // release may follow soon.
    void on_waiter_removed(Wakeups& wake) override { grant(wake); }
};

struct SemAccess {
    static Semaphore::Permit permit(std::shared_ptr<SemState> state, std::string key) {
        return Semaphore::Permit(std::move(state), std::move(key));
    }
};

namespace {

class SemOp : public ResultWaiter<std::optional<Semaphore::Permit>> {
public:
    SemOp(std::shared_ptr<SemState> state, std::string key, size_t limit)
        : ResultWaiter(state), state_(std::move(state)), key_(std::move(key)), limit_(limit) {}

    // Locks the state's mutex through release(), so the last reference to a granted waiter must
    // not be dropped while that mutex is held.
    ~SemOp() override {
        // Granted but never run: its executor went away. The slot goes back.
        if (granted_) SemAccess::permit(state_, key_).release();
    }

    const std::string& key() const { return key_; }
    size_t limit() const { return limit_; }
    void grant() { granted_ = true; }

    void start() {
        // Declared before the lock and therefore destroyed after it, once the mutex is free again.
        // The other functions that collect wakeups keep this order too.
        Wakeups wake;
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
            schedule(wake);
        } else if (state_->count(key_) < limit_ && !state_->waiting_for(key_)) {
            state_->take(key_);
            granted_ = true;
            schedule(wake);
        } else {
            state_->queue.push(shared_from_this());
        }
    }

    void run() override {
        bool was_aborted = false;
        {
            std::lock_guard lock(state_->mutex);
            finish();
            was_aborted = aborted();
        }
        if (!granted_) {
            if (was_aborted) {
                resume(boost::asio::error::operation_aborted, {});
            } else {
                resume({}, std::nullopt);  // closed
            }
            return;
        }
        // A cancellation that came once the slot was granted is too late: the permit is delivered, and
        // gives the slot back if the caller drops it.
        granted_ = false;
        // The flag is cleared first, so the permit is now the slot's one owner and the destructor
        // does not give it back a second time.
        resume({}, SemAccess::permit(state_, key_));
    }

private:
    std::shared_ptr<SemState> state_;
    std::string key_;
    size_t limit_;
    bool granted_ = false;
};

}  // namespace

bool SemState::waiting_for(const std::string& key) const {
    // The cast relies on this queue holding nothing but SemOp objects.
    return queue.any_of([&](const Waiter& w) { return static_cast<const SemOp&>(w).key() == key; });
}

void SemState::grant(Wakeups& wake) {
    if (closed) return;
    queue.pop_each_to(wake, [&](Waiter& w) {
        auto& op = static_cast<SemOp&>(w);
        if (count(op.key()) >= op.limit()) return false;
        // Counted inside the predicate, so the next waiter tested sees it: with one slot free and
        // two waiters of a key under the same limit, the second is refused.
        take(op.key());
        op.grant();
        return true;
    });
}

}  // namespace async_detail

using async_detail::SemState;

Semaphore::Permit::Permit(std::shared_ptr<SemState> state, std::string key)
    : state_(std::move(state)), key_(std::move(key)) {}

Semaphore::Permit::Permit(Permit&& o) noexcept : state_(std::move(o.state_)), key_(std::move(o.key_)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
    if (this != &o) {
        // The slot held so far goes back before the new one is adopted. Without the self check,
        // this would give away the very slot being assigned.
        release();
        state_ = std::move(o.state_);
        key_ = std::move(o.key_);
    }
    return *this;
}

void Semaphore::Permit::release() noexcept {
    // Emptying state_ first makes a repeated release, or one on a moved-from permit, do nothing.
    std::shared_ptr<SemState> s = std::move(state_);
    state_.reset();
    if (!s) return;
    async_detail::Wakeups wake;
    std::lock_guard lock(s->mutex);
    s->give_back(key_);
    s->grant(wake);
}

Semaphore::Semaphore() : state_(std::make_shared<SemState>()) {}
Semaphore::~Semaphore() = default;

std::optional<Semaphore::Permit> Semaphore::try_acquire(const std::string& key, size_t limit) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->count(key) >= limit || state_->waiting_for(key)) return std::nullopt;
    state_->take(key);
    return async_detail::SemAccess::permit(state_, key);
}

Semaphore::Permit Semaphore::take(const std::string& key) {
    std::lock_guard lock(state_->mutex);
    state_->take(key);
    return async_detail::SemAccess::permit(state_, key);
}

boost::asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::acquire(std::string key, size_t limit) {
    // Uncontended: no suspension.
    if (auto p = try_acquire(key, limit)) co_return std::move(p);
    // Another caller may have changed the counts since try_acquire() dropped the mutex, which is
    // why SemOp::start() repeats the checks.
    co_return co_await async_detail::start_wait<async_detail::SemOp>(state_, std::move(key), limit);
}

boost::asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::acquire_for(std::string key, size_t limit,
                                                                                std::chrono::milliseconds wait) {
    if (auto p = try_acquire(key, limit)) co_return std::move(p);
    auto waited = acquire(std::move(key), limit);
    const Duration time_limit = wait;
    auto got = co_await with_timeout(std::move(waited), time_limit);
    // Two optionals are nested here: the outer one is empty on timeout, the inner one when the
    // semaphore was closed. The caller gets none in both cases.
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
}

size_t Semaphore::taken(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    return state_->count(key);
}

size_t Semaphore::taken() const {
    std::lock_guard lock(state_->mutex);
    size_t n = 0;
    for (const auto& [key, count] : state_->taken) n += count;
    return n;
}

void Semaphore::close() {
    async_detail::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    // Set before the queue is drained, so nothing can join it afterwards. The popped waiters carry
    // no grant, and their run() delivers none.
    state_->closed = true;
    while (!state_->queue.empty()) state_->queue.pop_to(wake);
}

}  // namespace velmora::core
