// Pending approvals and elicitations: answers by a human or the judge, and the reaper's default denial.
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "model/events.hpp"
#include "runtime/manager.hpp"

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

}  // namespace

std::chrono::steady_clock::time_point RuntimeManager::now() const {
    return services_.clock ? services_.clock() : std::chrono::steady_clock::now();
}

void RuntimeManager::register_approval(std::string request_id, PendingApproval record) {
    pending_approvals_.put(request_id, std::move(record));
}

std::optional<PendingApproval> RuntimeManager::pending_approval(const std::string& request_id) const {
    return pending_approvals_.get(request_id);
}

asio::awaitable<core::Result<void>> RuntimeManager::resolve_approval(std::string session_id, std::string request_id,
                                                                     std::string option_id) {
    co_return co_await answer_request(false, std::move(session_id), std::move(request_id), std::move(option_id));
}

asio::awaitable<core::Result<void>> RuntimeManager::resolve_elicitation(std::string session_id, std::string request_id,
                                                                        std::string value) {
    co_return co_await answer_request(true, std::move(session_id), std::move(request_id), std::move(value));
}

// Checks in this order; a failed check before the session lookup puts the request back unchanged,
// so its age keeps counting from its registration. Taking it out first makes exactly one party the
// one that answers.
asio::awaitable<core::Result<void>> RuntimeManager::answer_request(bool elicitation, std::string session_id,
                                                                   std::string request_id, std::string answer) {
    VCO_TRY_VOID(validate_session_id(session_id));
    auto rec = pending_approvals_.take(request_id);
    if (!rec)
        co_return core::failf("{} request_id {} not found or already resolved", elicitation ? "elicitation" : "approval",
                              request_id);
    if (rec->is_elicitation != elicitation) {
        pending_approvals_.put(request_id, std::move(*rec));
        co_return elicitation ? core::failf("request_id {} is an approval; use resolve_approval", request_id)
                              : core::failf("request_id {} is an elicitation; use resolve_elicitation", request_id);
    }
    if (rec->session_id != session_id) {
        pending_approvals_.put(request_id, std::move(*rec));
        co_return core::failf("request_id {} does not belong to session {}", request_id, session_id);
    }
    // From here on the request stays gone, whether the answer arrives or not.
    VCO_TRY(auto h, live_session(session_id));
    if (rec->responder) {
        // An elicitation's asker hears only whether a value was given.
        rec->responder->respond_decision(
            elicitation ? std::string(answer.empty() ? kDenyOption : kApproveOption) : answer);
    } else {
        VCO_TRY(auto adapter, co_await session_adapter(h));
        auto bytes = encode_answer(*adapter, *rec, answer);
        VCO_TRY_VOID(co_await send_stdin(h, session_id, std::move(bytes)));
    }
    // The broadcast only: no log, page or sink sees the answer.
    const auto at = model::now_rfc3339();
    if (elicitation)
        h->events_tx->send(model::ElicitationResolved{session_id, request_id, std::move(answer), at});
    else
        h->events_tx->send(model::ApprovalResolved{session_id, request_id, std::move(answer), at});
    co_return core::Result<void>{};
}

asio::awaitable<void> RuntimeManager::reap_expired_approvals(std::chrono::steady_clock::time_point now,
                                                             core::Duration max_age) {
    // Collected in one walk before any is removed; a request a judge run works on is not spared.
    std::vector<std::string> expired;
    for (const auto& [id, rec] : pending_approvals_.snapshot()) {
        const auto age = now > rec.created_at ? now - rec.created_at : core::Duration::zero();
        if (age >= max_age) expired.push_back(id);
    }
    for (const auto& id : expired) {
        auto rec = pending_approvals_.take(id);
        if (!rec) continue;  // answered in the meantime
        spdlog::warn("approval timed out — default-DENY{}{}", core::kv("request_id", id),
                     core::kv("session_id", rec->session_id));
        co_await deny_pending(id, std::move(*rec));
    }
}

asio::awaitable<void> RuntimeManager::deny_pending(std::string request_id, PendingApproval record) {
    if (record.responder) record.responder->respond_denied();
    auto h = live_handle(record.session_id);
    if (!h) co_return;  // nothing to write to and nobody to tell
    const std::string_view answer = record.is_elicitation ? std::string_view() : kDenyOption;
    if (!record.responder) {
        // A missing adapter or a closed channel only suppresses the write.
        if (auto adapter = co_await session_adapter(h)) {
            auto bytes = encode_answer(**adapter, record, answer);
            (void)co_await send_stdin(h, record.session_id, std::move(bytes));
        }
    }
    if (record.is_elicitation)
        h->events_tx->send(model::ElicitationResolved{record.session_id, request_id, "", model::now_rfc3339()});
    else
        h->events_tx->send(
            model::ApprovalResolved{record.session_id, request_id, std::string(kDenyOption), model::now_rfc3339()});
}

}  // namespace velmora::runtime
