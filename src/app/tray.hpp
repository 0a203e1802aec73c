#pragma once
// The tray menu: its items, and what choosing one does. The desktop builds the menu from the table and calls
// the handler on the main thread; the handler never blocks (the daemon's operations run as tasks).
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/desktop.hpp"
#include "app/startup.hpp"

namespace velmora::app {

struct TrayItem {
    std::string_view id;  // empty: a separator
    std::string_view label;
};

inline constexpr std::array<TrayItem, 8> kTrayItems = {{
    {"show", "Show Window"},
    {"open_terminal", "Open Terminal"},
    {"", ""},
    {"start", "Start Daemon"},
    {"stop", "Stop Daemon"},
    {"settings", "Settings..."},
    {"", ""},
    {"quit", "Quit"},
}};

// Whether the main window at this address shows a dashboard: any page but the embedded ones.
bool on_dashboard(const std::optional<std::string>& address);

// One chosen item, as a task on `ex`; an unknown id does nothing. "Settings..." shows the dashboard's settings
// when the main window is on a dashboard, else the supervisor window.
void on_tray_item(std::string_view id, const std::shared_ptr<Desktop>& desktop, const Services& services,
                  const boost::asio::any_io_executor& ex);

// The tray's "Quit", also taken when the process is asked to end (SIGTERM, SIGINT): the daemon is stopped,
// then the exit with code 0 is requested, which runs the exit path.
void quit(const std::shared_ptr<Desktop>& desktop, const Services& services, const boost::asio::any_io_executor& ex);

}  // namespace velmora::app
