#pragma once
// The open approval and elicitation requests of live sessions: who may answer them (a person, the
// judge, the reaper's default denial) and how the answer reaches the asking tool, the judge loop
// that answers the requests of sessions with a run mode, and the codex app-server threads whose
// requests become requests of their sessions. The manager owns one; what it needs of the sessions
// comes through `ApprovalHost`.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/adapter.hpp"
#include "core/async.hpp"
#include "model/session_handle.hpp"
#include "runtime/judge.hpp"
#include "runtime/live_sessions.hpp"
#include "runtime/locked_map.hpp"

namespace velmora::runtime {

// Answers a pending request for a party that asked other than the session's standard input. Both
// calls return at once; delivery happens in the background and logs its own failures.
class ApprovalResponder {
public:
    virtual ~ApprovalResponder() = default;
    virtual void respond_decision(std::string option_id) = 0;
    virtual void respond_denied() = 0;
};
using ApprovalResponderPtr = std::shared_ptr<ApprovalResponder>;

inline constexpr std::string_view kApproveOption = "approve";
inline constexpr std::string_view kDenyOption = "deny";
inline constexpr std::string_view kElicitationKind = "elicitation";
inline constexpr auto kApprovalMaxAge = std::chrono::seconds(300);

// One open approval or elicitation request, kept under its request id until it is answered or expires.
struct PendingApproval {
    std::string session_id;
    std::string kind;
    std::chrono::steady_clock::time_point created_at;
    bool is_elicitation = false;
    ApprovalResponderPtr responder;  // null: the answer goes to the session's standard input
    std::optional<std::chrono::steady_clock::time_point> judge_dispatched_at;
    std::string prompt;
    // A y/n prompt reads neither "approve" nor "deny": those are written as its own yes and no ids.
    std::optional<std::string> yes_option_id;
    std::optional<std::string> no_option_id;

    // The option id as the asking tool understands it.
    std::string answer_for(std::string_view option_id) const;
};

// What the requests need of the sessions they belong to.
class ApprovalHost {
public:
    virtual ~ApprovalHost() = default;
    // The live handle of a running session, or null.
    virtual model::SessionHandlePtr live_handle(const std::string& session_id) const = 0;
    // The adapter of a live session's kind, which encodes answers for its standard input.
    virtual boost::asio::awaitable<core::Result<adapters::AdapterPtr>> session_adapter(
        model::SessionHandlePtr h) const = 0;
    // The run mode of a live session that no person holds: its approvals go to the judge.
    virtual std::optional<SessionModeInfo> judged_mode(const std::string& session_id) const = 0;
    // Hands the session to a person (the judge was not sure enough).
    virtual boost::asio::awaitable<core::Result<void>> claim_session(std::string session_id, std::string reason) = 0;
};

struct ApprovalOptions {
    // The monotonic clock of request ages (null: the steady clock) and the reaper's period.
    std::function<std::chrono::steady_clock::time_point()> clock;
    core::Duration reaper_interval = std::chrono::seconds(15);
    // The cloud's run modes and audit entries (null: requests are never judged), how the judge's run
    // is made, and the period of its loop.
    std::shared_ptr<JudgeServices> judge;
    JudgeRunOptions judge_run;
    core::Duration judge_interval = std::chrono::seconds(3);
};

// Queues bytes for the session's standard input, waiting for room; success means queued, not read.
boost::asio::awaitable<core::Result<void>> queue_input(model::SessionHandlePtr h, std::string session_id,
                                                       std::string bytes);

class Approvals : public std::enable_shared_from_this<Approvals> {
public:
    Approvals(boost::asio::any_io_executor ex, std::weak_ptr<ApprovalHost> host, ApprovalOptions options);

    // The reaper and the judge loop. Both hold this part weakly, so they end with it; the reaper's
    // first pass runs at once.
    void start();

    std::chrono::steady_clock::time_point now() const;
    const boost::asio::any_io_executor& executor() const { return ex_; }

    // Replaces a request already registered under the id.
    void register_approval(std::string request_id, PendingApproval record);
    std::optional<PendingApproval> pending_approval(const std::string& request_id) const;
    // A person's (or the judge's) answer. Checks in this order: the session id, the request, its
    // kind, its session, the session being live; a failed check before the last leaves the request.
    boost::asio::awaitable<core::Result<void>> resolve_approval(std::string session_id, std::string request_id,
                                                                std::string option_id);
    boost::asio::awaitable<core::Result<void>> resolve_elicitation(std::string session_id, std::string request_id,
                                                                   std::string value);
    // One reaper pass: every request at least `max_age` old at `now` is removed and denied.
    boost::asio::awaitable<void> reap_expired_approvals(std::chrono::steady_clock::time_point now,
                                                        core::Duration max_age);
    boost::asio::awaitable<void> deny_pending(std::string request_id, PendingApproval record);

    // ---- The judge ----
    // One pass of the judge loop: every unjudged approval of a session with a run mode and no claim
    // gets its own judge run.
    boost::asio::awaitable<void> judge_pending_approvals();
    boost::asio::awaitable<void> judge_one(std::string request_id, std::string session_id, SessionModeInfo mode);
    void clear_judge_dispatched(const std::string& request_id);

    // ---- Codex app-server threads and their requests (runtime/codex_approvals) ----
    // Replaces an earlier session for the thread.
    void register_codex_thread(std::string thread_id, std::string session_id);
    void unregister_codex_thread(const std::string& thread_id);
    std::optional<std::string> codex_thread_session(const std::string& thread_id) const;
    // A pending request of a live session, answered through `responder`, announced on the session's
    // broadcast only; the new request id.
    core::Result<std::string> register_codex_approval(const std::string& session_id, const std::string& method,
                                                      const nlohmann::json& params, ApprovalResponderPtr responder);
    // True for the first caller only: the router starts at most once.
    bool claim_codex_router() { return !codex_router_started_.exchange(true); }

private:
    boost::asio::awaitable<core::Result<void>> answer_request(bool elicitation, std::string session_id,
                                                              std::string request_id, std::string answer);

    boost::asio::any_io_executor ex_;
    std::weak_ptr<ApprovalHost> host_;
    ApprovalOptions options_;
    LockedMap<PendingApproval> pending_;
    LockedMap<std::string> codex_threads_;  // codex app-server thread id -> session id
    std::atomic<bool> codex_router_started_{false};
};

}  // namespace velmora::runtime
