/*
 * Routes the requests and notifications of a codex app-server client to the sessions that own its
 * threads, and sends the answers back. A single router coroutine reads inbound messages in order:
 * notifications are translated and emitted on the session, while approval requests are registered
 * as pending and announced. Each registered request carries a responder that remembers its rpc id
 * and method, so an answer given much later is still encoded in the form that method expects.
 * Requests that can't be registered are answered by the router itself, because the server waits
 * for a reply. A thread must be registered to a session before its messages arrive, or its
 * requests are declined and its notifications dropped.
 */
#include "runtime/codex_approvals.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/async_runtime.hpp"
#include "core/ids.hpp"
#include "core/lenient_json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "model/events.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;
namespace lenient = core::lenient;
using codex_app_server::CodexAppServerClient;
using codex_app_server::InboundRpc;

namespace {

// The list covers both naming styles, with and without slashes. A method added here alone gets the
// general prompt, and codex_decision_wire picks its answer words by the slash, so check the
// helpers below as well.
constexpr std::array<std::string_view, 5> kRoutedMethods = {
    "item/commandExecution/requestApproval", "execCommandApproval", "item/fileChange/requestApproval",
    "applyPatchApproval", kCodexElicitationMethod};

bool is_command_method(std::string_view m) {
    return m == "execCommandApproval" || m == "item/commandExecution/requestApproval";
}
bool is_file_change_method(std::string_view m) {
    return m == "applyPatchApproval" || m == "item/fileChange/requestApproval";
}

// The ids must be ones that codex_decision_wire knows, as it turns an unknown id into a denial.
std::vector<model::ApprovalOption> codex_options() {
    using model::ApprovalKind;
    return {{"approve", "Approve", ApprovalKind::Primary},
            {"approve_session", "Approve for session", ApprovalKind::Danger},
            {"deny", "Deny", ApprovalKind::Safe},
            {"abort", "Abort", ApprovalKind::Safe}};
}

// Everything is taken by value because the task is detached and may outlive the responder that
// started it.
asio::awaitable<void> write_answer(CodexAppServerClient::Ptr client, uint64_t rpc_id, std::string method,
                                   nlohmann::json result) {
    auto r = co_await client->respond(rpc_id, std::move(result));
    if (!r)
        spdlog::warn("codex approval respond failed{}{}{}", core::kv("rpc_id", rpc_id), core::kv("method", method),
                     core::kv("error", r.error().full()));
}

// The router's own denial, awaited before the next request so that the server never waits on it.
asio::awaitable<void> decline(CodexAppServerClient& client, const InboundRpc& msg) {
    nlohmann::json wire = codex_decision_wire(kDenyOption, msg.method);
    auto r = co_await client.respond(*msg.id, std::move(wire));
    if (!r) spdlog::warn("codex decline respond failed{}", core::kv("error", r.error().full()));
}

// Answers with a JSON-RPC error instead of a denial, since the decision results fit only the
// routed methods. As in decline, the message must be a request, because its id is dereferenced
// unchecked.
asio::awaitable<void> refuse_method(CodexAppServerClient& client, const InboundRpc& msg) {
    spdlog::warn("codex approval: method not handled — replying with an error{}{}", core::kv("rpc_id", *msg.id),
                 core::kv("method", msg.method));
    std::string message = fmt::format("method not found: {}", msg.method);
    auto r = co_await client.respond_error(*msg.id, kCodexMethodNotFound, std::move(message));
    if (!r) spdlog::warn("codex error respond failed{}", core::kv("error", r.error().full()));
}

std::optional<std::string> thread_of(const nlohmann::json& params) {
    return lenient::string_member(params, "threadId");
}

// A notification about a registered thread goes through the owning session's fan-out.
asio::awaitable<void> forward_notification(RuntimeManager& mgr, const InboundRpc& msg) {
    // A notification expects no reply, so each lookup that fails below just drops it, unlike a
    // request, which has to be declined.
    auto thread = thread_of(msg.params);
    if (!thread) co_return;
    auto session_id = mgr.approvals().codex_thread_session(*thread);
    if (!session_id) co_return;
    auto h = mgr.live_handle(*session_id);
    if (!h) co_return;
    auto events = codex_app_server::translate_codex_notification(*session_id, msg.method, msg.params);
    if (!events || events->empty()) co_return;
    std::vector<model::SessionEvent> batch = std::move(*events);
    co_await h->emit(std::move(batch));
}

// One message at a time, in arrival order. The manager is held only while one message is handled.
asio::awaitable<void> codex_router(std::weak_ptr<RuntimeManager> weak, CodexAppServerClient::Ptr client,
                                   core::BroadcastReceiver<InboundRpc> rx) {
    for (;;) {
        auto got = co_await rx.recv();
        if (!got) {
            if (got.error().closed()) co_return;
            continue;  // fell behind: the dropped requests are lost to us
        }
        InboundRpc msg = std::move(*got);
        if (!msg.is_request()) {
            auto mgr = weak.lock();
            if (!mgr) co_return;
            co_await forward_notification(*mgr, msg);
            continue;
        }
        // Left unanswered, the server would wait for good.
        if (!is_codex_approval_method(msg.method)) {
            // This comes before the manager is locked, so an unhandled method gets its error even
            // when the manager is already gone.
            co_await refuse_method(*client, msg);
            continue;
        }
        auto mgr = weak.lock();
        if (!mgr) {
            co_await decline(*client, msg);
            co_return;
        }
        auto thread = thread_of(msg.params);
        // A request without a thread id is treated like one for an unregistered thread and is
        // declined.
        auto session_id = thread ? mgr->approvals().codex_thread_session(*thread) : std::nullopt;
        if (!session_id) {
            spdlog::warn("codex approval: unknown thread→session — declining to avoid hang{}{}",
                         core::kv("rpc_id", *msg.id), core::kv("method", msg.method));
            co_await decline(*client, msg);
            continue;
        }
        // The method is stored with the rpc id because the same option is written differently for
        // different methods. Registration returns without waiting for the answer, so one open
        // question doesn't hold up the messages behind it.
        auto responder = std::make_shared<CodexApprovalResponder>(mgr->executor(), msg.method, client, *msg.id);
        auto registered = mgr->approvals().register_codex_approval(*session_id, msg.method, msg.params, std::move(responder));
        if (!registered) {
            spdlog::warn("codex approval register failed — declining{}{}{}", core::kv("rpc_id", *msg.id),
                         core::kv("method", msg.method), core::kv("error", registered.error().full()));
            // Dropping a responder sends nothing, so after a failed registration the router has to
            // answer the request itself.
            co_await decline(*client, msg);
        }
    }
}

}  // namespace

