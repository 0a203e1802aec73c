/*
 * Parks coroutines that wait on locks or channels, wakes them, and runs the worker threads they
 * resume on. A waiter sits in its owner's WaitQueue and, if it has one, in its context's
 * WaitRegistry; a grant or a cancel moves it from queued to scheduled and posts its run, while the
 * registry's shutdown abandons those still queued. Owner mutexes guard phases and queues, and the
 * registry's own mutex is taken after them, never before. Runtime drives one io_context with its
 * threads, and spawn_detached starts tasks on it behind a strand.
 */
#include "core/async.hpp"
#include "core/threads.hpp"


#include <algorithm>
#include <exception>
#include <string>

#include <boost/asio/strand.hpp>
#include <spdlog/spdlog.h>

namespace velmora::core {

namespace async_detail {

// Posting happens in the destructor so that it comes after unlocking: callers declare their
// Wakeups before the lock guard, and locals are destroyed in reverse order. Swapping those two
// declarations would post while the owner's mutex is held.
Wakeups::~Wakeups() {
    for (auto& w : waiters_) w->post_run();
}

// A queued waiter leaves the queue and is woken with aborted_ set. A scheduled one already has its
// run on the way, possibly with an item or place promised to it, so it gets a flag for run() to
// act on. In a finished one nothing changes.
void Waiter::cancel() {
    Wakeups wake;
    // The queue's reference may be the last one, and remove() drops it; this one keeps the waiter
    // alive to the end of the call.
    WaiterPtr self = shared_from_this();
    std::lock_guard lock(owner_->mutex);
    if (phase_ == Phase::queued) {
        queue_->remove(*this);
        aborted_ = true;
        phase_ = Phase::scheduled;
        wake.add(self);
        // Taking a waiter out may let those behind it go ahead, so the owner gets the chance to
        // add them to the same wake.
        owner_->on_waiter_removed(wake);
    } else if (phase_ == Phase::scheduled) {
        cancel_requested_ = true;
    }
}

// Ends a wait without resuming it, for a context that is going away. Unlike cancel it posts no run
// for this waiter; a waiter already scheduled is left to its posted run.
void Waiter::abandon() {
    Wakeups wake;
    WaiterPtr self = shared_from_this();
    bool drop = false;
    {
        std::lock_guard lock(owner_->mutex);
        // The registry has already let go of this waiter and is about to disappear.
        registry_ = nullptr;
        if (phase_ == Phase::queued) {
            queue_->remove(*this);
            phase_ = Phase::finished;
            owner_->on_waiter_removed(wake);
            drop = true;
        }
    }
    // Dropping the handler can destroy a coroutine frame whose destructors take this same owner's
    // mutex, so it waits until the lock is released.
    if (drop) drop_handler();
}

// The caller holds the owner's mutex. The stored list position lets remove() take a waiter from
// the middle without a search, and it stays valid while other waiters come and go.
void WaitQueue::push(WaiterPtr w) {
    Waiter& ref = *w;
    list_.push_back(std::move(w));
    ref.queue_ = this;
    ref.queue_pos_ = std::prev(list_.end());
    ref.phase_ = Waiter::Phase::queued;
    if (ref.registry_) ref.registry_->add(list_.back());
}

void WaitQueue::unregister(Waiter& w) {
    w.queue_ = nullptr;
    if (w.registry_) w.registry_->remove(w);
}

// Needs a non-empty queue; callers test empty() first. The reference moves from the list to the
// wake, so the waiter lives until its run is posted.
void WaitQueue::pop_to(Wakeups& wake) {
    WaiterPtr w = std::move(list_.front());
    list_.pop_front();
    unregister(*w);
    w->phase_ = Waiter::Phase::scheduled;
    wake.add(std::move(w));
}

WaiterPtr WaitQueue::remove(Waiter& w) {
    WaiterPtr ref = std::move(*w.queue_pos_);
    list_.erase(w.queue_pos_);
    unregister(w);
    return ref;
}

// The key by which Asio finds this registry among the services of an execution context.
boost::asio::execution_context::id WaitRegistry::id;

void WaitRegistry::add(const WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    waiters_.push_back(w);
    w->registry_pos_ = std::prev(waiters_.end());
    w->registered_ = true;
}

void WaitRegistry::remove(Waiter& w) {
    std::lock_guard lock(mutex_);
    // shutdown() may have taken this waiter off the list already while another thread was popping
    // it from its queue; registry_pos_ is then no longer valid and must not be erased.
    if (!w.registered_) return;
    w.registered_ = false;
    // The caller still holds a reference, so this never destroys the waiter under the lock.
    waiters_.erase(w.registry_pos_);
}

void WaitRegistry::begin_blocking() {
    std::lock_guard lock(mutex_);
    ++blocking_;
}

void WaitRegistry::end_blocking() {
    std::lock_guard lock(mutex_);
    // Notified under the lock: shutdown() may return, and the registry go, as soon as it is released.
    if (--blocking_ == 0) idle_.notify_all();
}

void WaitRegistry::shutdown() {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!waiters_.empty()) {
            WaiterPtr w = std::move(waiters_.front());
            waiters_.pop_front();
            w->registered_ = false;
            // abandon() locks the owner's mutex, and push() takes the registry's mutex while
            // holding the owner's. Keeping this lock across the call would reverse that order and
            // could deadlock.
            lock.unlock();
            // Destroying a coroutine frame may release other waiters; no lock is held meanwhile.
            w->abandon();
            w.reset();
            lock.lock();
        }
        // Blocking jobs post into this context when they finish; their coroutines may refer to
        // frames that must outlive the job.
        idle_.wait(lock, [this] { return blocking_ == 0; });
        // The wait releases the lock, so a finishing job may have let new waiters register
        // meanwhile; the loop goes round again until there are neither waiters nor jobs.
        if (waiters_.empty()) return;
    }
}

