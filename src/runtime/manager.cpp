// The manager: its construction with its approvals part, the small checks over its tables, the views, the
// start (handed to its session starter), and the control of sessions: input, stop, claim and release of live
// ones, retry and resume of finished ones.
#include "runtime/manager.hpp"

#include <algorithm>
#include <csignal>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "adapters/profile.hpp"
#include "automation/session_log.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "model/events.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;
using model::SessionEvent;
using model::SessionState;
using namespace std::chrono_literals;

namespace {

// How long an exit waits for the sessions it stopped to end.
constexpr auto kShutdownEndWait = 5s;

}  // namespace

// ---- Construction ----

RuntimeManager::RuntimeManager(asio::any_io_executor ex, std::filesystem::path base, RuntimeServices services)
    : ex_(std::move(ex)), base_dir_(std::move(base)), services_(std::move(services)) {}

// Builds the manager in two stages: the private constructor stores its arguments, then the steps
// that need a coroutine or a shared owner run here, before the caller gets the pointer. The
// approvals part comes last, so its timers start once the adapters, sessions and limits have been
// loaded.
asio::awaitable<std::shared_ptr<RuntimeManager>> RuntimeManager::create(asio::any_io_executor ex,
                                                                        std::filesystem::path base_dir,
                                                                        RuntimeServices services) {
    // The constructor is private, so std::make_shared could not reach it. The shared_ptr must
    // exist before the weak_ptr below is made from it, and shared_from_this in
    // start_session_with_sink depends on it too.
    std::shared_ptr<RuntimeManager> mgr(new RuntimeManager(std::move(ex), std::move(base_dir), std::move(services)));
    mgr->register_builtins();
    co_await mgr->custom_.load();
    co_await mgr->load_persisted_session_meta();
    co_await mgr->limits_.load(mgr->base_dir_);
    const auto& sv = mgr->services_;
    // The manager owns the approvals part and is also its host. The host goes in as a weak_ptr,
    // because a shared one would form a cycle that keeps both alive for good.
    mgr->approvals_ = std::make_shared<Approvals>(
        mgr->ex_, std::weak_ptr<ApprovalHost>(mgr),
        ApprovalOptions{sv.clock, sv.reaper_interval, sv.judge, sv.judge_run, sv.judge_interval});
    mgr->approvals_->start();
    co_return mgr;
}

void RuntimeManager::register_builtins() {
    for (auto& a : adapters::make_builtin_adapters()) register_adapter(std::move(a));
}

asio::awaitable<void> RuntimeManager::load_persisted_session_meta() {
    // The session log layer reads the records and applies the orphan rule (rewriting each changed file).
    auto records = co_await automation::session_log::load_persisted_sessions(base_dir_);
    for (auto& r : records) {
        // Copied first: the next statement moves the record away, and a key referring to r.id
        // would then name a moved-from string.
        auto id = r.id;
        // A record already in the table under this id stays, and the loaded one is dropped.
        sessions_.put_if_absent(id, std::make_shared<model::SessionCell>(std::move(r)));
    }
}

// ---- Small checks ----

asio::awaitable<uint32_t> RuntimeManager::count_active_for_kind(std::string kind) const {
    co_return co_await starter_.count_active(std::move(kind));
}

core::Result<void> RuntimeManager::validate_session_id(std::string_view id) {
    return automation::session_log::validate_session_id(id);
}

// Cancels first, signals the process groups still registered after a short grace, then polls until
// the sessions are gone or the wait runs out. With nothing live it returns at once and skips the
// grace.
asio::awaitable<void> RuntimeManager::shutdown_all() {
    auto live = live_.handles();
    if (live.empty()) co_return;
    // Taken before the cancel, because an ended session takes its token out of the table with it.
    // Asking the table later would miss logs that are still being written for sessions already
    // gone.
    const auto logs = live_.logs_settled();
    spdlog::info("runtime: shutting down live sessions{}", core::kv("count", live.size()));
    for (auto& h : live) h->cancel.cancel();
    co_await core::sleep_for(600ms);
    // Read after the grace, not before: a child whose leader was waited for meanwhile has had its
    // group cleared, so its id, possibly reused by then, gets no signal. The minus sign makes kill
    // address the whole process group rather than one process.
    for (pid_t group : live_.groups()) ::kill(-group, SIGTERM);
    // A session's end hands its terminal event to its sinks (a mirror may still be posting) and its log writer
    // syncs it to disk: the exit goes on once every session has ended and its log has settled, or after the wait.
    auto ended = [this, &logs] {
        // An empty table alone is not enough, since a session can leave it before its log has
        // settled. With no tokens, all_of is true and the table size decides.
        return live_.size() == 0 && std::all_of(logs.begin(), logs.end(), [](auto& t) { return t.is_cancelled(); });
    };
    // Counted from after the 600 ms grace, so the polling can bring the whole shutdown to about
    // 5.6 seconds. The steady clock keeps a change of the system time from stretching or cutting
    // the wait.
    const auto until = std::chrono::steady_clock::now() + kShutdownEndWait;
    while (!ended() && std::chrono::steady_clock::now() < until) co_await core::sleep_for(20ms);
    if (!ended()) spdlog::warn("runtime: sessions still ending at shutdown{}", core::kv("count", live_.size()));
}

