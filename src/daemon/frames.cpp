/*
 * Turns control-channel text into command frames, has an ActionRunner carry the commands out and
 * shapes the replies. dispatch_command handles ping and task_available first, and neither is
 * acknowledged. For other types build picks the action and checks its required keys, require_id
 * supplies the id and run_caught executes the action. The resulting AckFrame is returned to the
 * caller, whereas a pong goes straight into the outbound channel.
 */
#include "daemon/frames.hpp"

#include <fmt/format.h>

#include "core/record.hpp"
#include "model/events.hpp"

namespace velmora::daemon {

namespace json = core::json;

VELMORA_RECORD(DaemonCommandFrame, field(id), field(type), field(session_id), field(text), field(reason),
               field(runtime_id), field(runtime_kind), field(workspace_path), field(prompt), field(project_id),
               field(issue_id), field(agent_id), field(task_id), field(args), field(env), field(thread_id),
               field(input), field(tail_limit), field(before_index), field(identity_fingerprint), field(from_offset),
               field(request_id), field(option_id), field(value))

core::Result<DaemonCommandFrame> read_frame(std::string_view text) { return json::read_text<DaemonCommandFrame>(text); }

// The ordered object keeps the keys in insertion order: id, type, ok. error and data are left out
// entirely when unset, not written as null.
std::string AckFrame::to_text() const {
    nlohmann::ordered_json o;
    o["id"] = id;
    o["type"] = "ack";
    o["ok"] = ok;
    if (error) o["error"] = *error;
    if (data) o["data"] = nlohmann::ordered_json(*data);
    std::string out;
    out.reserve(128);
    out += json::compact(o);
    return out;
}

// Doubled braces are fmt's escape for literal ones. `at` goes in without JSON escaping, so it must
// be text that needs none, such as a timestamp.
std::string ping_text(std::string_view at) { return fmt::format(R"({{"type":"ping","at":"{}"}})", at); }
std::string pong_text(std::string_view at) { return fmt::format(R"({{"type":"pong","at":"{}"}})", at); }

// Only an absent id is refused, and that ack carries an empty id; an id that is present but empty
// passes.
std::variant<std::string, AckFrame> require_id(const DaemonCommandFrame& frame) {
    if (!frame.id) return AckFrame::err("", "missing_id");
    return *frame.id;
}

namespace {

namespace asio = boost::asio;

// What a successful ack carries: nothing extra, the runner's result, or {} whatever the runner
// returned.
enum class AckOn { ok, value, empty_object };

// The first missing required key's code, in the table's order.
std::optional<std::string> first_missing(std::initializer_list<std::pair<std::string_view, bool>> keys) {
    // Stops at the first gap, so one code is reported even if several keys are absent: send_input
    // without session_id and text gives "missing_session_id".
    for (const auto& [name, present] : keys)
        if (!present) return fmt::format("missing_{}", name);
    return std::nullopt;
}

// build sets exactly one of action and missing; dispatch_command relies on this when it
// dereferences action after finding missing empty.
struct Built {
    std::optional<SessionAction> action;
    std::optional<std::string> missing;
    AckOn on_success = AckOn::ok;
};

// The variant of a known command other than "ping" and "task_available"; nullopt for an unknown name.
std::optional<Built> build(DaemonCommandFrame& f) {
    // A reference into the frame, so no branch may move f.type away while the comparisons still
    // need it.
    const std::string& t = f.type;
    auto has = [](const auto& o) { return o.has_value(); };
    auto check = [](std::initializer_list<std::pair<std::string_view, bool>> keys) { return first_missing(keys); };
    Built b;
    if (t == "send_input") {
        b.missing = check({{"session_id", has(f.session_id)}, {"text", has(f.text)}});
        if (!b.missing) b.action = action::SendInput{*f.session_id, *f.text};
    } else if (t == "stop_session") {
        b.missing = check({{"session_id", has(f.session_id)}});
        if (!b.missing) b.action = action::StopSession{*f.session_id};
    } else if (t == "claim_session") {
        b.missing = check({{"session_id", has(f.session_id)}});
        if (!b.missing) b.action = action::ClaimSession{*f.session_id, f.reason.value_or("manual")};
    } else if (t == "release_session") {
        b.missing = check({{"session_id", has(f.session_id)}});
        if (!b.missing) b.action = action::ReleaseSession{*f.session_id};
    } else if (t == "rescan_runtimes") {
        b.action = action::RescanRuntimes{};
        b.on_success = AckOn::value;
    } else if (t == "forget_runtime") {
        b.missing = check({{"runtime_id", has(f.runtime_id)}});
        if (!b.missing) b.action = action::ForgetRuntime{*f.runtime_id};
        // Set even when a key is missing; it has no effect then, because the error ack is returned
        // before on_success is read.
        b.on_success = AckOn::empty_object;
    } else if (t == "start_session_now") {
        b.missing = check(
            {{"runtime_kind", has(f.runtime_kind)}, {"workspace_path", has(f.workspace_path)}, {"prompt", has(f.prompt)}});
        // Just the three checked keys are dereferenced; the others are handed on as optionals, so
        // the runner can tell absent from given.
        if (!b.missing)
            b.action = action::StartSessionNow{*f.runtime_kind, *f.workspace_path, *f.prompt, f.project_id, f.issue_id,
                                               f.agent_id,      f.task_id,         f.args,    f.env};
        b.on_success = AckOn::value;
    } else if (t == "list_threads") {
        b.missing = check({{"runtime_kind", has(f.runtime_kind)}});
        if (!b.missing) b.action = action::ListThreads{*f.runtime_kind, f.workspace_path};
        b.on_success = AckOn::value;
    } else if (t == "read_thread") {
        b.missing = check({{"runtime_kind", has(f.runtime_kind)}, {"thread_id", has(f.thread_id)}});
        if (!b.missing)
            b.action = action::ReadThread{*f.runtime_kind, *f.thread_id, f.workspace_path, f.tail_limit, f.before_index};
        b.on_success = AckOn::value;
    } else if (t == "send_turn") {
        // An input that is present but empty counts as absent and gives "missing_input".
        const bool input = f.input && !f.input->empty();
        b.missing = check({{"runtime_kind", has(f.runtime_kind)}, {"thread_id", has(f.thread_id)}, {"input", input}});
        if (!b.missing) b.action = action::SendTurn{*f.runtime_kind, *f.thread_id, std::move(*f.input), f.workspace_path};
    } else if (t == "supports_app_server") {
        b.missing = check({{"runtime_kind", has(f.runtime_kind)}});
        if (!b.missing) b.action = action::SupportsAppServer{*f.runtime_kind};
        b.on_success = AckOn::value;
    } else if (t == "read_thread_delta") {
        // from_offset is not required: without it the action starts from 0.
        b.missing = check({{"runtime_kind", has(f.runtime_kind)}, {"thread_id", has(f.thread_id)}});
        if (!b.missing)
            b.action = action::ReadThreadDelta{*f.runtime_kind, *f.thread_id, f.workspace_path, f.identity_fingerprint,
                                               f.from_offset.value_or(0)};
        b.on_success = AckOn::value;
    } else if (t == "resolve_approval") {
        b.missing = check(
            {{"session_id", has(f.session_id)}, {"request_id", has(f.request_id)}, {"option_id", has(f.option_id)}});
        if (!b.missing) b.action = action::ResolveApproval{*f.session_id, *f.request_id, *f.option_id};
    } else if (t == "resolve_elicitation") {
        b.missing =
            check({{"session_id", has(f.session_id)}, {"request_id", has(f.request_id)}, {"value", has(f.value)}});
        if (!b.missing) b.action = action::ResolveElicitation{*f.session_id, *f.request_id, *f.value};
    } else {
        // Kept apart from a missing key: the caller answers this with "unknown_command".
        return std::nullopt;
    }
    return b;
}

// The runner's outcome; whatever it throws becomes an error outcome, so a command always gets an answer.
asio::awaitable<core::Result<nlohmann::json>> run_caught(ActionRunner& runner, SessionAction a) {
    std::optional<std::string> thrown;
    try {
        co_return co_await runner.run(std::move(a));
    } catch (const std::exception& e) {
        thrown = e.what();
    } catch (...) {
        thrown = "unknown exception";
    }
    // Reached only through one of the handlers, so thrown holds a message here.
    co_return core::failf("command failed: {}", *thrown);
}

}  // namespace

// The frame is owned by the coroutine, but runner is held by reference across suspensions and must
// outlive the command.
asio::awaitable<std::optional<AckFrame>> dispatch_command(DaemonCommandFrame frame, ActionRunner& runner,
                                                          core::Sender<Outbound> out) {
    // The send result is ignored, so a pong that cannot be queued is dropped and the command still
    // ends normally.
    if (frame.type == "ping") {
        Outbound pong = Pong{model::now_rfc3339()};
        (void)out.try_send(std::move(pong));
        co_return std::nullopt;
    }
    if (frame.type == "task_available") {
        // Awaited to its end, yet the outcome is discarded: neither success nor failure produces
        // an ack.
        SessionAction a = action::TaskAvailable{};
        (void)co_await run_caught(runner, std::move(a));
        co_return std::nullopt;
    }
    // The order of checks decides the answer. An unknown type without an id gets "unknown_command"
    // with an empty id; a known type without an id gets "missing_id", even if other keys are
    // missing too.
    auto built = build(frame);
    if (!built) co_return AckFrame::err(frame.id.value_or(""), "unknown_command");
    auto id = require_id(frame);
    if (auto* ack = std::get_if<AckFrame>(&id)) co_return std::move(*ack);
    std::string cid = std::get<std::string>(std::move(id));
    if (built->missing) co_return AckFrame::err(std::move(cid), std::move(*built->missing));
    auto outcome = co_await run_caught(runner, std::move(*built->action));
    // Only the outermost error message goes into the ack; any inner causes are not sent.
    if (!outcome) co_return AckFrame::err(std::move(cid), outcome.error().outermost());
    switch (built->on_success) {
        case AckOn::ok: co_return AckFrame::ok_ack(std::move(cid));
        case AckOn::value: co_return AckFrame::ok_with_data(std::move(cid), std::move(*outcome));
        case AckOn::empty_object: co_return AckFrame::ok_with_data(std::move(cid), nlohmann::json::object());
    }
    // The switch returns for each enumerator; this return keeps the coroutine from running off its
    // end without a value.
    co_return AckFrame::ok_ack(std::move(cid));
}

}  // namespace velmora::daemon

VELMORA_DEFINE_READERS(velmora::daemon, DaemonCommandFrame)
