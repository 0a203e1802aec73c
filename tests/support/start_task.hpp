#pragma once
// Starts a task on the runtime as the program starts its own: on a strand of its own. Started straight on the
// runtime's executor, the branches of an awaitable `||` or `&&` inside it run on several threads at once, and
// asio's cancellation between them is not made for that (a handler already freed gets called).
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async_runtime.hpp"

namespace velmora::test_support {

template <class T>
std::future<T> start_task(core::Runtime& rt, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(task), boost::asio::use_future);
}

}  // namespace velmora::test_support
