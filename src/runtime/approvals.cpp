// Pending approvals and elicitations: answers by a person or the judge, the reaper's default denial,
// and the background loops of both.
#include "runtime/approvals.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "automation/session_log.hpp"
#include "core/log.hpp"
#include "model/events.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;

std::string PendingApproval::answer_for(std::string_view option_id) const {
    if (option_id == kApproveOption && yes_option_id) return *yes_option_id;
    if (option_id == kDenyOption && no_option_id) return *no_option_id;
    return std::string(option_id);
}

namespace {

// The bytes that answer `rec` on the tool's standard input.
std::string encode_answer(const adapters::RuntimeAdapter& a, const PendingApproval& rec, std::string_view answer) {
    if (rec.is_elicitation) return a.encode_input(answer);
    return a.encode_approval_response(rec.kind, rec.answer_for(answer));
}

// The reaper's or the judge's timer: it holds the part weakly and ends with it, holding it only for
// the length of one pass. The first tick completes at once, so the first pass runs right after start-up.
asio::awaitable<void> pass_loop(std::weak_ptr<Approvals> weak, core::Duration period, bool reaper) {
    core::Interval tick(co_await asio::this_coro::executor, period);
    for (;;) {
        co_await tick.tick();
        auto part = weak.lock();
        if (!part) co_return;
        if (reaper)
            co_await part->reap_expired_approvals(part->now(), kApprovalMaxAge);
        else
            co_await part->judge_pending_approvals();
    }
}

}  // namespace

asio::awaitable<core::Result<void>> queue_input(model::SessionHandlePtr h, std::string session_id,
                                                std::string bytes) {
    const bool queued = co_await h->stdin_tx.send(std::move(bytes));
    if (!queued) co_return core::failf("stdin channel closed for session {}", session_id);
    co_return core::Result<void>{};
}

Approvals::Approvals(asio::any_io_executor ex, std::weak_ptr<ApprovalHost> host, ApprovalOptions options)
    : ex_(std::move(ex)), host_(std::move(host)), options_(std::move(options)) {}

void Approvals::start() {
    core::spawn_detached(ex_, pass_loop(weak_from_this(), options_.reaper_interval, true), "approval reaper");
    core::spawn_detached(ex_, pass_loop(weak_from_this(), options_.judge_interval, false), "judge loop");
}

std::chrono::steady_clock::time_point Approvals::now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void Approvals::register_approval(std::string request_id, PendingApproval record) {
    pending_.put(request_id, std::move(record));
}

std::optional<PendingApproval> Approvals::pending_approval(const std::string& request_id) const {
    return pending_.get(request_id);
}

asio::awaitable<core::Result<void>> Approvals::resolve_approval(std::string session_id, std::string request_id,
                                                                std::string option_id) {
    co_return co_await answer_request(false, std::move(session_id), std::move(request_id), std::move(option_id));
}

asio::awaitable<core::Result<void>> Approvals::resolve_elicitation(std::string session_id, std::string request_id,
                                                                   std::string value) {
    co_return co_await answer_request(true, std::move(session_id), std::move(request_id), std::move(value));
}

// A failed check before the session lookup puts the request back unchanged, so its age keeps
// counting from its registration. Taking it out first makes exactly one party the one that answers.
asio::awaitable<core::Result<void>> Approvals::answer_request(bool elicitation, std::string session_id,
                                                              std::string request_id, std::string answer) {
    VCO_TRY_VOID(automation::session_log::validate_session_id(session_id));
    auto rec = pending_.take(request_id);
    if (!rec)
        co_return core::failf("{} request_id {} not found or already resolved", elicitation ? "elicitation" : "approval",
                              request_id);
    if (rec->is_elicitation != elicitation) {
        pending_.put(request_id, std::move(*rec));
        co_return elicitation ? core::failf("request_id {} is an approval; use resolve_approval", request_id)
                              : core::failf("request_id {} is an elicitation; use resolve_elicitation", request_id);
    }
    if (rec->session_id != session_id) {
        pending_.put(request_id, std::move(*rec));
        co_return core::failf("request_id {} does not belong to session {}", request_id, session_id);
    }
    // From here on the request stays gone, whether the answer arrives or not.
    auto host = host_.lock();
    auto h = host ? host->live_handle(session_id) : nullptr;
    if (!h) co_return core::failf("session {} is not running", session_id);
    if (rec->responder) {
        // An elicitation's asker hears only whether a value was given.
        rec->responder->respond_decision(
            elicitation ? std::string(answer.empty() ? kDenyOption : kApproveOption) : answer);
    } else {
        VCO_TRY(auto adapter, co_await host->session_adapter(h));
        auto bytes = encode_answer(*adapter, *rec, answer);
        VCO_TRY_VOID(co_await queue_input(h, session_id, std::move(bytes)));
    }
    // The broadcast only: no log, page or sink sees the answer.
    const auto at = model::now_rfc3339();
    if (elicitation)
        h->events_tx->send(model::ElicitationResolved{session_id, request_id, std::move(answer), at});
    else
        h->events_tx->send(model::ApprovalResolved{session_id, request_id, std::move(answer), at});
    co_return core::Result<void>{};
}

asio::awaitable<void> Approvals::reap_expired_approvals(std::chrono::steady_clock::time_point now,
                                                        core::Duration max_age) {
    // Collected in one walk before any is removed; a request a judge run works on is not spared.
    std::vector<std::string> expired;
    for (const auto& [id, rec] : pending_.snapshot()) {
        const auto age = now > rec.created_at ? now - rec.created_at : core::Duration::zero();
        if (age >= max_age) expired.push_back(id);
    }
    for (const auto& id : expired) {
        auto rec = pending_.take(id);
        if (!rec) continue;  // answered in the meantime
        spdlog::warn("approval timed out — default-DENY{}{}", core::kv("request_id", id),
                     core::kv("session_id", rec->session_id));
        co_await deny_pending(id, std::move(*rec));
    }
}

asio::awaitable<void> Approvals::deny_pending(std::string request_id, PendingApproval record) {
    if (record.responder) record.responder->respond_denied();
    auto host = host_.lock();
    auto h = host ? host->live_handle(record.session_id) : nullptr;
    if (!h) co_return;  // nothing to write to and nobody to tell
    const std::string_view answer = record.is_elicitation ? std::string_view() : kDenyOption;
    if (!record.responder) {
        // A missing adapter or a closed channel only suppresses the write.
        if (auto adapter = co_await host->session_adapter(h)) {
            auto bytes = encode_answer(**adapter, record, answer);
            (void)co_await queue_input(h, record.session_id, std::move(bytes));
        }
    }
    if (record.is_elicitation)
        h->events_tx->send(model::ElicitationResolved{record.session_id, request_id, "", model::now_rfc3339()});
    else
        h->events_tx->send(
            model::ApprovalResolved{record.session_id, request_id, std::string(kDenyOption), model::now_rfc3339()});
}

}  // namespace velmora::runtime
