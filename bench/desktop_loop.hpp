#pragma once
// The desktop benches' main loop: run it for a while or until a condition holds, and await a window request
// on the runtime while it runs, as the program's commands do.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async_runtime.hpp"
#include "core/error.hpp"

namespace velmora::bench {

inline void pump_for(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

inline bool pump_until(const std::function<bool()>& c, std::chrono::seconds guard = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < until && !c())
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return c();
}

inline bool awaited(core::Runtime& rt, boost::asio::awaitable<core::Result<void>> request) {
    auto answer =
        boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(request), boost::asio::use_future);
    if (!pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) return false;
    return answer.get().has_value();
}

}  // namespace velmora::bench
