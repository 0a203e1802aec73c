#pragma once
// The exit's bounds and its last resort.
#include <chrono>

namespace velmora::desktop {

// The exit's bounds, counted from the request. Past the first the main loop ends without waiting longer for
// the sessions; past the second the process ends at once, whatever a thread is stuck in.
constexpr auto kExitWait = std::chrono::seconds(20);
constexpr auto kExitDeadline = std::chrono::seconds(45);

// Armed once by the first exit request; a normal exit ends the process long before it fires. True for the
// request that armed it.
bool arm_exit_deadline(int status);

}  // namespace velmora::desktop