model::SessionHandlePtr RuntimeManager::live_handle(const std::string& id) const { return live_.handle(id); }

// Gives nullopt in three cases that the caller cannot tell apart: a human holds the session, it
// was started without a mode, or it is not live. A release makes the stored mode visible again,
// because a claim hides it without erasing it.
std::optional<SessionModeInfo> RuntimeManager::judged_mode(const std::string& session_id) const {
    if (live_.claim(session_id)) return std::nullopt;
    return live_.mode(session_id);
}

// ---- The views ----

asio::awaitable<std::vector<RuntimeInfo>> RuntimeManager::list() const {
    std::vector<RuntimeInfo> out;
    // The loop walks a copy of the table, so its mutex is not held while detect() is awaited.
    // Adapters are probed one after another, so their detection times add up.
    for (auto& [kind, a] : adapters_.snapshot()) out.push_back(RuntimeInfo::make(*a, co_await a->detect()));
    // The table is an unordered map; sorting by kind gives callers the same order from call to
    // call.
    std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.kind < y.kind; });
    co_return out;
}

asio::awaitable<std::vector<SessionPublic>> RuntimeManager::list_sessions(std::optional<ListSessionsFilter> f) const {
    std::vector<SessionPublic> out;
    // Records are locked one at a time, so the list is not a picture of a single instant: an early
    // entry may have changed state before a later one is read.
    for (auto& [id, rec] : sessions_.snapshot()) {
        auto s = co_await rec->lock();
        // A missing filter and a filter without a kind both let the record through.
        if (!f || !f->runtime_kind || *f->runtime_kind == s->runtime_kind) out.push_back(SessionPublic::from(*s));
    }
    // Started sessions come first, the greatest start time leading, and those without one go last:
    // starts of 10:00, none and 12:00 come out as 12:00, 10:00, none. Two sessions without a start
    // compare false both ways, which the sort needs to treat them as equal.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        // Once this line is passed, both have a start or neither has, so testing a alone is enough
        // before both are dereferenced.
        if (a.started_at.has_value() != b.started_at.has_value()) return a.started_at.has_value();
        return a.started_at && *a.started_at > *b.started_at;
    });
    co_return out;
}

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::get_session(std::string id) const {
    // Looks in the table of records, not the live one, so finished sessions and those loaded at
    // startup are found as well.
    auto rec = sessions_.get(id);
    if (!rec) co_return core::failf("session {} not found", id);
    auto s = co_await (*rec)->lock();
    co_return SessionPublic::from(*s);
}

// ---- Start (runtime/session_starter) ----

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::start_session(CreateSessionArgs args,
                                                                           model::AppHandlePtr app) {
    co_return co_await start_session_with_sink(std::move(args), std::move(app), nullptr);
}

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::start_session_with_sink(CreateSessionArgs args,
                                                                                     model::AppHandlePtr app,
                                                                                     model::SessionEventSinkPtr sink) {
    // The launched session's pipeline runs on through the manager until its finish.
    std::shared_ptr<PipelineOwner> owner = shared_from_this();
    co_return co_await starter_.start(std::move(args), std::move(app), std::move(sink), std::move(owner));
}

// ---- Control ----

inline constexpr std::string_view kPriorSessionEnv = "VELMORA_PRIOR_SESSION_ID";

// The shared entry check of the control calls: a malformed id is refused before the lookup, and a
// success carries a non-null handle. The handle is shared, so it stays usable even if the session
// leaves the table during a later await.
core::Result<model::SessionHandlePtr> RuntimeManager::live_session(const std::string& session_id) const {
    VTRY_VOID(validate_session_id(session_id));
    auto h = live_.handle(session_id);
    if (!h) return core::failf("session {} is not running", session_id);
    return h;
}

asio::awaitable<core::Result<adapters::AdapterPtr>> RuntimeManager::session_adapter(model::SessionHandlePtr h) const {
    std::string kind;
    {
        // The kind is copied out so that the record's lock ends with this block, before the
        // registry is asked.
        auto s = co_await h->session->lock();
        kind = s->runtime_kind;
    }
    co_return adapters_.require(kind);
}

asio::awaitable<core::Result<void>> RuntimeManager::send_input(std::string session_id, std::string text) {
    VCO_TRY(auto h, live_session(session_id));
    {
        // The lock must end with this block, because session_adapter locks the same record again.
        // The state is therefore a check at one moment, and the session may stop running before
        // the bytes are queued.
        auto s = co_await h->session->lock();
        if (s->state != SessionState::Running)
            co_return core::failf("session {} is not accepting input (state={})", session_id,
                                  model::display_name(s->state));
    }
    VCO_TRY(auto adapter, co_await session_adapter(h));
    auto bytes = adapter->encode_input(text);
    co_return co_await queue_input(h, session_id, std::move(bytes));
}

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::stop_session(std::string session_id) {
    VCO_TRY(auto h, live_session(session_id));
    {
        auto s = co_await h->session->lock();
        // Other states are left as they are, so a stop that arrives late does not overwrite a
        // final state. The cancel below is sent in either case.
        if (s->state == SessionState::Pending || s->state == SessionState::Running) s->state = SessionState::Stopping;
    }
    // After the lock is released: the session's own tasks lock the record to write the final state.
    h->cancel.cancel();
    // Locked anew, so the answer shows the record as it is now: usually still stopping, but
    // already final if the session's tasks got there first.
    auto s = co_await h->session->lock();
    co_return SessionPublic::from(*s);
}