bool is_codex_approval_method(std::string_view method) {
    return std::find(kRoutedMethods.begin(), kRoutedMethods.end(), method) != kRoutedMethods.end();
}

// The reason is added after a blank line, for commands and file changes only: command "ls" with
// reason "list files" gives "Codex wants to run: ls", an empty line, then "list files".
std::string codex_approval_prompt(std::string_view method, const nlohmann::json& params) {
    auto reason = lenient::string_member(params, "reason");
    auto with_reason = [&](std::string text) {
        if (reason) text += "\n\n" + *reason;
        return text;
    };
    if (is_command_method(method)) {
        auto command = lenient::string_member(params, "command");
        return with_reason(command ? "Codex wants to run: " + *command : "Codex wants to run a command");
    }
    if (is_file_change_method(method)) {
        const nlohmann::json* changes = lenient::member(params, "fileChanges");
        // Three entries in an array give "Codex wants to apply changes to 3 file(s)"; a missing
        // value or one of another type gives the text without a number.
        return with_reason(changes && changes->is_array()
                               ? fmt::format("Codex wants to apply changes to {} file(s)", changes->size())
                               : std::string("Codex wants to apply a file change"));
    }
    if (method == kCodexElicitationMethod) {
        auto message = lenient::string_member(params, "message");
        auto server = lenient::string_member(params, "serverName");
        if (!message) return "Codex MCP server requests input";
        if (server) return fmt::format("[{}] {}", *server, *message);
        return *message;
    }
    return fmt::format("Codex approval: {}", method);
}

nlohmann::json codex_decision_wire(std::string_view option_id, std::string_view method) {
    // Elicitations must be handled first: their method name also contains a slash and would
    // otherwise get a "decision" instead of an "action". Approving for the session has no form of
    // its own here, so both approvals become "accept".
    if (method == kCodexElicitationMethod) {
        std::string_view action = option_id == "approve" || option_id == "approve_session" ? "accept"
                                  : option_id == "abort"                                   ? "cancel"
                                                                                           : "decline";
        return nlohmann::json{{"_meta", nullptr}, {"action", action}, {"content", nullptr}};
    }
    // A slash in the name marks the current methods. For "approve_session",
    // "item/fileChange/requestApproval" gets "acceptForSession" and "applyPatchApproval" gets
    // "approved_for_session". An id that matches no branch is sent as a denial.
    const bool current = method.find('/') != std::string_view::npos;
    std::string_view decision;
    if (option_id == "approve")
        decision = current ? "accept" : "approved";
    else if (option_id == "approve_session")
        decision = current ? "acceptForSession" : "approved_for_session";
    else if (option_id == "abort")
        decision = current ? "cancel" : "abort";
    else
        decision = current ? "decline" : "denied";
    return nlohmann::json{{"decision", decision}};
}

