// The rows of the session, page-event and Claude Code settings commands: each reads its shared values and
// arguments in parameter order, calls its body and writes the answer or the error in the form its command
// answers (the outermost line, or the whole chain).
#include "commands/dispatcher.hpp"
#include "commands/groups.hpp"
#include "commands/session_commands.hpp"
#include "commands/session_groups.hpp"

namespace velmora::commands {

namespace asio = boost::asio;
using runtime::SessionPublic;

namespace {

// The creation arguments with the page's post-session switches folded in.
struct RuntimeCreateSessionPayload {
    runtime::CreateSessionArgs args;
};

struct EnvelopeArg {
    shell::BridgeEnvelope envelope;
};

}  // namespace
}  // namespace velmora::commands

template <>
struct velmora::core::json::FromJson<velmora::commands::RuntimeCreateSessionPayload> {
    static velmora::core::Result<velmora::commands::RuntimeCreateSessionPayload> read(const Value& v,
                                                                                    const ReadOptions&) {
        VTRY(auto args, velmora::runtime::read_create_session_payload(v));
        return velmora::commands::RuntimeCreateSessionPayload{std::move(args)};
    }
};

template <>
struct velmora::core::json::FromJson<velmora::commands::EnvelopeArg> {
    static velmora::core::Result<velmora::commands::EnvelopeArg> read(const Value& v, const ReadOptions&) {
        VTRY(auto e, velmora::shell::BridgeEnvelope::read(v));
        return velmora::commands::EnvelopeArg{std::move(e)};
    }
};

namespace velmora::commands {
namespace {

using Format = std::string (*)(const core::Error&);

Answer answer(core::Result<SessionPublic> r, Format format) {
    if (!r) return std::unexpected(format(r.error()));
    return runtime::to_json(*r);
}

Answer answer(core::Result<void> r, Format format) {
    if (!r) return std::unexpected(format(r.error()));
    return null_answer();
}

template <class R, class M>
R record_of(M R::*);
template <auto First, auto...>
struct FirstRecord {
    using type = decltype(record_of(First));
};
template <auto... Fields>
using RecordOf = typename FirstRecord<Fields...>::type;

// A command bound straight to a method of the runtime manager: "manager", then the record under "args",
// whose members, in the order given, are the method's arguments.
template <auto Method, Format F, auto... Fields>
asio::awaitable<Answer> manager_call(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto args, c.arg<RecordOf<Fields...>>("args"));
    auto r = co_await ((*manager).*Method)(std::move(args.*Fields)...);
    co_return answer(std::move(r), F);
}

// The same for a start, which also passes the application handle so that the new session's events reach
// the pages.
template <auto Method, Format F, auto... Fields>
asio::awaitable<Answer> manager_start(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto args, c.arg<RecordOf<Fields...>>("args"));
    model::AppHandlePtr app = c.ctx().app;
    auto r = co_await ((*manager).*Method)(std::move(args.*Fields)..., std::move(app));
    co_return answer(std::move(r), F);
}

// A body of ours between the page and the manager: "manager", then its record under `Key`.
template <class Args, auto Body, Format F, const char* Key = nullptr>
asio::awaitable<Answer> manager_row(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto args, c.arg<Args>(Key ? Key : "args"));
    auto r = co_await Body(*manager, std::move(args));
    co_return answer(std::move(r), F);
}

template <class Args, auto Body, Format F, const char* Key = nullptr>
asio::awaitable<Answer> start_row(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto args, c.arg<Args>(Key ? Key : "args"));
    model::AppHandlePtr app = c.ctx().app;
    auto r = co_await Body(*manager, std::move(app), std::move(args));
    co_return answer(std::move(r), F);
}

constexpr char kPayloadKey[] = "payload";

// ---- Session queries ----

asio::awaitable<Answer> list_sessions_row(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto filter, c.optional_arg<runtime::ListSessionsFilter>("filter"));
    auto views = co_await manager->list_sessions(std::move(filter));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& v : views) out.push_back(runtime::to_json(v));
    co_return out;
}

asio::awaitable<Answer> read_session_log_row(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto args, c.arg<ReadLogArgs>("args"));
    auto r = co_await runtime_read_session_log(*manager, std::move(args));
    if (!r) co_return std::unexpected(outer(r.error()));
    co_return events_to_json(*r);
}

// ---- Page events ----

