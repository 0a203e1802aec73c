// Per-kind session limits, the model suggestion and the terminal attached to a session's tmux session.
#include "commands/groups.hpp"
#include "commands/records.hpp"
#include "commands/settings_file.hpp"
#include "core/ids.hpp"
#include "runtime/manager.hpp"
#include "runtime/routing.hpp"
#include "tmux/tmux_backend.hpp"
#include "tmux/tmux_task.hpp"

namespace velmora::commands {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace handlers {

// The running manager takes the limit first, and an error from it returns before the settings file
// is touched.
asio::awaitable<Answer> runtime_set_concurrency(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto args, c.arg<RuntimeSetConcurrencyArgs>("args"));
    auto set = co_await manager->limits().set(args.kind, args.limit);
    if (!set) co_return std::unexpected(outer(set.error()));
    // The closure owns copies of both values because change_settings_file may call it twice, on
    // the loaded file and on the live settings.
    const std::string kind = args.kind;
    const uint32_t limit = args.limit;
    std::function<void(shell::AppConfig&)> change = [kind, limit](shell::AppConfig& cfg) {
        cfg.max_concurrent_sessions_per_kind[kind] = limit;
    };
    CMD_TRY_VOID(co_await change_settings_file(c.ctx(), std::move(change)));
    co_return null_answer();
}

// Needs no application state: the answer comes from the task text alone, and ordered_json keeps
// the keys in the order they are set here.
asio::awaitable<Answer> runtime_suggest_model(const Call& c) {
    CMD_TRY(auto args, c.arg<RuntimeSuggestModelArgs>("args"));
    auto s = runtime::routing::suggest_model(args.task);
    ordered_json out;
    out["model"] = s.model;
    out["rationale"] = s.rationale;
    out["complexity"] = s.complexity;
    co_return out;
}

asio::awaitable<Answer> runtime_attach_terminal(const Call& c) {
    CMD_TRY(auto id, c.arg<std::string>("sessionId"));
    // The parse is only a test. The text goes on as the page sent it, so it must also pass tmux's
    // own rule for name parts below.
    if (!core::parse_uuid(id)) co_return std::unexpected("invalid session_id: must be a UUID");
    if (auto r = tmux::tmux_backend::validate_name_component(id); !r) co_return std::unexpected(outer(r.error()));
    // The attach gets nothing but this name: id 123e4567-e89b-12d3-a456-426614174000 gives
    // "velmora-123e4567-e89b-12d3-a456-426614174000".
    std::string name = "velmora-" + id;
    auto r = co_await tmux::tmux_task::open_terminal_attach(std::move(name));
    if (!r) co_return std::unexpected(outer(r.error()));
    co_return null_answer();
}

}  // namespace handlers

}  // namespace velmora::commands