// ---- The responder ----

CodexApprovalResponder::CodexApprovalResponder(asio::any_io_executor ex, std::string method,
                                               CodexAppServerClient::Ptr client, uint64_t rpc_id)
    : ex_(std::move(ex)), method_(std::move(method)), client_(std::move(client)), rpc_id_(rpc_id) {}

void CodexApprovalResponder::respond_decision(std::string option_id) {
    spawn_respond(codex_decision_wire(option_id, method_));
}

void CodexApprovalResponder::respond_denied() { respond_decision(std::string(kDenyOption)); }

// The task gets its own copies of the client and method, so the responder may be destroyed as soon
// as this returns. Each call sends one more result for the same rpc id, so a request should be
// answered once.
void CodexApprovalResponder::spawn_respond(nlohmann::json result) {
    core::spawn_detached(ex_, write_answer(client_, rpc_id_, method_, std::move(result)), "codex approval respond");
}

std::string CodexApprovalResponder::debug() const {
    return fmt::format("CodexApprovalResponder {{ rpc_id: {}, method: {}, .. }}", rpc_id_, core::debug_quoted(method_));
}

// ---- The requests' side ----

void Approvals::register_codex_thread(std::string thread_id, std::string session_id) {
    codex_threads_.put(thread_id, std::move(session_id));
}

void Approvals::unregister_codex_thread(const std::string& thread_id) { codex_threads_.erase(thread_id); }

std::optional<std::string> Approvals::codex_thread_session(const std::string& thread_id) const {
    return codex_threads_.get(thread_id);
}

core::Result<std::string> Approvals::register_codex_approval(const std::string& session_id,
                                                            const std::string& method, const nlohmann::json& params,
                                                            ApprovalResponderPtr responder) {
    // A host that has gone is reported in the same way as a session that isn't running, and
    // nothing is registered in either case.
    auto host = host_.lock();
    auto h = host ? host->live_handle(session_id) : nullptr;
    if (!h) return core::failf("session {} is not running", session_id);
    const bool elicitation = method == kCodexElicitationMethod;
    std::string prompt = codex_approval_prompt(method, params);
    std::string request_id = core::uuid_v4();
    // An approval through "applyPatchApproval" gets the kind "codex:applyPatchApproval", which is
    // also what the judge is given.
    std::string kind = elicitation ? std::string(kElicitationKind) : "codex:" + method;
    // Registered before it is announced, so that a quick answer to the event finds the request.
    // Kind and prompt are copied here because the event below takes the originals. The judge mark
    // stays empty, which leaves an approval open to the next judge pass.
    register_approval(request_id, {.session_id = session_id,
                                   .kind = kind,
                                   .created_at = now(),
                                   .is_elicitation = elicitation,
                                   .responder = std::move(responder),
                                   .prompt = prompt});
    // The broadcast only: no log, page or sink sees the request.
    const auto at = model::now_rfc3339();
    if (elicitation)
        h->events_tx->send(model::ElicitationRequested{session_id, request_id, std::move(prompt), at});
    else
        h->events_tx->send(
            model::ApprovalRequested{session_id, request_id, std::move(kind), std::move(prompt), codex_options(), at});
    return request_id;
}

void start_codex_approval_router(std::shared_ptr<RuntimeManager> manager, CodexAppServerClient::Ptr client) {
    // The claim is tested last because it can't be undone: a call with a null manager or client
    // must not use up the only start.
    if (!manager || !client || !manager->approvals().claim_codex_router()) return;
    // Subscribing here, and not inside the coroutine, keeps messages that arrive before the router
    // first runs.
    auto rx = client->subscribe_inbound();
    // The executor is taken while the manager is still held. The router then gets only a weak
    // pointer, so it doesn't keep the manager alive, but it does share ownership of the client.
    auto ex = manager->executor();
    std::weak_ptr<RuntimeManager> weak = manager;
    manager.reset();
    core::spawn_detached(ex, codex_router(std::move(weak), std::move(client), std::move(rx)), "codex approval router");
}

}  // namespace velmora::runtime
