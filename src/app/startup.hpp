#pragma once
// Start-up and wiring: every long-lived service is created here once, in a fixed order, and handed to
// whoever needs it. The desktop side of set-up (start at login, tray, main window) is an interface, so the
// order and the failure table run without a display.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop.hpp"
#include "app/page_bridge.hpp"
#include "app/services.hpp"
#include "cloud/api_client.hpp"
#include "commands/dispatcher.hpp"
#include "core/async_runtime.hpp"
#include "core/error.hpp"
#include "hooks/claude_hooks.hpp"
#include "shell/session.hpp"

namespace velmora::runtime {
class RuntimeManager;
}
namespace velmora::workbench {
class PtyManager;
class FolderPicker;
}  // namespace velmora::workbench
namespace velmora::policy {
class WorkbenchRegistry;
}
namespace velmora::memory {
class MemoryService;
}
namespace velmora::tasks {
class TaskRunner;
}
namespace velmora::daemon {
class TaskLauncher;
struct DaemonOptions;
}  // namespace velmora::daemon

namespace velmora::app {

// Points the services at the desktop: the application handle, the window commands (over the settings placed
// before), the toast and the daemon's notices.
void wire_desktop(Services& services, std::shared_ptr<Desktop> desktop);

// The desktop half of set-up.
class StartupPort {
public:
    virtual ~StartupPort() = default;
    virtual std::shared_ptr<Desktop> desktop() = 0;
    // Fails, and set-up with it, when the start-at-login entry has no place (an XDG autostart file here).
    // Writes nothing: `set_autostart` writes or removes the entry.
    virtual core::Result<void> check_autostart_location() = 0;
    // The tray icon and its menu, serving the daemon control and the exit.
    virtual core::Result<void> build_tray(const Services& services) = 0;
    // Deep links of the scheme, from a second launch or the URL handler, reach `services` from now on.
    virtual void listen_deep_links(const Services& services) = 0;
    virtual core::Result<void> show_main() = 0;
    // The platform's folder dialog for the workbench; null without a display.
    virtual std::shared_ptr<workbench::FolderPicker> folder_picker() = 0;
    // Turns the start-at-login entry on or off.
    virtual core::Result<void> set_autostart(bool enabled);
};

// Where the daemon and the cloud task runner join: called once the services exist, before the tray is built
// (the tray's daemon items use `services.daemon`).
struct StartupHooks {
    // Empty: the in-process daemon, without a task runner.
    std::function<void(Services&)> wire_daemon;
};

// Creates the in-process daemon over the services (notices become desktop notifications) and points the
// daemon control at it. With a null launcher the daemon claims no tasks.
void wire_in_process_daemon(Services& services, std::shared_ptr<daemon::TaskLauncher> launcher);
// The same with the daemon's options (its periods, its scan).
void wire_in_process_daemon(Services& services, std::shared_ptr<daemon::TaskLauncher> launcher,
                            const daemon::DaemonOptions& options);
// The launcher start-up gives the daemon: claimed tasks run through `runner`, an adopted task reports through
// a task bridge of its own.
std::shared_ptr<daemon::TaskLauncher> runner_launcher(boost::asio::any_io_executor ex,
                                                      std::shared_ptr<tasks::TaskRunner> runner);

// The invoker the pages' commands go through once set-up has built the services: the three commands
// marked synchronous answer on the calling (main) thread, every other one in a task of its own on `ex`.
Invoker command_invoker(const Services& services, boost::asio::any_io_executor ex);

// Ends what a closed window's page started, in a task on `ex`: each terminal killed as a tab's "x" kills it,
// each tab window unregistered.
TerminalsEnder terminals_ender(const Services& services, boost::asio::any_io_executor ex);

// Says once, in the log and as a notice, which configured page addresses are plain http:// on this machine or a
// private network: their pages get the commands, and anyone who can serve that port there can serve them.
void tell_plain_local_addresses(Desktop& desktop, const std::vector<std::string>& addresses);

// The set-up steps in order. An error is fatal to start-up; its text is "Failed to setup app: {error}".
core::Result<Services> set_up(core::Runtime& rt, StartupPort& port, const StartupHooks& hooks = {});

// The exit request: the live sessions are cancelled and given their pause, then the hook gate stops (its
// socket file goes); blocks the calling thread.
void on_exit_requested(core::Runtime& rt, const Services& services);
// The same as a task, for a caller that must not block.
boost::asio::awaitable<void> end_sessions(const Services& services);

}  // namespace velmora::app
