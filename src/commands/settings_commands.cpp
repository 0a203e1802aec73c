// The settings the pages show and change: the server address, the supervisor preferences, the editors.
#include "commands/groups.hpp"
#include "commands/ide_launcher.hpp"
#include "commands/records.hpp"
#include "commands/settings_file.hpp"
#include "daemon/page_commands.hpp"

namespace velmora::commands {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

// Starts as an array, so a machine with no known editor gives [] and not null.
ordered_json installed_ides() {
    ordered_json out = ordered_json::array();
    for (const auto& i : ide_launcher::detect_installed_ides()) out.push_back(ide_launcher::to_json(i));
    return out;
}

}  // namespace

namespace handlers {

asio::awaitable<Answer> set_server_url(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    CMD_TRY(auto url, c.arg<std::string>("serverUrl"));
    // Checked before the write lock is taken, so a refused address changes neither the live
    // settings nor the file.
    CMD_TRY_VOID(shell::config::validate_server_url_tls(url));
    auto live = co_await c.ctx().config->write();
    live->server_url = url;
    // The write guard is still held here, which keeps other writers out until the file holds the
    // same settings as memory.
    CMD_TRY_VOID(co_await save_live_settings(c.ctx(), *live));
    co_return null_answer();
}

asio::awaitable<Answer> get_supervisor_preferences(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    auto live = co_await c.ctx().config->read();
    co_return daemon::page_commands::supervisor_preferences_from_config(*live);
}

asio::awaitable<Answer> update_supervisor_preferences(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    // Only the presence of the application handle matters; without it the command ends before the
    // argument is read.
    CMD_TRY(auto app, c.state("app", c.ctx().app));
    (void)app;
    CMD_TRY(auto update, c.arg<SupervisorPreferencesUpdate>("preferences"));
    ordered_json prefs;
    {
        // This scope ends the write lock before the HTTP client is rebuilt, so that step does not
        // run under it.
        auto live = co_await c.ctx().config->write();
        // The operating system is asked first: if it refuses, the command returns with no live
        // field changed and nothing saved.
        if (update.auto_launch_on_boot) {
            if (!c.ctx().set_os_autostart) co_return std::unexpected(state_not_managed("app", c.name()));
            if (auto r = c.ctx().set_os_autostart(*update.auto_launch_on_boot); !r)
                co_return std::unexpected(outer(r.error()));
            live->auto_launch_on_boot = *update.auto_launch_on_boot;
        }
        // Fields missing from the update keep their value: one with just proxy_mode leaves
        // proxy_url as it was.
        if (update.auto_start_daemon) live->auto_start_daemon = *update.auto_start_daemon;
        if (update.proxy_mode) live->proxy_mode = *update.proxy_mode;
        if (update.proxy_url) live->proxy_url = update.proxy_url;
        if (update.runtime_consumption_limits) live->runtime_consumption_limits = *update.runtime_consumption_limits;
        CMD_TRY_VOID(co_await save_live_settings(c.ctx(), *live));
        // Taken under the same lock as the save, so the answer shows what this call stored and not
        // a later change.
        prefs = daemon::page_commands::supervisor_preferences_from_config(*live);
    }
    // Runs when the update names a proxy field, even with an unchanged value. The settings are
    // already saved by now, so an error here is about the client alone.
    if (update.proxy_mode || update.proxy_url) {
        auto r = co_await c.ctx().api->rebuild_http_client();
        if (!r) co_return std::unexpected(fmt::format("rebuild_http_client: {}", outer(r.error())));
    }
    co_return prefs;
}

Answer ide_detect(const Call&) { return installed_ides(); }

asio::awaitable<Answer> ide_open(const Call& c) {
    CMD_TRY(auto id, c.arg<std::string>("ideId"));
    CMD_TRY(auto path, c.arg<std::string>("path"));
    CMD_TRY_VOID(ide_launcher::open_in_ide(id, path));
    co_return null_answer();
}

// Without an ideId the stored default is cleared, and get_default_ide falls back to detection.
asio::awaitable<Answer> set_default_ide(const Call& c) {
    CMD_TRY(auto id, c.optional_arg<std::string>("ideId"));
    // The live settings change with the file, so a later save of them keeps the new default.
    std::function<void(shell::AppConfig&)> change = [id](shell::AppConfig& cfg) { cfg.default_ide = id; };
    CMD_TRY_VOID(co_await change_settings_file(c.ctx(), std::move(change)));
    co_return null_answer();
}

// Reads the file, not the live settings, so it needs no application state. The stored id wins and
// is not compared with the detected editors; next comes the first one detected, then null.
asio::awaitable<Answer> get_default_ide(const Call&) {
    auto loaded = co_await shell::AppConfig::load_async();
    if (!loaded) co_return std::unexpected(outer(loaded.error()));
    if (loaded->default_ide) co_return ordered_json(*loaded->default_ide);
    auto found = ide_launcher::detect_installed_ides();
    if (found.empty()) co_return ordered_json(nullptr);
    co_return ordered_json(found.front().id);
}

}  // namespace handlers

}  // namespace velmora::commands
