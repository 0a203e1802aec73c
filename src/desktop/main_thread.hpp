#pragma once
// The main loop's thread: GTK and WebKit are used there alone, so work from a runtime thread is handed to it.
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace velmora::desktop {

// The calling thread is the main loop's from now on, and the main loop serves requests again.
void open_main_thread();
// The main loop will run no more: every hand-off it has not served yet, and every later one, fails "the program
// is ending", so that no coroutine waits for ever and the runtime can join its threads. Main thread.
void close_main_thread();

bool on_main_thread();

// Runs `fn` on the main loop; from another thread it is posted and not waited for.
void post_main(std::function<void()> fn);

// Runs `fn` on the main loop and resumes the awaiting coroutine on its own executor with the result; no thread
// waits meanwhile. On the main thread `fn` runs at once.
boost::asio::awaitable<core::Result<void>> call_main(std::function<core::Result<void>()> fn);

}  // namespace velmora::desktop
