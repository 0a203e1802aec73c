// The sign-in state: the API token handed over by the dashboard, kept in memory only.
#include "commands/auth.hpp"

#include "commands/groups.hpp"
#include "commands/records.hpp"
#include "core/async_runtime.hpp"
#include "core/text.hpp"
#include "shell/bridge.hpp"

namespace velmora::commands {

namespace asio = boost::asio;
using nlohmann::ordered_json;

// The limit counts the prefix: with its 4 bytes, a 20-byte token (16 after the prefix) is refused
// and one of 21 bytes passes. Only prefix and length are checked, so success says nothing about
// whether the service accepts the token.
std::expected<void, std::string> validate_api_token_shape(std::string_view token) {
    if (!token.starts_with(kApiTokenPrefix))
        return std::unexpected(fmt::format("api token must start with `{}`", kApiTokenPrefix));
    if (token.size() <= 20) return std::unexpected("api token is too short");
    return {};
}

namespace {

ordered_json or_null(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

// Takes the port by value: the copy lives in the coroutine's frame, so the detached start doesn't
// depend on the call that launched it, which may have been answered by then.
asio::awaitable<void> start_daemon_detached(DaemonPort daemon) { co_await daemon.start(); }

}  // namespace

namespace handlers {

// Each shared value is read in a block of its own and copied out, so the guard on the settings is
// gone before the sign-in state is awaited and the two are not held together.
asio::awaitable<Answer> get_auth_status(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    std::string server_url;
    {
        auto cfg = co_await c.ctx().config->read();
        server_url = cfg->server_url;
    }
    bool authenticated = false;
    std::optional<std::string> workspace_id;
    {
        auto s = co_await c.ctx().auth->read();
        authenticated = s->is_authenticated();
        workspace_id = s->workspace_id;
    }
    ordered_json out;
    out["authenticated"] = authenticated;
    out["server_url"] = server_url;
    out["workspace_id"] = or_null(workspace_id);
    out["user"] = nullptr;
    co_return out;
}

asio::awaitable<Answer> set_session_token(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    CMD_TRY(auto app, c.state("app", c.ctx().app));
    CMD_TRY(auto args, c.arg<SetSessionTokenArgs>("args"));
    // Trimmed before the check, so whitespace around a pasted token neither hides the prefix nor
    // counts towards the length. A refused token returns before the write below and leaves the
    // earlier sign-in as it was.
    const std::string token(core::trim_unicode(args.token));
    CMD_TRY_VOID(validate_api_token_shape(token));
    {
        auto s = co_await c.ctx().auth->write();
        s->token = token;
        // The optional fields are merged, not replaced: one that is absent keeps its earlier
        // value. A new token sent without a workspace id therefore stays with the workspace
        // already stored.
        if (args.token_id) s->token_id = args.token_id;
        if (args.workspace_id) s->workspace_id = args.workspace_id;
        if (args.expires_at) s->expires_at = args.expires_at;
    }
    std::optional<std::string> workspace_id;
    {
        // Read back instead of taken from the arguments, so that the event names the workspace in
        // force after the merge. The write guard had to end first, as this awaits the same lock.
        auto s = co_await c.ctx().auth->read();
        workspace_id = s->workspace_id;
    }
    nlohmann::json payload;
    payload["workspace_id"] = workspace_id ? nlohmann::json(*workspace_id) : nlohmann::json(nullptr);
    shell::bridge::emit_native(app.get(), "auth", "complete", std::move(payload));
    bool auto_start = false;
    {
        auto cfg = co_await c.ctx().config->read();
        auto_start = cfg->auto_start_daemon;
    }
    const DaemonPort& daemon = c.ctx().daemon;
    // The port is tested before it is asked whether it runs, since it may not be wired in. The
    // start is detached, so the page gets its answer without waiting for it, and a failed start
    // doesn't turn the sign-in into an error.
    if (auto_start && daemon && !(co_await daemon.is_running())) {
        auto ex = co_await asio::this_coro::executor;
        core::spawn_detached(ex, start_daemon_detached(daemon), "daemon_auto_start");
    }
    co_return null_answer();
}

asio::awaitable<Answer> clear_session_token(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    CMD_TRY(auto app, c.state("app", c.ctx().app));
    std::optional<std::string> workspace_id;
    {
        auto s = co_await c.ctx().auth->write();
        // Copied before the clearing and under the same guard, so the event can still tell pages
        // which workspace was signed out.
        workspace_id = s->workspace_id;
        s->clear();
    }
    nlohmann::json payload;
    payload["workspace_id"] = workspace_id ? nlohmann::json(*workspace_id) : nlohmann::json(nullptr);
    shell::bridge::emit_native(app.get(), "auth", "cleared", std::move(payload));
    co_return null_answer();
}

asio::awaitable<Answer> get_session_status(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    std::string daemon_id, server_url;
    {
        auto cfg = co_await c.ctx().config->read();
        daemon_id = cfg->daemon_id;
        server_url = cfg->server_url;
    }
    ordered_json out;
    {
        // The guard spans all the token's fields, so they describe one and the same sign-in even
        // if another command replaces the token meanwhile.
        auto s = co_await c.ctx().auth->read();
        out["present"] = s->is_authenticated();
        // Pages see only the token's last four characters.
        out["last4"] = or_null(s->last4());
        out["token_id"] = or_null(s->token_id);
        out["expires_at"] = s->expires_at ? ordered_json(*s->expires_at) : ordered_json(nullptr);
        out["workspace_id"] = or_null(s->workspace_id);
    }
    out["daemon_id"] = daemon_id;
    out["server_url"] = server_url;
    co_return out;
}

}  // namespace handlers

}  // namespace velmora::commands
