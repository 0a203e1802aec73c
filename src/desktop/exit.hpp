#pragma once
// The program's life and its exit: the stage it is in, the exit's bounds and its last resort.
#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/desktop.hpp"
#include "app/startup.hpp"
#include "core/async_runtime.hpp"
#include "desktop/owned.hpp"

namespace velmora::desktop {

// The exit's bounds, counted from the request. Past the first the main loop ends without waiting longer for
// the sessions; past the second the process ends at once, whatever a thread is stuck in.
constexpr auto kExitWait = std::chrono::seconds(20);
constexpr auto kExitDeadline = std::chrono::seconds(45);

// Armed once by the first exit request; a normal exit ends the process long before it fires. True for the
// request that armed it.
bool arm_exit_deadline(int status);

class ExitSequence : public Owned<ExitSequence> {
public:
    // The program's life: set-up, then the event loop serving the windows, then an exit that was asked for (the
    // sessions ending), then the end. A failed set-up goes straight to the end, with its own status.
    enum class Stage { Starting, Running, Ending, Ended };

    // What the exit does to the rest of the program.
    struct Steps {
        // The desktop the tray's Quit goes through.
        std::function<std::shared_ptr<app::Desktop>()> desktop;
        // The window geometry that waits to be saved is saved now.
        std::function<void()> save_geometry;
        // The main loop ends after this turn.
        std::function<void()> end_loop;
    };

    ExitSequence(Owner owner, core::Runtime& rt, const std::optional<app::Services>& services, Steps steps)
        : Owned(std::move(owner)), rt_(rt), services_(services), steps_(std::move(steps)) {}

    Stage stage() const { return stage_; }
    int status() const { return status_; }
    // Set-up is done: the loop serves the windows.
    void started() { stage_ = Stage::Running; }
    // A set-up that failed: the end, with `status`.
    void start_failed(int status);

    // The exit with `code`, from any thread: the sessions end on the runtime while the main loop goes on serving
    // the windows (a worker waiting on a window must not hold the exit up); the loop ends once they have, or at
    // the exit's first bound.
    void request(int code);
    // The tray's Quit, whoever asks for it: the daemon stopped, then the exit with code 0.
    void quit();
    // SIGTERM and SIGINT take the tray's Quit, once, unless an exit is already under way.
    void watch_signals();
    void unwatch_signals();
    // The end without an exit request (the destructor, GApplication's own shutdown): the same steps, the
    // sessions waited for here.
    void run_exit_path();

private:
    void begin(int code);
    static boost::asio::awaitable<void> end_sessions_then_finish(std::shared_ptr<ExitSequence> self);
    void finish();
    // The one way to the end, whichever path comes: false when the program has ended already.
    bool end();
    void on_signal();

    core::Runtime& rt_;
    const std::optional<app::Services>& services_;
    Steps steps_;
    Stage stage_ = Stage::Starting;
    int status_ = 0;
    guint wait_source_ = 0;
    std::vector<guint> signal_sources_;
};

}  // namespace velmora::desktop
