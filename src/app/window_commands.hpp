#pragma once
// The page commands that bring windows forward; the command table calls them with the desktop and the live
// settings. Each answers null or the window creation's error.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/desktop.hpp"
#include "cloud/api_client.hpp"
#include "shell/bridge.hpp"

namespace velmora::app {

// The address the main window loads from the dashboard setting, else the server address; either may be blank.
std::optional<std::string> online_address(const std::string& frontend_url, const std::string& server_url);
// Logs which way it went and shows the main window, navigated to the resolved address when there is one.
core::Result<void> show_main_with_resolved_url(Desktop& desktop, const std::optional<std::string>& configured);

// Whether two addresses name the same page once normalized ("HTTPS://Host" and "https://host/" do).
bool same_address(std::string_view a, std::string_view b);

// What the main window's start page is told when the dashboard at `url` could not be loaded: topic "page",
// action "dashboard-failed", payload {url (without the markers show_main_with_resolved_url adds), reason}.
shell::BridgeEnvelope dashboard_failed_envelope(const std::string& url, const std::string& reason);

core::Result<void> focus_main_window(Desktop& desktop);
boost::asio::awaitable<core::Result<void>> show_online_window(Desktop& desktop, cloud::SharedConfig config);
core::Result<void> show_supervisor_window(Desktop& desktop);
core::Result<void> open_terminal_window(Desktop& desktop);

}  // namespace velmora::app
