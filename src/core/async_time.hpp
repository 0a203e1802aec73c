#pragma once
// Time: sleeping, periodic ticks, and time limits on other operations.
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async_sync.hpp"

namespace velmora::core {

using Duration = std::chrono::steady_clock::duration;

boost::asio::awaitable<void> sleep_for(Duration d);
// True when the whole time passed, false when `token` was cancelled first (at once if it already is).
boost::asio::awaitable<bool> sleep_for(Duration d, const CancellationToken& token);

// Ticks every `period`. The first tick completes at once. A tick asked for late (the loop body took
// longer than the period) completes at once and the schedule restarts from then: missed ticks are
// delayed, never delivered in a burst.
class Interval {
public:
    Interval(const boost::asio::any_io_executor& ex, Duration period);
    Interval(const Interval&) = delete;
    Interval& operator=(const Interval&) = delete;

    boost::asio::awaitable<void> tick();
    Duration period() const { return period_; }

private:
    boost::asio::steady_timer timer_;
    Duration period_;
    std::optional<std::chrono::steady_clock::time_point> next_;
};

namespace async_detail {

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
    co_return std::optional<T>(co_await std::move(op));
}

}  // namespace async_detail

// Runs `op` for at most `limit`: its result, or nullopt once the time is up (`op` is then cancelled
// through asio cancellation and waited for). A result `op` produced despite the cancellation is still
// returned rather than dropped, so `with_timeout(rx.recv(), d)` never loses an item.
template <class T>
    requires(!std::is_void_v<T>)
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op, Duration limit) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto [order, error, result, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, async_detail::as_optional(std::move(op)), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!error) co_return std::move(result);
    if (order[0] == 1 && !timer_ec) co_return std::nullopt;
    std::rethrow_exception(error);
}

// The same for an operation without a result: true when it completed, false on time-out.
boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op, Duration limit);

}  // namespace velmora::core
