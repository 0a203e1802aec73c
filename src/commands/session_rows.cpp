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

Answer view_answer(core::Result<SessionPublic> r, Format format) {
    if (!r) return std::unexpected(format(r.error()));
    return runtime::to_json(*r);
}

Answer void_answer(core::Result<void> r, Format format) {
    if (!r) return std::unexpected(format(r.error()));
    return null_answer();
}

// ---- Session starts ----

asio::awaitable<Answer> create_session_row(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto payload, c.arg<RuntimeCreateSessionPayload>("args"));
    model::AppHandlePtr app = c.ctx().app;
    auto r = co_await runtime_create_session(*manager, std::move(app), std::move(payload.args));
    co_return view_answer(std::move(r), chain);
}

asio::awaitable<Answer> retry_session_row(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto args, c.arg<RuntimeRetrySessionArgs>("args"));
    model::AppHandlePtr app = c.ctx().app;
    auto r = co_await runtime_retry_session(*manager, std::move(app), std::move(args));
    co_return view_answer(std::move(r), outer);
}

asio::awaitable<Answer> resume_session_row(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto args, c.arg<RuntimeResumeSessionArgs>("args"));
    model::AppHandlePtr app = c.ctx().app;
    auto r = co_await runtime_resume_session(*manager, std::move(app), std::move(args));
    co_return view_answer(std::move(r), outer);
}

asio::awaitable<Answer> run_skill_row(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto payload, c.arg<RunSkillPayload>("payload"));
    model::AppHandlePtr app = c.ctx().app;
    auto r = co_await run_skill(*manager, std::move(app), std::move(payload));
    co_return view_answer(std::move(r), outer);
}

// ---- Session control ----

asio::awaitable<Answer> stop_session_row(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto args, c.arg<RuntimeStopArgs>("args"));
    auto r = co_await runtime_stop_session(*manager, std::move(args));
    co_return view_answer(std::move(r), chain);
}

asio::awaitable<Answer> send_input_row(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto args, c.arg<RuntimeSendInputArgs>("args"));
    auto r = co_await runtime_send_input(*manager, std::move(args));
    co_return void_answer(std::move(r), chain);
}

asio::awaitable<Answer> resolve_approval_row(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto args, c.arg<RuntimeResolveApprovalArgs>("args"));
    auto r = co_await runtime_resolve_approval(*manager, std::move(args));
    co_return void_answer(std::move(r), outer);
}

asio::awaitable<Answer> resolve_elicitation_row(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto args, c.arg<RuntimeResolveElicitationArgs>("args"));
    auto r = co_await runtime_resolve_elicitation(*manager, std::move(args));
    co_return void_answer(std::move(r), outer);
}

// ---- Session queries ----

asio::awaitable<Answer> list_sessions_row(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto filter, c.optional_arg<runtime::ListSessionsFilter>("filter"));
    auto views = co_await runtime_list_sessions(*manager, std::move(filter));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& v : views) out.push_back(runtime::to_json(v));
    co_return out;
}

asio::awaitable<Answer> get_session_row(const Call& c) {
    CMD_TRY(auto manager, c.state("manager", c.ctx().runtime));
    CMD_TRY(auto args, c.arg<RuntimeGetSessionArgs>("args"));
    auto r = co_await runtime_get_session(*manager, std::move(args));
    co_return view_answer(std::move(r), outer);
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
    co_return void_answer(notify_frontend(c.ctx().app.get(), event, payload), outer);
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
    co_return void_answer(std::move(r), chain);
}

asio::awaitable<Answer> uninstall_claude_hooks_row(const Call&) {
    auto r = co_await uninstall_claude_hooks();
    co_return void_answer(std::move(r), chain);
}

Answer claude_permissions_get_row(const Call&) {
    auto r = claude_permissions_get();
    if (!r) return std::unexpected(outer(r.error()));
    return to_json(*r);
}

Answer claude_permissions_save_row(const Call& c) {
    auto permissions = c.arg<ClaudePermissions>("permissions");
    if (!permissions) return std::unexpected(std::move(permissions).error());
    return void_answer(claude_permissions_save(*permissions), outer);
}

}  // namespace

void register_session_commands(CommandTable& t) {
    t.add("runtime_create_session", create_session_row);
    t.add("run_skill", run_skill_row);
    t.add("runtime_retry_session", retry_session_row);
    t.add("runtime_resume_session", resume_session_row);
    t.add("runtime_stop_session", stop_session_row);
    t.add("runtime_send_input", send_input_row);
    t.add("runtime_resolve_approval", resolve_approval_row);
    t.add("runtime_resolve_elicitation", resolve_elicitation_row);
    t.add("runtime_list_sessions", list_sessions_row);
    t.add("runtime_get_session", get_session_row);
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
    t.add_sync("claude_permissions_get", claude_permissions_get_row);
    t.add_sync("claude_permissions_save", claude_permissions_save_row);
}

}  // namespace velmora::commands
