// The gate's handlers around the pure decision (decide.hpp): the policies from the cache, the judge run
// within the gate's limit, and the reporting routes (audits and notices, all detached from the answer).
#include <spdlog/spdlog.h>

#include "automation/redact.hpp"
#include "cloud/api_client.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "hooks/hook_server.hpp"
#include "policy/registry.hpp"
#include "shell/bridge.hpp"

namespace velmora::hooks {

namespace asio = boost::asio;
using State = std::shared_ptr<const HookServerState>;

namespace {

// A tool call that read the hook script or the secret file would carry the secret to the cloud.
std::string without_secret(std::string text, const State& st) {
    // An empty secret has to return here: an empty search text matches at every position, and the
    // loop below would insert its marker without end.
    auto secret = st->secret ? st->secret->get() : std::nullopt;
    if (!secret || secret->empty()) return text;
    // The search goes on from the start of the marker just written, so several copies in one text
    // are all replaced.
    for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at))
        text.replace(at, secret->size(), "[redacted]");
    return text;
}

// The arguments are taken by value because the coroutine runs detached and outlives the handler
// that started it. References to the payload would dangle by the time the call returns.
asio::awaitable<void> audit_task(std::shared_ptr<cloud::ApiClient> api, std::string kind, std::string title,
                                 std::string content, std::string what) {
    auto r = co_await api->log_project_memory_entry("", std::move(kind), std::move(title), std::move(content));
    // Without a sign-in every call fails; the answer never waited for it.
    if (!r)
        spdlog::debug("hook_server: {} log_project_memory_entry failed (non-fatal){}", what,
                      core::kv("error", r.error().full()));
}

// Shared by the three audits. The content is redacted as JSON first, then made compact, and only
// then searched for the hook secret, so the finished text is ready before the task is started.
// Without an API client nothing is built or sent.
void start_audit(const State& st, std::string kind, std::string title, const nlohmann::json& content,
                 std::string what) {
    if (!st->api) return;
    // Tool input and output and prompts carry whatever the agent saw: the same redaction as every
    // other text that leaves for the cloud.
    auto text = without_secret(core::json::compact(automation::post_session::redact_json(content)), st);
    core::spawn_detached(st->ex, audit_task(st->api, std::move(kind), std::move(title), std::move(text), std::move(what)),
                         "hook audit");
}

// Owns its client and body for the same reason as `audit_task`. A failure is only logged at debug
// level, as the human is also told through the app's own event.
asio::awaitable<void> notice_task(std::shared_ptr<cloud::ApiClient> api, nlohmann::ordered_json body) {
    auto r = co_await api->post_json<nlohmann::json>("/api/me/terminal-interventions", std::move(body), true);
    if (!r)
        spdlog::debug("hook_server: intervention notify failed (non-fatal; e.g. not logged in){}",
                      core::kv("error", r.error().full()));
}

// Tells the app in this process that a call waits for the human. The window id is an empty string
// when no tab matched the call.
void emit_intervention(const State& st, const std::string& window_id, const std::string& cwd,
                       const std::string& tool_name, const std::string& reason) {
    if (!st->app) return;
    nlohmann::json payload = {{"cwd", cwd}, {"reason", reason}, {"toolName", tool_name}, {"windowId", window_id}};
    shell::bridge::emit_native(st->app.get(), "workbench", "intervention", std::move(payload));
}

// The cloud side of the same notice, sent detached so that the hook's answer does not wait for the
// network. A missing project is sent as JSON null, not as an empty string.
void notify_intervention_backend(const State& st, const std::string& window_id, const std::string& cwd,
                                 const std::string& tool_name, const std::string& reason,
                                 const std::optional<std::string>& project_id, const std::string& session_id) {
    if (!st->api) return;
    nlohmann::ordered_json body = {{"cwd", cwd},
                                   {"project_id", project_id ? nlohmann::ordered_json(*project_id) : nullptr},
                                   {"reason", reason},
                                   {"session_id", session_id},
                                   {"tool_name", tool_name},
                                   {"window_id", window_id}};
    core::spawn_detached(st->ex, notice_task(st->api, std::move(body)), "hook intervention notice");
}

// Records the verdict and its reason but not the tool's input; that is sent by the post-tool-use
// audit. The event name is a literal here because this handler has already settled which event it
// is.
void audit_pre_tool_use(const State& st, const PreToolUsePayload& p, std::string_view decision,
                        const std::string& reason) {
    const auto& c = p.common;
    nlohmann::json content = {{"cwd", c.cwd},
                              {"decision", decision},
                              {"hook_event_name", "PreToolUse"},
                              {"permission_mode", c.permission_mode},
                              {"reason", reason},
                              {"session_id", c.session_id},
                              {"tool_name", p.tool_name},
                              {"transcript_path", c.transcript_path}};
    start_audit(st, "terminal_pretooluse_audit", "terminal pretooluse: " + p.tool_name, content, "pre-tool-use audit");
}

