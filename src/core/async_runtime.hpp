#pragma once
// The runtime: one io_context run by a pool of threads, the way to start tasks on it, and the hop to the
// blocking pool.
//
// Tasks started with spawn_detached or block_on run on a strand of their own. A task is sequential, and
// the strand keeps it so even inside `a || b`: both branches run on the task's strand, so the branch
// that completes first is decided before the other can complete, and cancellation signals never race.
// Channel receives and sends rely on that to be loss-free under `||`. A coroutine spawned directly on
// the pool executor has no such guarantee.
#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/async_wait.hpp"

namespace velmora::core {

class Runtime {
public:
    // threads = 0: one per core, at least 2.
    explicit Runtime(unsigned threads = 0);
    // Shuts down; tasks still pending are destroyed with the io_context.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor();
    unsigned thread_count() const { return thread_count_; }
    // True on one of this runtime's worker threads.
    bool running_in_this_thread() const;

    // Stops the io_context and joins the workers; pending tasks are not resumed again. Idempotent.
    // Must not be called from a worker thread.
    void shutdown();
    bool stopped() const;

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    unsigned thread_count_ = 0;
    std::mutex mutex_;
    std::atomic<bool> stopped_{false};
};

namespace async_detail {

// A strand of `ex` for a new task; `ex` itself if it already is a strand.
boost::asio::any_io_executor task_executor(const boost::asio::any_io_executor& ex);

template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task, std::promise<T> promise) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise.set_value();
        } else {
            promise.set_value(co_await std::move(task));
        }
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
}

void check_block_on(const Runtime& rt);

}  // namespace async_detail

// Runs `task` on the runtime and waits for it; for a thread that is not a runtime worker (the main
// thread, tests). The task's exception is rethrown here.
template <class T>
T block_on(Runtime& rt, boost::asio::awaitable<T> task) {
    async_detail::check_block_on(rt);
    std::promise<T> promise;
    auto result = promise.get_future();
    boost::asio::co_spawn(async_detail::task_executor(rt.executor()),
                          async_detail::fulfil(std::move(task), std::move(promise)), boost::asio::detached);
    // A runtime shut down while the task waits destroys it: the promise breaks and get() throws.
    return result.get();
}

// Starts a task that nobody awaits. Whatever it throws is logged ("task {name} failed: {what}") and
// goes no further.
void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                    std::string_view name);

namespace async_detail {

// The process-wide pool for blocking work, created on first use.
boost::asio::thread_pool::executor_type blocking_executor();

// Keeps the waiting coroutine's context from finishing its destruction while the job runs.
class BlockingTicket {
public:
    explicit BlockingTicket(WaitRegistry& r) : registry_(&r) { r.begin_blocking(); }
    BlockingTicket(BlockingTicket&& o) noexcept : registry_(std::exchange(o.registry_, nullptr)) {}
    BlockingTicket& operator=(BlockingTicket&&) = delete;
    ~BlockingTicket() {
        if (registry_) registry_->end_blocking();
    }

private:
    WaitRegistry* registry_;
};

template <class R>
struct BlockingSignature {
    using type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct BlockingSignature<void> {
    using type = void(std::exception_ptr);
};

// Members are destroyed bottom-up: the ticket goes last, after the result has been posted and the
// work count released.
template <class R, class F, class Handler, class Work>
struct BlockingJob {
    BlockingTicket ticket;
    Work work;
    Handler handler;
    F fn;

    void operator()() {
        std::exception_ptr error;
        if constexpr (std::is_void_v<R>) {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
            boost::asio::post(work, [h = std::move(handler), error]() mutable { std::move(h)(error); });
        } else {
            std::optional<R> result;
            try {
                result.emplace(fn());
            } catch (...) {
                error = std::current_exception();
            }
            boost::asio::post(work, [h = std::move(handler), error, r = std::move(result)]() mutable {
                std::move(h)(error, std::move(r));
            });
        }
    }
};

template <class R, class F>
auto start_blocking(F f, boost::asio::thread_pool::executor_type pool = blocking_executor()) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       typename BlockingSignature<R>::type>(
        [pool](auto handler, F fn) {
            auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
            BlockingTicket ticket(registry_for(work));
            using Job = BlockingJob<R, F, std::decay_t<decltype(handler)>, decltype(work)>;
            boost::asio::post(pool,
                              Job{std::move(ticket), std::move(work), std::move(handler), std::move(fn)});
        },
        boost::asio::use_awaitable, std::move(f));
}

}  // namespace async_detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result; what `fn`
// throws is rethrown to the caller. `fn` must not wait for the runtime itself.
template <class F>
auto run_blocking(F fn) -> boost::asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> {
    using R = std::decay_t<std::invoke_result_t<F&>>;
    if constexpr (std::is_void_v<R>) {
        co_await async_detail::start_blocking<R>(std::move(fn));
    } else {
        std::optional<R> result = co_await async_detail::start_blocking<R>(std::move(fn));
        co_return std::move(*result);
    }
}

// The same on a pool of the caller's own, for work whose latency must not depend on what else
// waits in the shared pool.
template <class F>
auto run_blocking_on(boost::asio::thread_pool::executor_type pool, F fn)
    -> boost::asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> {
    using R = std::decay_t<std::invoke_result_t<F&>>;
    if constexpr (std::is_void_v<R>) {
        co_await async_detail::start_blocking<R>(std::move(fn), pool);
    } else {
        std::optional<R> result = co_await async_detail::start_blocking<R>(std::move(fn), pool);
        co_return std::move(*result);
    }
}

}  // namespace velmora::core
