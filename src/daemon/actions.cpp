// The service's commands carried out: sessions, threads, runtimes and claims.
#include <spdlog/spdlog.h>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "daemon/control_channel.hpp"
#include "runtime/exec.hpp"
#include "runtime/manager.hpp"

namespace velmora::daemon::daemon_ws {

namespace asio = boost::asio;
using core::kv;
using nlohmann::json;

namespace {

// Lets a success through unchanged and adds `line` to an error, so the error names the command it
// came from.
template <class T>
core::Result<T> in_context(core::Result<T> r, std::string line) {
    if (!r) return std::unexpected(std::move(r).error().context(std::move(line)));
    return r;
}

// For commands with nothing to report: success becomes a JSON null, and an error gains `line` as
// in in_context.
core::Result<json> null_or(core::Result<void> r, std::string line) {
    if (!r) return std::unexpected(std::move(r).error().context(std::move(line)));
    return json();
}

// A malformed id fails here, before the manager is asked. On success the manager's own result is
// dropped for a null; an error goes back bare, and run_one adds the context.
asio::awaitable<core::Result<json>> release(runtime::RuntimeManager& m, std::string session_id) {
    if (!core::parse_uuid(session_id)) co_return core::failf("invalid session_id: must be a UUID");
    auto r = co_await m.release_session(std::move(session_id));
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return json();
}

// The service's environment entries, without the names nobody outside may set for an agent.
std::optional<std::map<std::string, std::string>> allowed_env(std::optional<std::map<std::string, std::string>> env) {
    // No map stays no map, which differs from the empty one left when each entry is blocked.
    if (!env) return env;
    for (auto it = env->begin(); it != env->end();) {
        if (runtime::exec::is_env_key_blocked(it->first)) {
            // Logs the name but not the value, which may be a secret. This must come before the
            // erase, which destroys the key.
            spdlog::warn("daemon_ws: start_session_now env entry rejected by blocklist{}", kv("env_key", it->first));
            // erase invalidates the removed entry's iterator and returns the next one, so the loop
            // advances by itself only past entries it keeps.
            it = env->erase(it);
        } else {
            ++it;
        }
    }
    return env;
}

// Moves the command's fields into the manager's arguments and returns the new session's id and log
// path. `ctx` is a reference used across the await, so it must outlive this coroutine, as the copy
// in run_session_action does.
asio::awaitable<core::Result<json>> start_now(ConnectionContext& ctx, action::StartSessionNow a) {
    runtime::CreateSessionArgs args;
    args.runtime_kind = std::move(a.runtime_kind);
    args.workspace_path = std::move(a.workspace_path);
    args.prompt = std::move(a.prompt);
    // A blocked name does not fail the start: its entry is dropped with a warning and the session
    // starts without it.
    args.env = allowed_env(std::move(a.env));
    args.args = std::move(a.args);
    args.project_id = std::move(a.project_id);
    args.issue_id = std::move(a.issue_id);
    args.agent_id = std::move(a.agent_id);
    args.task_id = std::move(a.task_id);
    auto started = co_await ctx.manager->start_session(std::move(args), ctx.app);
    if (!started) co_return std::unexpected(std::move(started).error().context("start_session_now: manager.start_session failed"));
    co_return json{{"log_path", started->log_path}, {"session_id", started->id}};
}

// Tries the command types in turn, and each branch returns, so one action runs one command. The
// action lives in this coroutine's frame, which keeps the get_if pointers valid across the awaits.
asio::awaitable<core::Result<json>> run_one(SessionAction action, ConnectionContext& ctx) {
    auto& m = *ctx.manager;
    if (auto* a = std::get_if<action::SendInput>(&action)) {
        // The error line is made before the call, while the action's fields are whole. The
        // branches below keep this order, as several of them move fields into their calls.
        const std::string line = fmt::format("send_input for session {}", a->session_id);
        co_return null_or(co_await m.send_input(a->session_id, std::move(a->text)), line);
    }
    if (auto* a = std::get_if<action::StopSession>(&action)) {
        const std::string line = fmt::format("stop_session for session {}", a->session_id);
        // Only failure is read from this result; success gives null whatever the manager returned.
        auto r = co_await m.stop_session(a->session_id);
        if (!r) co_return std::unexpected(std::move(r).error().context(line));
        co_return json();
    }
    if (auto* a = std::get_if<action::ClaimSession>(&action)) {
        const std::string line = fmt::format("claim_session for session {}", a->session_id);
        co_return null_or(co_await m.claim_session(a->session_id, std::move(a->reason)), line);
    }
    if (auto* a = std::get_if<action::ReleaseSession>(&action)) {
        const std::string line = fmt::format("release_session for session {}", a->session_id);
        // The context goes around the whole of release, so a malformed id is also reported
        // together with the session text it came from.
        co_return in_context(co_await release(m, a->session_id), line);
    }
    if (std::holds_alternative<action::RescanRuntimes>(action)) {
        auto r = co_await ctx.daemon->force_rescan();
        if (!r) co_return std::unexpected(std::move(r).error().context("rescan_runtimes: force_rescan failed"));
        // Made an array from the start, so that no runtimes gives [] and not the null of a default
        // json. The thread list below does the same.
        json runtimes = json::array();
        for (const auto& rt : r->runtimes) runtimes.push_back(json{{"id", rt.id}, {"name", rt.name}, {"type", rt.type}});
        co_return json{{"daemon_id", r->daemon_id}, {"runtimes", std::move(runtimes)}};
    }
    if (auto* a = std::get_if<action::ForgetRuntime>(&action)) {
        spdlog::debug("daemon_ws: forget_runtime{}", kv("runtime_id", a->runtime_id));
        const std::string line = fmt::format("forget_runtime: api_client.forget_runtime({})", a->runtime_id);
        co_return null_or(co_await ctx.api->forget_runtime(a->runtime_id), line);
    }
    if (std::holds_alternative<action::TaskAvailable>(action)) {
        std::string trigger = "ws_push";
        // The null below says only that the trigger call returned, not that a task was claimed.
        co_await ctx.daemon->trigger_claim_now(std::move(trigger));
        co_return json();
    }
    if (auto* a = std::get_if<action::StartSessionNow>(&action)) co_return co_await start_now(ctx, std::move(*a));
    if (auto* a = std::get_if<action::ListThreads>(&action)) {
        const std::string line = fmt::format("list_threads({})", a->runtime_kind);
        auto r = co_await m.threads().list(a->runtime_kind, std::move(a->workspace_path));
        if (!r) co_return std::unexpected(std::move(r).error().context(line));
        json threads = json::array();
        for (const auto& t : *r) threads.push_back(model::to_value(t));
        co_return json{{"threads", std::move(threads)}};
    }
    if (auto* a = std::get_if<action::ReadThread>(&action)) {
        const std::string line = fmt::format("read_thread({}, {})", a->runtime_kind, a->thread_id);
        auto r = co_await m.threads().read(a->runtime_kind, a->thread_id, std::move(a->workspace_path), a->tail_limit,
                                          a->before_index);
        if (!r) co_return std::unexpected(std::move(r).error().context(line));
        co_return model::to_value(*r);
    }
    if (auto* a = std::get_if<action::SendTurn>(&action)) {
        const std::string line = fmt::format("send_turn({}, {})", a->runtime_kind, a->thread_id);
        co_return null_or(
            co_await m.threads().send_turn(a->runtime_kind, a->thread_id, std::move(a->workspace_path), std::move(a->input)), line);
    }
    // Answered without an await and with no error branch; an exception from it would reach
    // run_session_action.
    if (auto* a = std::get_if<action::SupportsAppServer>(&action))
        co_return json{{"supported", m.threads().supports_app_server(a->runtime_kind)}};
    if (auto* a = std::get_if<action::ReadThreadDelta>(&action)) {
        const std::string line = fmt::format("read_thread_delta({}, {})", a->runtime_kind, a->thread_id);
        std::optional<model::ThreadIdentity> identity;
        // Without a fingerprint the identity stays nullopt instead of becoming one with an empty
        // fingerprint, so read_delta can tell the two cases apart.
        if (a->identity_fingerprint) identity = model::ThreadIdentity{*a->identity_fingerprint, 0};
        auto r = co_await m.threads().read_delta(a->runtime_kind, a->thread_id, std::move(a->workspace_path),
                                               std::move(identity), a->from_offset);
        if (!r) co_return std::unexpected(std::move(r).error().context(line));
        co_return model::to_value(*r);
    }
    if (auto* a = std::get_if<action::ResolveApproval>(&action)) {
        const std::string line =
            fmt::format("resolve_approval(session={}, request={})", a->session_id, a->request_id);
        co_return null_or(co_await m.resolve_approval(a->session_id, a->request_id, std::move(a->option_id)), line);
    }
    // Taken without a test, as the last type left. For a type with no branch above, std::get
    // throws std::bad_variant_access, which run_session_action turns into an error, so a new
    // command needs its branch before this line.
    auto& a = std::get<action::ResolveElicitation>(action);
    const std::string line = fmt::format("resolve_elicitation(session={}, request={})", a.session_id, a.request_id);
    co_return null_or(co_await m.resolve_elicitation(a.session_id, a.request_id, std::move(a.value)), line);
}

}  // namespace

// Both arguments are taken by value because the coroutine can outlive the caller's variables, and
// run_one and start_now work through references to this `ctx`. An exception from a command ends
// here as a failed result, in the same form as an ordinary error.
asio::awaitable<core::Result<json>> run_session_action(SessionAction action, ConnectionContext ctx) {
    // Carries the message out of the handlers, where `e` ends. Both handlers set it, so the
    // dereferences below have a value.
    std::optional<std::string> thrown;
    try {
        // The await must stand inside the try: run_one does not start until awaited, and its
        // exceptions come out of the await, not out of the call.
        co_return co_await run_one(std::move(action), ctx);
    } catch (const std::exception& e) {
        thrown = e.what();
    } catch (...) {
        thrown = "unknown exception";
    }
    // Reached only after an exception; errors returned as results go back to the caller without a
    // log line here.
    spdlog::error("daemon_ws: action failed{}", kv("error", *thrown));
    co_return core::failf("action failed: {}", *thrown);
}

}  // namespace velmora::daemon::daemon_ws
