#pragma once
// The page commands that bring windows forward, over the desktop and the live settings. Each answers nothing or
// the window creation's error.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/desktop.hpp"
#include "cloud/api_client.hpp"
#include "shell/bridge.hpp"
#include "commands/dispatcher.hpp"

namespace velmora::app {

// The address the main window loads from the dashboard setting, else the server address; either may be blank.
std::optional<std::string> online_address(const std::string& frontend_url, const std::string& server_url);
// Logs which way it went and shows the main window, navigated to the resolved address when there is one.
boost::asio::awaitable<core::Result<void>> show_main_with_resolved_url(Desktop& desktop,
                                                                      std::optional<std::string> configured);

// Whether two addresses name the same page once normalized ("HTTPS://Host" and "https://host/" do).
bool same_address(std::string_view a, std::string_view b);

// What the main window's start page is told when the dashboard at `url` could not be loaded: topic "page",
// action "dashboard-failed", payload {url (without the markers show_main_with_resolved_url adds), reason}.
shell::BridgeEnvelope dashboard_failed_envelope(const std::string& url, const std::string& reason);

boost::asio::awaitable<core::Result<void>> show_online_window(Desktop& desktop, cloud::SharedConfig config);

// The window commands' port over the desktop and the live settings.
std::shared_ptr<commands::WindowPort> window_port(std::shared_ptr<Desktop> desktop, cloud::SharedConfig config);

}  // namespace velmora::app
