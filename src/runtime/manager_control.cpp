// Session control: input, stop, claim and release of live sessions; retry and resume of finished ones.
#include "runtime/manager.hpp"

#include "core/ids.hpp"
#include "model/events.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;
using model::SessionEvent;
using model::SessionState;

// Calls on a running session first find its handle and fail if there is none, then act through
// that handle: queue input, cancel, or emit an event. The session record is read and changed under
// its lock, in short scopes, so that the slower work after them runs without it. Retry and resume
// share one path: the finished record is checked and copied, and a new session with its own id
// starts from the copy, with the old one as its parent. Answers to approvals and elicitations go
// straight to approvals_.
inline constexpr std::string_view kPriorSessionEnv = "VELMORA_PRIOR_SESSION_ID";

// A malformed id fails in validation before the lookup, and a well-formed id without a handle
// gives "not running". On success the pointer is non-null, so callers use it without a test.
core::Result<model::SessionHandlePtr> RuntimeManager::live_session(const std::string& session_id) const {
    VTRY_VOID(validate_session_id(session_id));
    auto h = live_.handle(session_id);
    if (!h) return core::failf("session {} is not running", session_id);
    return h;
}

// The kind is copied out so that the lock is gone before the registry lookup. An unknown kind
// comes back as the error of require.
asio::awaitable<core::Result<adapters::AdapterPtr>> RuntimeManager::session_adapter(model::SessionHandlePtr h) const {
    std::string kind;
    {
        auto s = co_await h->session->lock();
        kind = s->runtime_kind;
    }
    co_return adapters_.require(kind);
}

asio::awaitable<core::Result<void>> RuntimeManager::send_input(std::string session_id, std::string text) {
    VCO_TRY(auto h, live_session(session_id));
    {
        auto s = co_await h->session->lock();
        // Only Running takes input: a session that is Pending or Stopping has a handle but is
        // refused here. The lock ends with this block, so the state can still change before the
        // bytes are queued, and the caller gets the result of queue_input.
        if (s->state != SessionState::Running)
            co_return core::failf("session {} is not accepting input (state={})", session_id,
                                  model::display_name(s->state));
    }
    VCO_TRY(auto adapter, co_await session_adapter(h));
    auto bytes = adapter->encode_input(text);
    co_return co_await queue_input(h, session_id, std::move(bytes));
}

// Asks for the stop and returns without waiting for the session to end.
asio::awaitable<core::Result<SessionPublic>> RuntimeManager::stop_session(std::string session_id) {
    VCO_TRY(auto h, live_session(session_id));
    {
        auto s = co_await h->session->lock();
        // A final state already written is left alone, and a second stop finds Stopping and
        // changes nothing.
        if (s->state == SessionState::Pending || s->state == SessionState::Running) s->state = SessionState::Stopping;
    }
    // After the lock is released: the session's own tasks lock the record to write the final state.
    h->cancel.cancel();
    // The lock is taken afresh, so the answer may show Stopping or already the final state.
    auto s = co_await h->session->lock();
    co_return SessionPublic::from(*s);
}

