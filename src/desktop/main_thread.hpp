#pragma once
// The main loop's thread: GTK and WebKit are used there alone, so work from a runtime thread is handed to it.
#include <functional>

#include "core/error.hpp"

namespace velmora::desktop {

// The calling thread is the main loop's from now on, and the main loop serves requests again.
void open_main_thread();
// The main loop will run no more: whatever a runtime thread still asks of it is refused at once, so that no worker
// waits for ever and the runtime can join its threads.
void close_main_thread();

bool on_main_thread();

// Runs `fn` on the main loop; from another thread it is posted and not waited for.
void post_main(std::function<void()> fn);

// Runs `fn` on the main loop and waits for its result, woken by the answer or by the main loop's end. The main
// thread never blocks on a caller (the exit does not wait on the runtime from the main loop); a request that the
// ending loop will not serve fails.
core::Result<void> call_main(std::function<core::Result<void>()> fn);

}  // namespace velmora::desktop
