// The commands whose work is mostly the cloud client's: the supervisor page's bootstrap, the notification
// delay, the device's workspaces and folder bindings, a project's memory entries and forgetting a runtime. Their
// bodies are the daemon's page commands: most rows are bound to them (`binders::cloud_call`); the two here read a
// record of their own first.
#include "commands/binders.hpp"
#include "commands/groups.hpp"
#include "commands/records.hpp"

namespace velmora::commands {

namespace asio = boost::asio;
namespace pc = velmora::daemon::page_commands;

pc::CommandState binders::page_state(const Context& ctx) {
    pc::CommandState s;
    s.config = ctx.config;
    s.auth = ctx.auth;
    s.api = ctx.api;
    // Without the daemon wired in, the bootstrap shows it stopped: that command never fails.
    s.daemon_status = ctx.daemon.status;
    return s;
}

namespace handlers {

asio::awaitable<Answer> terminal_bind_local_path(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    CMD_TRY(auto raw, c.arg<core::json::Value>("args"));
    auto args = pc::read_bind_local_path_args(raw);
    if (!args) co_return std::unexpected(invalid_arg("args", c.name(), args.error().full()));
    pc::CommandState state = binders::page_state(c.ctx());
    auto r = co_await pc::terminal_bind_local_path(std::move(state), std::move(*args));
    co_return binders::answer(std::move(r), outer);
}

asio::awaitable<Answer> forget_runtime(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    CMD_TRY(auto args, c.arg<ForgetRuntimeArgs>("args"));
    pc::CommandState state = binders::page_state(c.ctx());
    auto r = co_await pc::forget_runtime(std::move(state), std::move(args.runtime_id));
    co_return binders::answer(std::move(r), outer);
}

}  // namespace handlers

}  // namespace velmora::commands