// A task's handlers must not run on two workers at once, so a plain executor is wrapped in a
// strand. Two tasks spawned on Runtime::executor() get a strand each and can run in parallel; two
// given the same strand share it and take turns.
boost::asio::any_io_executor task_executor(const boost::asio::any_io_executor& ex) {
    using boost::asio::strand;
    if (ex.target<strand<boost::asio::any_io_executor>>() ||
        ex.target<strand<boost::asio::io_context::executor_type>>())
        return ex;
    return boost::asio::make_strand(ex);
}

// Waiting on a worker would hold up the thread that may have to run the awaited task: with one
// thread it would never end. After shutdown no worker is left to finish the task, so that throws
// too.
void check_block_on(const Runtime& rt) {
    if (rt.running_in_this_thread()) throw std::logic_error("block_on called on a runtime thread");
    if (rt.stopped()) throw std::runtime_error("block_on called after the runtime was shut down");
}

boost::asio::thread_pool::executor_type blocking_executor() { return threads::blocking(); }

namespace {

// The last stop for a detached task's exception, since nobody awaits its result. The name is taken
// by value because the frame outlives the spawning call.
boost::asio::awaitable<void> guarded(boost::asio::awaitable<void> task, std::string name) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        spdlog::error("task {} failed: {}", name, e.what());
    } catch (...) {
        spdlog::error("task {} failed: {}", name, "unknown exception");
    }
}

}  // namespace

}  // namespace async_detail


Runtime::Runtime(unsigned threads) {
    if (threads == 0) threads = threads::runtime_threads();
    thread_count_ = threads;
    // Must come before the threads start: without outstanding work run() returns at once and the
    // workers would end.
    work_.emplace(io_.get_executor());
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            // A handler that throws must not end the worker; tasks catch their own errors.
            for (;;) {
                try {
                    io_.run();
                    // Reached when run() returns normally, after a stop. After an exception the
                    // loop enters run() again, which Asio allows without a restart.
                    return;
                } catch (const std::exception& e) {
                    spdlog::error("runtime: handler failed: {}", e.what());
                } catch (...) {
                    spdlog::error("runtime: handler failed: unknown exception");
                }
            }
        });
    }
}

Runtime::~Runtime() { shutdown(); }

boost::asio::any_io_executor Runtime::executor() { return io_.get_executor(); }

bool Runtime::running_in_this_thread() const {
    return const_cast<boost::asio::io_context&>(io_).get_executor().running_in_this_thread();
}

// The mutex is held through the joins, so a second caller waits until the workers are gone and
// then returns at stopped_.
void Runtime::shutdown() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // A worker that went on from here would join itself.
    if (running_in_this_thread()) throw std::logic_error("Runtime::shutdown called on a runtime thread");
    stopped_ = true;
    work_.reset();
    // Makes run() return without draining the queue; handlers still waiting are not run. Resetting
    // the work guard alone would let them all finish first.
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

bool Runtime::stopped() const { return stopped_.load(); }

void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                    std::string_view name) {
    // The view is copied into a string here, as the caller's text may be gone before the task
    // fails and is logged.
    boost::asio::co_spawn(async_detail::task_executor(ex),
                          async_detail::guarded(std::move(task), std::string(name)), boost::asio::detached);
}

}  // namespace velmora::core
