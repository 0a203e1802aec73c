// The commands whose work is the cloud client's: a project's folders on this device, the device's workspaces,
// a project's memory entries and the notification preference.
#include "commands/session_commands.hpp"

namespace velmora::commands {

namespace asio = boost::asio;

namespace {

// Copies the id out and drops the read guard on return, so the settings are not locked while the
// callers wait for the cloud. Taking the config by value keeps the shared object alive across the
// suspension.
asio::awaitable<std::string> device_key(cloud::SharedConfig config) {
    auto cfg = co_await config->read();
    co_return cfg->daemon_id;
}

}  // namespace

// The api reference is used after a suspension, so the client must outlive the awaited call. The
// folder is filed under both the project and this device's key.
asio::awaitable<core::Result<void>> terminal_bind_local_path(cloud::ApiClient& api, cloud::SharedConfig config,
                                                             BindLocalPathArgs args) {
    std::string key = co_await device_key(std::move(config));
    cloud::UpsertLocalPathRequest req;
    req.root_path = std::move(args.root_path);
    req.repos = std::move(args.repos);
    co_return co_await api.upsert_local_path(std::move(args.project_id), std::move(key), std::move(req));
}

asio::awaitable<core::Result<std::vector<cloud::LocalWorkspaceProject>>> terminal_list_workspaces(
    cloud::ApiClient& api, cloud::SharedConfig config) {
    std::string key = co_await device_key(std::move(config));
    co_return co_await api.list_local_workspaces(std::move(key));
}

// Unwraps the answer: callers get the bare list, and a failed request returns before the items are
// touched.
asio::awaitable<core::Result<std::vector<cloud::MemoryEntryOption>>> list_project_memory(cloud::ApiClient& api,
                                                                                       std::string project_id) {
    VCO_TRY(auto answer, co_await api.list_project_memory(std::move(project_id)));
    co_return std::move(answer.items);
}

// The minutes go on unchanged; no range is checked here.
asio::awaitable<core::Result<void>> set_notification_preferences(cloud::ApiClient& api, int64_t tier2_minutes) {
    co_return co_await api.set_notification_preferences(tier2_minutes);
}

}  // namespace velmora::commands
