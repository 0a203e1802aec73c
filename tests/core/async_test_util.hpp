#pragma once
// Helpers for the async tests.
#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"

namespace velmora::core::async_test {

using namespace std::chrono_literals;

// Only guards against hangs; nothing should come close.
inline constexpr std::chrono::seconds kHang{30};

// A strand whose queue can be waited out: the tasks spawned on it run, in order, up to their first
// suspension before settle() returns. That is how a test knows a task is queued on a primitive.
class Lane {
public:
    explicit Lane(Runtime& rt) : strand_(boost::asio::make_strand(rt.executor())) {}

    void spawn(boost::asio::awaitable<void> task) {
        boost::asio::co_spawn(strand_, std::move(task), boost::asio::detached);
    }

    void settle() {
        std::promise<void> done;
        auto f = done.get_future();
        boost::asio::post(strand_, [&done] { done.set_value(); });
        f.wait();
    }

    boost::asio::any_io_executor executor() const { return strand_; }

private:
    boost::asio::strand<boost::asio::any_io_executor> strand_;
};

inline boost::asio::awaitable<void> yield_now() {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds within = kHang) {
    return f.wait_for(within) == std::future_status::ready;
}

}  // namespace velmora::core::async_test