// The judge within the gate's limit, counted from the request's start: the wait for a free slot
// takes from the same time, and past it the answer is the judge's time-out deny.
asio::awaitable<core::Result<runtime::JudgeRoute>> run_judge(State st, runtime::JudgeMode mode, std::string kind,
                                                             std::string details, std::string dir,
                                                             std::chrono::steady_clock::time_point started) {
    using namespace std::chrono;
    const auto limit = st->judge.time_limit;
    // Goes to zero or below once the limit has passed. With a limit of 30 s and 12 s spent since
    // the request began, it gives 18000 ms.
    auto left = [&] { return duration_cast<milliseconds>(limit - (steady_clock::now() - started)); };
    auto timed_out = [&] {
        return core::Result<runtime::JudgeRoute>(std::unexpected(
            core::Error(runtime::JudgeFailure::TimedOut, runtime::judge_timeout_message(limit))));
    };
    // Held until the judge has answered, also when it throws.
    core::Semaphore::Permit slot;
    // The local copy of the pointer keeps the semaphore alive across the waits below. Without a
    // semaphore the judge runs with no cap on parallel runs.
    if (std::shared_ptr<core::Semaphore> slots = st->judge_slots) {
        const auto wait = left();
        std::optional<core::Semaphore::Permit> got;
        // With no time left there is no point in queueing: `got` stays empty and the call ends as
        // timed out, the same as when the wait itself runs out.
        if (wait.count() > 0) {
            auto acquiring = slots->acquire_for(std::string(), st->judge_runs, wait);
            got = co_await std::move(acquiring);
        }
        if (!got) co_return timed_out();
        slot = std::move(*got);
    }
    runtime::JudgeRunOptions opts = st->judge;
    // The judge gets what the wait for a slot has left over. The last moment may have passed since
    // the slot was granted, so the value is held at 1 ms or more and never becomes zero or
    // negative.
    opts.time_limit = std::max(left(), milliseconds(1));
    auto route = co_await runtime::evaluate_judge_decision(st->ex, std::move(mode), std::move(kind), std::move(details),
                                                           std::move(dir), std::move(opts));
    // Given back as soon as the judge has ended, so the next waiting call need not wait for this
    // coroutine to be torn down.
    slot.release();
    // The judge was handed only the remaining time. Replacing its error makes the message name the
    // gate's whole limit, whether the time ran out in the queue or in the judge.
    if (!route && route.error().kind_as<runtime::JudgeFailure>() == runtime::JudgeFailure::TimedOut) co_return timed_out();
    co_return route;
}

// A judge that cannot run denies every untrusted call: the user has to learn why, once per cause.
void raise_judge_alert(const State& st, const core::Error& e) {
    // The failure's kind picks both the alert's key and its wording. An error with no kind, or
    // with another one, keeps the general "judge" cause set below.
    const auto failure = e.kind_as<runtime::JudgeFailure>();
    std::string cause = "judge";
    std::string what = "the AI judge could not run";
    if (failure == runtime::JudgeFailure::CannotStart) {
        cause = "judge-start";
        what = "the AI judge (claude) could not be started — is Claude Code installed and on the PATH?";
    } else if (failure == runtime::JudgeFailure::NoDecision) {
        cause = "judge-answer";
        what = "the AI judge gave no readable decision — is Claude Code signed in?";
    } else if (failure == runtime::JudgeFailure::TimedOut) {
        cause = "judge-time";
        what = "the AI judge did not answer in time";
    }
    const std::string text = "hook_server: " + what + "; untrusted tool calls are denied until it runs: " + e.outermost();
    // `raise` writes its own log line and shows the text once per cause, so the direct warning is
    // needed only when there are no alerts.
    if (st->alerts) st->alerts->raise(cause, text);
    else spdlog::warn("{}", text);
}

}  // namespace

