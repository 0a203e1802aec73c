/*
 * Turns tray menu ids into detached tasks on the given executor, so the menu handler returns
 * without waiting. Window items talk to the desktop, daemon items run the control functions stored
 * in the services, and quitting stops the daemon before asking the desktop to exit. The settings
 * item first looks at the main window's address to choose between the supervisor window and the
 * dashboard's own settings route.
 */
#include "app/tray.hpp"

#include <spdlog/spdlog.h>

#include "core/async_runtime.hpp"
#include "app/permissions.hpp"
#include "core/log.hpp"
#include "shell/bridge.hpp"

namespace velmora::app {

namespace {

using DaemonOp = std::function<boost::asio::awaitable<void>()>;

// Holds its own copy of the operation while it runs; an unset one completes at once.
boost::asio::awaitable<void> run_daemon_op(DaemonOp op) {
    if (op) co_await op();
}

// The exit is requested only after the stop has completed, or directly when no stop is wired.
boost::asio::awaitable<void> exit_after_stop(DaemonOp stop, std::shared_ptr<Desktop> desktop) {
    if (stop) co_await stop();
    desktop->request_exit(0);
}

}  // namespace

// No address, an empty one, "about:blank" and an embedded page all give false; a page served from
// elsewhere over https gives true.
bool on_dashboard(const std::optional<std::string>& address) {
    if (!address || address->empty() || *address == "about:blank") return false;
    return !page_origin(*address).local;
}

void quit(const std::shared_ptr<Desktop>& desktop, const Services& services, const boost::asio::any_io_executor& ex) {
    core::spawn_detached(ex, exit_after_stop(services.daemon.stop, desktop), "tray_quit");
}

namespace {

// The window items, as a task: the windows answer from the main loop, which this handler runs on and must not
// wait for.
boost::asio::awaitable<void> window_item(std::string id, std::shared_ptr<Desktop> desktop) {
    if (id == "show") {
        (void)co_await desktop->show_main_with_url(std::nullopt);
    } else if (id == "open_terminal") {
        auto opened = co_await desktop->open_terminal();
        if (!opened)
            spdlog::error("failed to open terminal window from tray{}", core::kv("error", opened.error().outermost()));
    } else if (id == "settings") {
        // Before the dashboard is open (not signed in, no address yet) the settings are the supervisor window's.
        std::string main = "main";
        auto address = co_await desktop->window_address(std::move(main));
        if (!on_dashboard(address)) {
            auto shown = co_await desktop->show_supervisor();
            if (!shown)
                spdlog::error("failed to open the settings window from tray{}",
                              core::kv("error", shown.error().outermost()));
            co_return;
        }
        (void)co_await desktop->show_main_with_url(std::nullopt);
        (void)desktop->emit_all("tray://open-settings", "null");
        // Sent after the main window is shown; the supervisor branch has already returned, so it
        // sends no navigation.
        shell::bridge::emit_native(desktop.get(), "page", "navigate-settings", nlohmann::json{{"route", "/settings"}});
    }
}

}  // namespace

void on_tray_item(std::string_view id, const std::shared_ptr<Desktop>& desktop, const Services& services,
                  const boost::asio::any_io_executor& ex) {
    if (id == "show" || id == "open_terminal" || id == "settings") {
        // The id is copied into a string because the task can outlive the caller's view. An id
        // matching no branch is ignored.
        core::spawn_detached(ex, window_item(std::string(id), desktop), "tray_window");
    } else if (id == "start") {
        core::spawn_detached(ex, run_daemon_op(services.daemon.start), "tray_start_daemon");
    } else if (id == "stop") {
        core::spawn_detached(ex, run_daemon_op(services.daemon.stop), "tray_stop_daemon");
    } else if (id == "quit") {
        quit(desktop, services, ex);
    }
}

}  // namespace velmora::app
