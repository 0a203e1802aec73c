#pragma once
// The bodies of the page commands whose work is mostly a call of the cloud service: the supervisor page's
// bootstrap, the notification delay, the workbench's workspaces, local paths and project
// memory, and forgetting a runtime. A failure is its outermost line only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/api_client.hpp"
#include "core/json.hpp"
#include "daemon/daemon.hpp"

namespace velmora::daemon::page_commands {

// What the bodies draw on.
struct CommandState {
    cloud::SharedConfig config;
    shell::SharedAuthSession auth;
    std::shared_ptr<cloud::ApiClient> api;
    // The daemon's status_dto; empty: a daemon that never started.
    std::function<boost::asio::awaitable<nlohmann::ordered_json>()> daemon_status;
    // empty: discovery::scan_runtimes
    std::function<boost::asio::awaitable<std::vector<discovery::DetectedRuntime>>()> scan;
};

struct BindLocalPathArgs {
    std::string project_id;
    std::optional<std::string> root_path;
    std::vector<cloud::WorkspaceRepo> repos;
};
core::Result<BindLocalPathArgs> read_bind_local_path_args(const core::json::Value& v);

// {auto_launch_on_boot, auto_launch_on_boot_supported (true), auto_start_daemon, runtime_consumption_limits,
// proxy_mode, proxy_url}
nlohmann::ordered_json supervisor_preferences_from_config(const shell::AppConfig& config);

boost::asio::awaitable<core::Result<void>> set_notification_preferences(CommandState state, int64_t tier2_minutes);
// {auth, daemon, scanned_runtimes, preferences}; never fails.
boost::asio::awaitable<nlohmann::ordered_json> get_desktop_bootstrap(CommandState state);
boost::asio::awaitable<core::Result<nlohmann::ordered_json>> terminal_list_workspaces(CommandState state);
boost::asio::awaitable<core::Result<nlohmann::ordered_json>> list_project_memory(CommandState state,
                                                                               std::string project_id);
boost::asio::awaitable<core::Result<void>> forget_runtime(CommandState state, std::string runtime_id);
boost::asio::awaitable<core::Result<void>> terminal_bind_local_path(CommandState state, BindLocalPathArgs args);

}  // namespace velmora::daemon::page_commands