asio::awaitable<core::Result<void>> RuntimeManager::claim_session(std::string session_id, std::string reason) {
    VCO_TRY(auto h, live_session(session_id));
    // A session that ended meanwhile keeps no claim.
    if (!live_.set_claim(session_id, reason)) co_return core::failf("session {} is not running", session_id);
    // A named event: g++ 12 destroys a temporary inside a co_await operand twice.
    SessionEvent ev(model::DriverChanged{session_id, "human", std::move(reason), model::now_rfc3339()});
    // Sent after the claim is in the table, so whoever reacts to the event already finds
    // judged_mode answering nullopt.
    co_await h->emit(std::move(ev));
    co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> RuntimeManager::release_session(std::string session_id) {
    VCO_TRY(auto h, live_session(session_id));
    // No earlier claim is needed: releasing an unclaimed session clears nothing, still announces
    // the agent as driver and succeeds.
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

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::retry_session(std::string session_id,
                                                                           model::AppHandlePtr app) {
    // No prompt override, so a retry runs with the prompt of the old record.
    co_return co_await restart_finished(std::move(session_id), true, std::nullopt, std::move(app));
}

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::resume_session(std::string session_id,
                                                                            std::optional<std::string> prompt_override,
                                                                            model::AppHandlePtr app) {
    co_return co_await restart_finished(std::move(session_id), false, std::move(prompt_override), std::move(app));
}

// The common path of retry and resume: checks the finished record, starts a clone of it, then
// announces the clone. The old session's record is read but not changed.
asio::awaitable<core::Result<SessionPublic>> RuntimeManager::restart_finished(std::string session_id, bool retry,
                                                                              std::optional<std::string> prompt_override,
                                                                              model::AppHandlePtr app) {
    VCO_TRY_VOID(validate_session_id(session_id));
    auto rec = sessions_.get(session_id);
    if (!rec) co_return core::failf("session {} not found", session_id);
    model::Session old;
    {
        auto s = co_await (*rec)->lock();
        if (model::is_active(s->state))
            co_return core::failf("cannot {} session {} while in state {}", retry ? "retry" : "resume", session_id,
                                  model::display_name(s->state));
        // With max_retries 2, a record at count 1 may be retried and one at 2 is refused as 2/2; a
        // maximum of 0 refuses the first retry. A resume skips this check.
        if (retry && s->retry_count >= s->max_retries)
            co_return core::failf(Refusal::retry_exhausted, "retry_exhausted: session {} has {}/{} retries",
                                  session_id, s->retry_count, s->max_retries);
        // Copied whole so the clone can start without holding the old record's lock across the
        // whole launch.
        old = *s;
    }
    // From a record at count 1, a retry starts its clone at 2 and a resume at 0. The clone keeps
    // the old maximum, so the count carries on along a chain of retries.
    const uint32_t retry_count = retry ? old.retry_count + 1 : 0;
    VCO_TRY(auto view, co_await clone_session_for(app, old, std::move(prompt_override), retry_count, old.max_retries));

    // Broadcast and pages only; a session that already ended gets no event.
    if (auto h = live_handle(view.id)) {
        // Both events go out under the new session's id; the resume event also names the old one.
        SessionEvent ev = retry ? SessionEvent(model::RetryScheduled{view.id, retry_count, model::now_rfc3339()})
                                : SessionEvent(model::SessionResumed{view.id, old.id, model::now_rfc3339()});
        // Passed without a move, since the pages get the same event on the next line.
        h->events_tx->send(ev);
        model::emit_to_pages(app.get(), ev);
    }
    co_return view;
}

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::clone_session_for(model::AppHandlePtr app,
                                                                               model::Session record,
                                                                               std::optional<std::string> prompt_override,
                                                                               uint32_t retry_count,
                                                                               uint32_t max_retries) {
    // The same session again, under this one as its parent, with its own prompt and counts.
    CreateSessionArgs a = args_from_record(record);
    if (prompt_override) a.prompt = std::move(*prompt_override);
    (*a.env)[std::string(kPriorSessionEnv)] = record.id;
    // The parent is the direct predecessor, not the first of the chain: if B is cloned from A and
    // C from B, C names B.
    a.parent_session_id = record.id;
    a.retry_count = retry_count;
    a.max_retries = max_retries;
    // Goes through the ordinary start with no extra sink, so a clone passes the same start steps
    // as a new session and can fail there like one.
    co_return co_await start_session_with_sink(std::move(a), std::move(app), nullptr);
}

}  // namespace velmora::runtime
