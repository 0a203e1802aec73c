/*
 * Suspends coroutines on steady timers, alone or raced against other work. A race runs both sides
 * in a parallel group, which cancels the loser and resumes once both have ended, so the outcome is
 * read from flags and error codes. Interval keeps its timer and next deadline between calls.
 */
#include "core/async_time.hpp"

#include <stdexcept>

#include <boost/system/system_error.hpp>

namespace velmora::core {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> sleep_for(Duration d, const CancellationToken& token) {
    if (token.is_cancelled()) co_return false;
    // Copied: the caller's token may be a temporary.
    CancellationToken t = token;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    auto [order, timer_ec, wait_error] =
        co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                         asio::co_spawn(ex, t.cancelled(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)wait_error;
    // Checked before the timer's result, so a cancellation that coincides with expiry still yields
    // false.
    if (t.is_cancelled()) co_return false;
    if (!timer_ec) co_return true;
    // Neither finished: the caller itself was cancelled.
    throw boost::system::system_error(timer_ec);
}

Interval::Interval(const asio::any_io_executor& ex, Duration period) : timer_(ex), period_(period) {
    if (period <= Duration::zero()) throw std::invalid_argument("interval period must be positive");
}

asio::awaitable<void> Interval::tick() {
    const auto now = std::chrono::steady_clock::now();
    // With a 10 s period and a tick due at 20 s, a call at 27 s returns at once and makes the next
    // due at 37 s.
    if (!next_ || now >= *next_) {
        next_ = now + period_;
        co_return;
    }
    timer_.expires_at(*next_);
    co_await timer_.async_wait(asio::use_awaitable);
    *next_ += period_;
}

asio::awaitable<bool> with_timeout(asio::awaitable<void> op, Duration limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto [order, error, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Tested first, so an operation that succeeds despite the time-out counts as completed.
    if (!error) co_return true;
    // Index 1 is the timer: it expired first, so whatever error the operation ended with is
    // dropped.
    if (order[0] == 1 && !timer_ec) co_return false;
    std::rethrow_exception(error);
}

}  // namespace velmora::core