asio::awaitable<Answer> notify_frontend_row(const Call& c) {
    CMD_TRY(auto event, c.arg<std::string>("event"));
    CMD_TRY(auto payload, c.arg<nlohmann::json>("payload"));
    co_return answer(notify_frontend(c.ctx().app.get(), event, payload), outer);
}

asio::awaitable<Answer> report_bridge_event_row(const Call& c) {
    CMD_TRY(auto arg, c.arg<EnvelopeArg>("envelope"));
    report_bridge_event(c.ctx().toast, arg.envelope);
    co_return null_answer();
}

asio::awaitable<Answer> ext_bridge_status_row(const Call&) {
    std::string url(kExtBridgeStatusUrl);
    auto r = co_await ext_bridge_status(std::move(url));
    if (!r) co_return std::unexpected(chain(r.error()));
    co_return to_json(*r);
}

// ---- Claude Code's settings ----

asio::awaitable<Answer> install_claude_hooks_row(const Call& c) {
    hooks::SharedSecret holder = c.ctx().hook_secret;
    auto r = co_await install_claude_hooks(std::move(holder));
    co_return answer(std::move(r), chain);
}

asio::awaitable<Answer> uninstall_claude_hooks_row(const Call&) {
    auto r = co_await uninstall_claude_hooks();
    co_return answer(std::move(r), chain);
}

// Off the main thread: an agent can replace the settings file with something slow to read.
asio::awaitable<Answer> claude_permissions_get_row(const Call&) {
    auto r = co_await core::run_blocking([] { return claude_permissions_get(); });
    if (!r) co_return std::unexpected(outer(r.error()));
    co_return to_json(*r);
}

asio::awaitable<Answer> claude_permissions_save_row(const Call& c) {
    auto permissions = c.arg<ClaudePermissions>("permissions");
    if (!permissions) co_return std::unexpected(std::move(permissions).error());
    auto r = co_await core::run_blocking([&] { return claude_permissions_save(*permissions); });
    co_return answer(std::move(r), outer);
}

}  // namespace

void register_session_commands(CommandTable& t) {
    using M = runtime::RuntimeManager;
    t.add("runtime_create_session", manager_start<&M::start_session, chain, &RuntimeCreateSessionPayload::args>);
    t.add("run_skill", start_row<RunSkillPayload, run_skill, outer, kPayloadKey>);
    t.add("runtime_retry_session", manager_start<&M::retry_session, outer, &RuntimeRetrySessionArgs::session_id>);
    t.add("runtime_resume_session", manager_start<&M::resume_session, outer, &RuntimeResumeSessionArgs::session_id,
                                                  &RuntimeResumeSessionArgs::prompt_override>);
    t.add("runtime_stop_session", manager_call<&M::stop_session, chain, &RuntimeStopArgs::session_id>);
    t.add("runtime_send_input",
          manager_call<&M::send_input, chain, &RuntimeSendInputArgs::session_id, &RuntimeSendInputArgs::text>);
    t.add("runtime_resolve_approval",
          manager_call<&M::resolve_approval, outer, &RuntimeResolveApprovalArgs::session_id,
                       &RuntimeResolveApprovalArgs::request_id, &RuntimeResolveApprovalArgs::option_id>);
    t.add("runtime_resolve_elicitation",
          manager_call<&M::resolve_elicitation, outer, &RuntimeResolveElicitationArgs::session_id,
                       &RuntimeResolveElicitationArgs::request_id, &RuntimeResolveElicitationArgs::value>);
    t.add("runtime_list_sessions", list_sessions_row);
    t.add("runtime_get_session", manager_row<RuntimeGetSessionArgs, runtime_get_session, outer>);
    t.add("runtime_read_session_log", read_session_log_row);
}

void register_page_event_commands(CommandTable& t) {
    t.add("notify_frontend", notify_frontend_row);
    t.add("report_bridge_event", report_bridge_event_row);
    t.add("ext_bridge_status", ext_bridge_status_row);
}

void register_claude_commands(CommandTable& t) {
    t.add("install_claude_hooks", install_claude_hooks_row);
    t.add("uninstall_claude_hooks", uninstall_claude_hooks_row);
    t.add("claude_permissions_get", claude_permissions_get_row);
    t.add("claude_permissions_save", claude_permissions_save_row);
}

}  // namespace velmora::commands
