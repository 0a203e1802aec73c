#pragma once
// The page commands that bring windows forward; the command table calls them with the desktop and the live
// settings. Each answers null or the window creation's error.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/desktop.hpp"
#include "cloud/api_client.hpp"

namespace velmora::app {

// The address the main window loads from the dashboard setting, else the server address; either may be blank.
std::optional<std::string> online_address(const std::string& frontend_url, const std::string& server_url);
// Logs which way it went and shows the main window, navigated to the resolved address when there is one.
core::Result<void> show_main_with_resolved_url(Desktop& desktop, const std::optional<std::string>& configured);

core::Result<void> focus_main_window(Desktop& desktop);
boost::asio::awaitable<core::Result<void>> show_online_window(Desktop& desktop, cloud::SharedConfig config);
core::Result<void> show_supervisor_window(Desktop& desktop);
core::Result<void> open_terminal_window(Desktop& desktop);

}  // namespace velmora::app
