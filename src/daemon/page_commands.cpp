/*
 * Answers the pages' commands by reading the shared config and sign-in state, calling the cloud
 * client and shaping the results into JSON. The coroutines take their CommandState by value, so
 * its shared pointers and callbacks stay alive across each suspension. Errors from the cloud
 * client pass through shown() before they go back. Checks made here, such as a missing device id
 * or a malformed UUID, end the command before a request is sent.
 */
#include "daemon/page_commands.hpp"

#include "core/ids.hpp"

namespace velmora::daemon::page_commands {

namespace asio = boost::asio;
namespace json = core::json;
using nlohmann::ordered_json;

namespace {

// A failure as the pages see it: the outermost line alone.
core::Error shown(const core::Error& e) { return core::Error(e.outermost()); }

// A missing key and an explicit null both give an empty optional; a present value that T's reader
// rejects is an error, not an empty optional.
template <class T>
core::Result<std::optional<T>> optional_key(const json::Value& v, std::string_view key) {
    const json::Value* slot = v.find(key);
    if (!slot || slot->is_null()) return std::optional<T>();
    VTRY(T x, json::read<T>(*slot));
    return std::optional<T>(std::move(x));
}

// Holds s by reference across the await, so the caller's state must outlive it;
// get_desktop_bootstrap awaits it at once from its own copy.
asio::awaitable<std::vector<discovery::DetectedRuntime>> scan_of(const CommandState& s) {
    if (s.scan) co_return co_await s.scan();
    co_return co_await discovery::scan_runtimes();
}

// Gives back a copy of the configured id. It may be empty, and callers must check that before
// using it as a key.
asio::awaitable<std::string> device_key(const CommandState& s) {
    auto c = co_await s.config->read();
    co_return c->daemon_id;
}

}  // namespace

// Only project_id is required: {"project_id":"p1"} gives an empty root_path and no repos. Keys not
// looked up here are ignored.
core::Result<BindLocalPathArgs> read_bind_local_path_args(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct BindLocalPathArgs", {}));
    BindLocalPathArgs a;
    const json::Value* id = v.find("project_id");
    if (!id) return core::failf("missing field `project_id`");
    VTRY(a.project_id, json::read<std::string>(*id));
    VTRY(a.root_path, optional_key<std::string>(v, "root_path"));
    // Unlike root_path, a null here is not taken as absent: it goes to the vector's reader.
    if (const json::Value* repos = v.find("repos")) {
        VTRY(a.repos, json::read<std::vector<cloud::WorkspaceRepo>>(*repos));
    }
    return a;
}

ordered_json supervisor_preferences_from_config(const shell::AppConfig& c) {
    ordered_json o;
    o["auto_launch_on_boot"] = c.auto_launch_on_boot;
    o["auto_launch_on_boot_supported"] = true;
    o["auto_start_daemon"] = c.auto_start_daemon;
    // Starts as an object so that a config without limits yields {} and not null.
    ordered_json limits = ordered_json::object();
    for (const auto& [kind, limit] : c.runtime_consumption_limits) limits[kind] = shell::to_json(limit);
    o["runtime_consumption_limits"] = std::move(limits);
    o["proxy_mode"] = std::string(shell::proxy_mode_name(c.proxy_mode));
    // The key is present even without a proxy, with null as its value.
    o["proxy_url"] = c.proxy_url ? ordered_json(*c.proxy_url) : ordered_json();
    return o;
}

asio::awaitable<core::Result<void>> set_notification_preferences(CommandState s, int64_t tier2_minutes) {
    auto r = co_await s.api->set_notification_preferences(tier2_minutes);
    if (!r) co_return std::unexpected(shown(r.error()));
    co_return core::Result<void>{};
}

asio::awaitable<ordered_json> get_desktop_bootstrap(CommandState s) {
    std::string server_url;
    {
        auto c = co_await s.config->read();
        server_url = c->server_url;
    }
    bool authenticated = false;
    std::optional<std::string> workspace;
    {
        auto a = co_await s.auth->read();
        authenticated = a->is_authenticated();
        workspace = a->workspace_id;
    }
    // Stays null when nobody is signed in, in which case no request is made.
    ordered_json user;
    if (authenticated) {
        // Any failure leaves the user unknown; the bootstrap goes on.
        std::string path = "/api/me";
        auto me = co_await s.api->get_json<cloud::CurrentUser>(std::move(path), true);
        if (me) user = cloud::to_json(*me);
    }
    ordered_json auth;
    auth["authenticated"] = authenticated;
    auth["server_url"] = server_url;
    auth["workspace_id"] = workspace ? ordered_json(*workspace) : ordered_json();
    auth["user"] = std::move(user);

    ordered_json daemon_dto;
    if (s.daemon_status)
        daemon_dto = co_await s.daemon_status();
    else
        daemon_dto = status_dto(false, DaemonStatus{});
    ordered_json preferences;
    {
        // Read afresh after the awaits above, so the preferences may be newer than server_url if
        // the config changed meanwhile.
        auto c = co_await s.config->read();
        preferences = supervisor_preferences_from_config(*c);
    }
    auto rows = co_await scan_of(s);
    // An empty scan is sent as [], not null.
    ordered_json scanned = ordered_json::array();
    for (const auto& r : rows) scanned.push_back(discovery::to_json(r));

    ordered_json out;
    out["auth"] = std::move(auth);
    out["daemon"] = std::move(daemon_dto);
    out["scanned_runtimes"] = std::move(scanned);
    out["preferences"] = std::move(preferences);
    co_return out;
}

// The device's own id selects the workspaces, so without one there is nothing to ask for.
asio::awaitable<core::Result<ordered_json>> terminal_list_workspaces(CommandState s) {
    std::string key = co_await device_key(s);
    if (key.empty()) co_return core::failf("no daemon_id configured for this device");
    auto list = co_await s.api->list_local_workspaces(std::move(key));
    if (!list) co_return std::unexpected(shown(list.error()));
    ordered_json out = ordered_json::array();
    for (const auto& p : *list) out.push_back(cloud::to_json(p));
    co_return out;
}

asio::awaitable<core::Result<ordered_json>> list_project_memory(CommandState s, std::string project_id) {
    auto list = co_await s.api->list_project_memory(std::move(project_id));
    if (!list) co_return std::unexpected(shown(list.error()));
    ordered_json out = ordered_json::array();
    for (const auto& m : list->items) out.push_back(cloud::to_json(m));
    co_return out;
}

asio::awaitable<core::Result<void>> forget_runtime(CommandState s, std::string runtime_id) {
    // The check comes first because the id is moved into the request afterwards.
    if (!core::parse_uuid(runtime_id)) co_return core::failf("runtime_id must be a UUID");
    auto r = co_await s.api->forget_runtime(std::move(runtime_id));
    if (!r) co_return std::unexpected(shown(r.error()));
    co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> terminal_bind_local_path(CommandState s, BindLocalPathArgs args) {
    std::string key = co_await device_key(s);
    if (key.empty()) co_return core::failf("no daemon_id configured for this device");
    // An absent root_path is forwarded as an empty optional, and absent repos as an empty list.
    // Each member of args is moved out once, so args must not be read after the call.
    cloud::UpsertLocalPathRequest req{std::move(args.root_path), std::move(args.repos)};
    auto r = co_await s.api->upsert_local_path(std::move(args.project_id), std::move(key), std::move(req));
    if (!r) co_return std::unexpected(shown(r.error()));
    co_return core::Result<void>{};
}

}  // namespace velmora::daemon::page_commands
