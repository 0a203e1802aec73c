#pragma once
// Running a command to its end with its output captured.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/process_child.hpp"
#include "core/process_command.hpp"

namespace velmora::core {

struct CaptureOptions {
    // Written to the child's stdin, which is then closed; without it stdin is /dev/null.
    std::optional<std::string> input;
    // Each of stdout and stderr keeps only its last max_bytes.
    std::size_t max_bytes = 1024 * 1024;
    // On expiry the whole process group is killed (SIGKILL) and what was captured is returned.
    std::optional<std::chrono::milliseconds> time_limit;
};

struct Captured {
    ExitStatus status;
    std::string out, err;
    bool timed_out = false;
    bool out_truncated = false, err_truncated = false;
};

// Runs the command to its end with stdout and stderr captured (the command's own stream settings are
// replaced). Once the child has exited, reading goes on for a short grace and then stops, so a
// grandchild that keeps a pipe open cannot hold the call. Fails only when the child cannot start.
boost::asio::awaitable<Result<Captured>> run_capture(boost::asio::any_io_executor ex, Command cmd,
                                                     CaptureOptions opts = {});

// The same for callers outside the runtime: runs its own io_context on the calling thread, which it
// blocks. Never call it from a runtime thread.
Result<Captured> run_capture_blocking(Command cmd, CaptureOptions opts = {});

}  // namespace velmora::core
