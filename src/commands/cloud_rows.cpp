// The rows of the commands whose work is mostly the cloud client's: the supervisor page's bootstrap, the
// notification delay, the device's workspaces and folder bindings, a project's memory entries and forgetting a
// runtime. The bodies are the daemon's page commands; these rows read the page's arguments.
#include "commands/groups.hpp"
#include "commands/records.hpp"
#include "daemon/page_commands.hpp"

namespace velmora::commands {

namespace asio = boost::asio;
namespace pc = velmora::daemon::page_commands;
using nlohmann::ordered_json;

namespace {

pc::CommandState page_state(const Context& ctx) {
    pc::CommandState s;
    s.config = ctx.config;
    s.auth = ctx.auth;
    s.api = ctx.api;
    // Without the daemon wired in, the bootstrap shows it stopped: that command never fails.
    s.daemon_status = ctx.daemon.status;
    return s;
}

Answer done(const core::Result<void>& r) {
    if (!r) return std::unexpected(outer(r.error()));
    return null_answer();
}

Answer value(core::Result<ordered_json> r) {
    if (!r) return std::unexpected(outer(r.error()));
    return std::move(*r);
}

}  // namespace

namespace rows {

asio::awaitable<Answer> get_desktop_bootstrap(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    pc::CommandState state = page_state(c.ctx());
    co_return co_await pc::get_desktop_bootstrap(std::move(state));
}

asio::awaitable<Answer> set_notification_preferences(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    CMD_TRY(auto minutes, c.arg<int64_t>("tier2Minutes"));
    pc::CommandState state = page_state(c.ctx());
    auto r = co_await pc::set_notification_preferences(std::move(state), minutes);
    co_return done(r);
}

asio::awaitable<Answer> terminal_list_workspaces(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    pc::CommandState state = page_state(c.ctx());
    co_return value(co_await pc::terminal_list_workspaces(std::move(state)));
}

asio::awaitable<Answer> terminal_bind_local_path(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    CMD_TRY(auto raw, c.arg<core::json::Value>("args"));
    auto args = pc::read_bind_local_path_args(raw);
    if (!args) co_return std::unexpected(invalid_arg("args", c.name(), args.error().full()));
    pc::CommandState state = page_state(c.ctx());
    auto r = co_await pc::terminal_bind_local_path(std::move(state), std::move(*args));
    co_return done(r);
}

asio::awaitable<Answer> list_project_memory(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    CMD_TRY(auto project, c.arg<std::string>("projectId"));
    pc::CommandState state = page_state(c.ctx());
    co_return value(co_await pc::list_project_memory(std::move(state), std::move(project)));
}

asio::awaitable<Answer> forget_runtime(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    CMD_TRY(auto args, c.arg<ForgetRuntimeArgs>("args"));
    pc::CommandState state = page_state(c.ctx());
    auto r = co_await pc::forget_runtime(std::move(state), std::move(args.runtime_id));
    co_return done(r);
}

}  // namespace rows

}  // namespace velmora::commands