asio::awaitable<core::Result<void>> RuntimeManager::claim_session(std::string session_id, std::string reason) {
    VCO_TRY(auto h, live_session(session_id));
    // A session that ended meanwhile keeps no claim.
    if (!live_.set_claim(session_id, reason)) co_return core::failf("session {} is not running", session_id);
    // A named event: g++ 12 destroys a temporary inside a co_await operand twice.
    SessionEvent ev(model::DriverChanged{session_id, "human", std::move(reason), model::now_rfc3339()});
    // Emitted after the claim is stored, so whoever reacts to the event finds the reason through
    // claim_reason.
    co_await h->emit(std::move(ev));
    co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> RuntimeManager::release_session(std::string session_id) {
    VCO_TRY(auto h, live_session(session_id));
    // The result is not looked at: releasing a session that has no claim succeeds too and still
    // announces the agent as driver.
    live_.set_claim(session_id, std::nullopt);
    SessionEvent ev(model::DriverChanged{session_id, "agent", "manual", model::now_rfc3339()});
    co_await h->emit(std::move(ev));
    co_return core::Result<void>{};
}

std::optional<std::string> RuntimeManager::claim_reason(const std::string& session_id) const {
    return live_.claim(session_id);
}

asio::awaitable<core::Result<void>> RuntimeManager::resolve_approval(std::string session_id, std::string request_id,
                                                                     std::string option_id) {
    co_return co_await approvals_->resolve_approval(std::move(session_id), std::move(request_id),
                                                    std::move(option_id));
}

asio::awaitable<core::Result<void>> RuntimeManager::resolve_elicitation(std::string session_id, std::string request_id,
                                                                        std::string value) {
    co_return co_await approvals_->resolve_elicitation(std::move(session_id), std::move(request_id), std::move(value));
}

// A retry keeps the old prompt and uses up one of the allowed retries.
asio::awaitable<core::Result<SessionPublic>> RuntimeManager::retry_session(std::string session_id,
                                                                           model::AppHandlePtr app) {
    co_return co_await restart_finished(std::move(session_id), true, std::nullopt, std::move(app));
}

// A resume may bring a new prompt and is not held to the retry limit.
asio::awaitable<core::Result<SessionPublic>> RuntimeManager::resume_session(std::string session_id,
                                                                            std::optional<std::string> prompt_override,
                                                                            model::AppHandlePtr app) {
    co_return co_await restart_finished(std::move(session_id), false, std::move(prompt_override), std::move(app));
}

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::restart_finished(std::string session_id, bool retry,
                                                                              std::optional<std::string> prompt_override,
                                                                              model::AppHandlePtr app) {
    VCO_TRY_VOID(validate_session_id(session_id));
    auto rec = sessions_.get(session_id);
    if (!rec) co_return core::failf("session {} not found", session_id);
    model::Session old;
    {
        auto s = co_await (*rec)->lock();
        // An active session still has tasks that write its record, so only a finished one is
        // copied and started again.
        if (model::is_active(s->state))
            co_return core::failf("cannot {} session {} while in state {}", retry ? "retry" : "resume", session_id,
                                  model::display_name(s->state));
        // With max_retries 2, records with count 0 and 1 pass and their successors carry 1 and 2;
        // the one with 2 is refused as "2/2". With max_retries 0 the first retry is already
        // refused.
        if (retry && s->retry_count >= s->max_retries)
            co_return core::failf(Refusal::retry_exhausted, "retry_exhausted: session {} has {}/{} retries",
                                  session_id, s->retry_count, s->max_retries);
        // A full copy, so the start of the new session does not hold the old record's lock.
        old = *s;
    }
    // A resumed session starts again at 0 and so has the whole allowance before it. The count goes
    // into the new session; the old record keeps its own.
    const uint32_t retry_count = retry ? old.retry_count + 1 : 0;
    VCO_TRY(auto view, co_await clone_session_for(app, old, std::move(prompt_override), retry_count, old.max_retries));

    // Broadcast and pages only; a session that already ended gets no event.
    if (auto h = live_handle(view.id)) {
        // Both events carry the new session's id; only the resume event also names the old one.
        SessionEvent ev = retry ? SessionEvent(model::RetryScheduled{view.id, retry_count, model::now_rfc3339()})
                                : SessionEvent(model::SessionResumed{view.id, old.id, model::now_rfc3339()});
        h->events_tx->send(ev);
        model::emit_to_pages(app.get(), ev);
    }
    co_return view;
}

// args_from_record has to return with env set, since it is dereferenced untested. The prior id is
// overwritten at each restart: if A is restarted as B and B as C, C sees the id of B.
asio::awaitable<core::Result<SessionPublic>> RuntimeManager::clone_session_for(model::AppHandlePtr app,
                                                                               model::Session record,
                                                                               std::optional<std::string> prompt_override,
                                                                               uint32_t retry_count,
                                                                               uint32_t max_retries) {
    // The same session again, under this one as its parent, with its own prompt and counts.
    CreateSessionArgs a = args_from_record(record);
    // Presence decides, not content: an override that is an empty string still replaces the
    // prompt.
    if (prompt_override) a.prompt = std::move(*prompt_override);
    (*a.env)[std::string(kPriorSessionEnv)] = record.id;
    a.parent_session_id = record.id;
    a.retry_count = retry_count;
    a.max_retries = max_retries;
    co_return co_await start_session_inner(std::move(a), std::move(app), nullptr);
}

}  // namespace velmora::runtime