// Carries one call from payload to answer: find the tab, load the policies, decide, run the judge
// if asked to, then report. The notices and the audit are started before the answer is returned,
// but none of them is waited for.
asio::awaitable<PreToolUseResponse> handle_pre_tool_use(State st, core::Result<PreToolUsePayload> read) {
    // Taken before anything else, so the time spent on loading policies counts against the judge's
    // limit too.
    const auto started = std::chrono::steady_clock::now();
    // An unreadable payload is denied at once, with no tab lookup, no notice and no audit, since
    // no field of it can be relied on.
    if (!read)
        co_return PreToolUseResponse::make(kDeny, "velmora hook: unparseable PreToolUse payload: " + read.error().full());
    // The payload lives in this coroutine's frame, which keeps the references below valid across
    // the waits.
    const PreToolUsePayload p = std::move(*read);
    const auto& cwd = p.common.cwd;
    const auto& session_id = p.common.session_id;

    std::optional<policy::TabEntry> tab;
    if (st->workbench) {
        st->workbench->note_session(session_id, cwd);
        tab = st->workbench->resolve(cwd, session_id);
    }
    const std::string window_id = tab ? tab->window_id : "";
    const std::optional<std::string> project_id = tab ? tab->project_id : std::nullopt;
    const std::optional<policy::ResolvedAuto> mode = tab ? std::optional(tab->mode) : std::nullopt;

    // A manual tab reads no policy; otherwise the files are read (off the I/O threads) only when changed.
    Policies policies;
    // For a manual tab the policies stay empty, which is fine because `decide` returns before it
    // looks at them.
    if (mode != policy::ResolvedAuto::manual) {
        // `bind` fills in a shared cache; the one made here serves a state without it and lasts
        // for this call only.
        auto cache = st->policies ? st->policies : std::make_shared<PolicyCache>();
        auto hit = cache->lookup(cwd);
        // The lambda refers to locals of this frame, so the load has to be awaited here and cannot
        // be detached.
        if (hit) policies = std::move(*hit);
        else policies = co_await core::run_blocking([&cache, &cwd] { return cache->load(cwd); });
    }

    Decision decision = decide(p, mode, policies);
    Outcome outcome;
    if (auto* judge = std::get_if<JudgeRequest>(&decision)) {
        auto route = co_await run_judge(st, std::move(judge->mode), std::move(judge->kind), std::move(judge->details),
                                        std::move(judge->dir), started);
        // The alert goes to the user, while the line below turns the same error into a deny for
        // the agent.
        if (!route) raise_judge_alert(st, route.error());
        outcome = judge_outcome_to_response(route);
    } else {
        outcome = std::get<Outcome>(std::move(decision));
    }
    // Reached both by a manual tab and by a judge that escalates; in either case someone has to be
    // told that the call is waiting.
    if (outcome.verdict == Verdict::ask) {
        emit_intervention(st, window_id, cwd, p.tool_name, outcome.reason);
        notify_intervention_backend(st, window_id, cwd, p.tool_name, outcome.reason, project_id, session_id);
    }
    const std::string_view verdict = wire_name(outcome.verdict);
    // The audit copies the reason, so it has to come before the move in the return below.
    audit_pre_tool_use(st, p, verdict, outcome.reason);
    co_return PreToolUseResponse::make(verdict, std::move(outcome.reason));
}

// Nothing is decided here: the prompt is tied to its tab, the app is told, and the audit is
// started.
void handle_user_prompt_submit(const State& st, UserPromptSubmitPayload p) {
    const auto& c = p.common;
    if (st->workbench) {
        st->workbench->note_session(c.session_id, c.cwd);
        auto tab = st->workbench->resolve(c.cwd, c.session_id);
        // The event links a session to a window, so it needs a matched tab and a session id. The
        // audit below is started even without them.
        if (tab && !c.session_id.empty() && st->app) {
            nlohmann::json payload = {{"cwd", c.cwd}, {"sessionId", c.session_id}, {"windowId", tab->window_id}};
            shell::bridge::emit_native(st->app.get(), "workbench", "session", std::move(payload));
        }
    }
    nlohmann::json content = {{"cwd", c.cwd},
                              {"hook_event_name", c.hook_event_name},
                              {"permission_mode", c.permission_mode},
                              {"prompt", p.prompt},
                              {"session_id", c.session_id},
                              {"transcript_path", c.transcript_path}};
    start_audit(st, "terminal_user_prompt", "terminal prompt: " + c.session_id, content, "user-prompt-submit");
}

// Does not touch the workbench. The tool's input and response go in whole, and `start_audit`
// redacts them before they are sent.
void handle_post_tool_use(const State& st, PostToolUsePayload p) {
    const auto& c = p.common;
    nlohmann::json content = {{"cwd", c.cwd},
                              {"hook_event_name", c.hook_event_name},
                              {"permission_mode", c.permission_mode},
                              {"session_id", c.session_id},
                              {"tool_input", p.tool_input},
                              {"tool_name", p.tool_name},
                              {"tool_response", p.tool_response},
                              {"transcript_path", c.transcript_path}};
    start_audit(st, "terminal_tool_audit", "terminal tool completed: " + p.tool_name, content, "post-tool-use");
}

}  // namespace velmora::hooks
