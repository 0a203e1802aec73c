#pragma once
// The machinery under the async primitives. A coroutine waiting on a primitive is a Waiter: it sits in
// one of the primitive's queues, guarded by the primitive's mutex, until another thread grants it what it
// waits for. Granting only schedules it: the coroutine is resumed by a post to its own executor, never
// while a mutex is held. The final decision (take the item, honour a late cancellation) is made when it
// runs there, so that `op || timer` inside one task cannot lose what the op would have taken.
//
// Every queued waiter is also registered with its executor's execution context. When that context is
// destroyed, the waiters still queued are dropped with it (their coroutine frames are destroyed, as asio
// does for its own pending operations), so nothing refers to a dead context afterwards.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::core::async_detail {

class Waiter;
class WaitQueue;
class WaitRegistry;
using WaiterPtr = std::shared_ptr<Waiter>;

// Waiters to resume once the primitive's mutex is released. Declare it before the lock guard: it posts
// when it goes out of scope, after the guard has unlocked.
class Wakeups {
public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups();

    void add(WaiterPtr w) { waiters_.push_back(std::move(w)); }

private:
    std::vector<WaiterPtr> waiters_;
};

// The state a primitive shares with its waiters.
class WaitOwner {
public:
    virtual ~WaitOwner() = default;

    std::mutex mutex;

    // Called under `mutex` after a queued waiter left through cancellation or shutdown, so that the
    // primitive can grant others what that waiter was blocking (a writer ahead of readers).
    virtual void on_waiter_removed(Wakeups&) {}
};

class Waiter : public std::enable_shared_from_this<Waiter> {
public:
    enum class Phase : std::uint8_t { idle, queued, scheduled, finished };

    explicit Waiter(std::shared_ptr<WaitOwner> owner) : owner_(std::move(owner)) {}
    virtual ~Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Runs on the waiter's executor once scheduled: decides the result and resumes the coroutine.
    virtual void run() = 0;
    // Posts run() to the waiter's executor.
    virtual void post_run() = 0;
    // Destroys the waiting coroutine without resuming it.
    virtual void drop_handler() noexcept = 0;

    // From the cancellation slot: a queued waiter leaves its queue and completes with operation_aborted;
    // a scheduled one is marked, and run() decides.
    void cancel();
    // From the registry when the waiter's execution context is destroyed.
    void abandon();

protected:
    // The following are called with the owner's mutex held.
    // Grants the waiter at once, without queueing.
    void schedule(Wakeups& wake) {
        phase_ = Phase::scheduled;
        wake.add(shared_from_this());
    }
    void finish() { phase_ = Phase::finished; }
    // The waiter left its queue through cancellation: the operation did not happen.
    bool aborted() const { return aborted_; }
    // Cancellation arrived after the waiter was granted but before it ran.
    bool cancel_requested() const { return cancel_requested_; }
    WaitOwner& owner() const { return *owner_; }
    void set_registry(WaitRegistry& r) { registry_ = &r; }

private:
    friend class WaitQueue;
    friend class WaitRegistry;

    std::shared_ptr<WaitOwner> owner_;
    Phase phase_ = Phase::idle;
    bool aborted_ = false;
    bool cancel_requested_ = false;
    WaitQueue* queue_ = nullptr;
    std::list<WaiterPtr>::iterator queue_pos_;
    // Null once the registry has let go of this waiter at shutdown.
    WaitRegistry* registry_ = nullptr;
    // Guarded by the registry's mutex.
    bool registered_ = false;
    std::list<WaiterPtr>::iterator registry_pos_;
};

// A FIFO of waiters, guarded by its owner's mutex. Queued waiters are registered with their context.
class WaitQueue {
public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    bool empty() const { return list_.empty(); }
    std::size_t size() const { return list_.size(); }
    Waiter& front() const { return *list_.front(); }

    void push(WaiterPtr w);
    // Grants the front waiter: it leaves the queue and is resumed once `wake` posts.
    void pop_to(Wakeups& wake);
    // Grants, in order, each waiter that `take` takes what it waits for (true).
    template <class Take>
    void pop_each_to(Wakeups& wake, Take take) {
        for (auto it = list_.begin(); it != list_.end();) {
            if (!take(**it)) {
                ++it;
                continue;
            }
            WaiterPtr w = std::move(*it);
            it = list_.erase(it);
            unregister(*w);
            w->phase_ = Waiter::Phase::scheduled;
            wake.add(std::move(w));
        }
    }
    template <class Pred>
    bool any_of(Pred pred) const {
        for (const auto& w : list_)
            if (pred(*w)) return true;
        return false;
    }
    WaiterPtr remove(Waiter& w);

private:
    static void unregister(Waiter& w);
    std::list<WaiterPtr> list_;
};

// One per execution context: knows the waiters queued for coroutines of that context and the blocking
// jobs that will post back into it.
class WaitRegistry : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit WaitRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

    // Called with the waiter's owner mutex held.
    void add(const WaiterPtr& w);
    void remove(Waiter& w);

    // A job on the blocking pool that will post its result into this context; the context's
    // destruction waits for it.
    void begin_blocking();
    void end_blocking();

private:
    void shutdown() override;

    std::mutex mutex_;
    std::condition_variable idle_;
    std::list<WaiterPtr> waiters_;
    std::size_t blocking_ = 0;
};

template <class Executor>
WaitRegistry& registry_for(const Executor& ex) {
    return boost::asio::use_service<WaitRegistry>(boost::asio::query(ex, boost::asio::execution::context));
}

// A waiter completing with (error_code, R); R = std::monostate completes with (error_code) alone.
template <class R>
class ResultWaiter : public Waiter {
public:
    using result_type = R;
    using Waiter::Waiter;

protected:
    // Invokes the coroutine's handler; call without any mutex held.
    virtual void resume(boost::system::error_code ec, R result) = 0;
};

template <class R>
struct SignatureFor {
    using type = void(boost::system::error_code, R);
};
template <>
struct SignatureFor<std::monostate> {
    using type = void(boost::system::error_code);
};

// Holds the coroutine's completion handler for the operation Op.
template <class Handler, class Op>
class HandlerWaiter final : public Op {
public:
    using R = typename Op::result_type;

    template <class... A>
    explicit HandlerWaiter(Handler handler, A&&... args)
        : Op(std::forward<A>(args)...),
          work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {
        this->set_registry(registry_for(work_));
    }

    void post_run() override {
        boost::asio::post(work_, [self = this->shared_from_this()] { self->run(); });
    }

    void drop_handler() noexcept override { handler_.reset(); }

protected:
    void resume(boost::system::error_code ec, R result) override {
        Handler h = std::move(*handler_);
        handler_.reset();
        if constexpr (std::is_same_v<R, std::monostate>) {
            std::move(h)(ec);
        } else {
            std::move(h)(ec, std::move(result));
        }
    }

private:
    using Work = std::decay_t<decltype(boost::asio::prefer(
        boost::asio::get_associated_executor(std::declval<Handler&>()),
        boost::asio::execution::outstanding_work.tracked))>;
    Work work_;
    std::optional<Handler> handler_;
};

// Installed in the awaiting coroutine's cancellation slot.
struct CancelWaiter {
    std::weak_ptr<Waiter> waiter;

    void operator()(boost::asio::cancellation_type_t type) const {
        using boost::asio::cancellation_type;
        if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
            cancellation_type::none)
            return;
        if (auto w = waiter.lock()) w->cancel();
    }
};

// Starts the operation Op (constructed from `args`) for the awaiting coroutine. Op provides
// `result_type`, `start()` (queue or schedule itself) and `run()`.
template <class Op, class... A>
auto start_wait(A&&... args) {
    using Sig = typename SignatureFor<typename Op::result_type>::type;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Sig>(
        [](auto handler, auto&&... a) {
            using H = std::decay_t<decltype(handler)>;
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            auto w = std::make_shared<HandlerWaiter<H, Op>>(std::move(handler), std::forward<decltype(a)>(a)...);
            // Installed before the waiter becomes visible to other threads: once it is, it may complete
            // and the coroutine may move on to its next operation on the same slot.
            if (slot.is_connected()) slot.template emplace<CancelWaiter>(std::weak_ptr<Waiter>(w));
            w->start();
        },
        boost::asio::use_awaitable, std::forward<A>(args)...);
}

}  // namespace velmora::core::async_detail
