// The judge loop's pass and one judge run: an approval request of a session with a run mode is
// judged by `claude -p`, then answered, or handed to a human when the judge is not sure enough.
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "runtime/approvals.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;

namespace {

// The shared pointer is a by-value parameter, so the coroutine's frame keeps the Approvals object
// alive for the whole detached run. Spawning the member judge_one directly would keep only a bare
// `this`, which could dangle while the judge is working.
asio::awaitable<void> judge_task(std::shared_ptr<Approvals> part, std::string request_id, std::string session_id,
                                 SessionModeInfo mode) {
    co_await part->judge_one(std::move(request_id), std::move(session_id), std::move(mode));
}

}  // namespace

void Approvals::clear_judge_dispatched(const std::string& request_id) {
    pending_.update(request_id, [](PendingApproval& p) {
        p.judge_dispatched_at.reset();
        return true;
    });
}

asio::awaitable<void> Approvals::judge_pending_approvals() {
    auto host = host_.lock();
    if (!host) co_return;
    std::vector<std::pair<std::string, std::string>> eligible;
    for (const auto& [id, rec] : pending_.snapshot()) {
        // judge_one answers through resolve_approval, so elicitations stay out. A set mark means
        // that a run has already been dispatched for the request.
        if (rec.is_elicitation || rec.judge_dispatched_at) continue;
        if (!host->judged_mode(rec.session_id)) continue;
        eligible.emplace_back(id, rec.session_id);
    }
    for (auto& [request_id, session_id] : eligible) {
        const auto at = now();
        // A second look under the lock: another pass or an answer may have come first.
        const bool marked = pending_.update(request_id, [at](PendingApproval& p) {
            if (p.judge_dispatched_at) return false;
            // The mark is set before the run is spawned because a run can outlast the loop's
            // period: with passes every 3 seconds and a run of 10, the passes at 3, 6 and 9
            // seconds must all skip this request.
            p.judge_dispatched_at = at;
            return true;
        });
        if (!marked) continue;
        // The mode is read again because the session may have been claimed or have ended since the
        // first loop. The mark must then come off, or later passes would go on skipping the
        // request.
        auto mode = host->judged_mode(session_id);
        if (!mode) {
            clear_judge_dispatched(request_id);
            continue;
        }
        core::spawn_detached(ex_, judge_task(shared_from_this(), request_id, session_id, std::move(*mode)),
                             "judge run");
    }
    co_return;
}

// Each exit on a failure before the decision clears the mark, so a later pass tries the request
// again. A request that has gone meanwhile needs no clearing.
asio::awaitable<void> Approvals::judge_one(std::string request_id, std::string session_id,
                                                SessionModeInfo mode) {
    auto services = options_.judge;
    if (!services) {
        spdlog::debug("judge_one: no ApiClient, skipping{}", core::kv("request_id", request_id));
        clear_judge_dispatched(request_id);
        co_return;
    }
    auto fetched = co_await services->fetch_run_mode(mode.mode_id);
    if (!fetched) {
        spdlog::warn("judge_one: fetch_run_mode failed{}", core::kv("error", fetched.error().full()));
        clear_judge_dispatched(request_id);
        co_return;
    }
    if (!*fetched) {
        spdlog::warn("judge_one: mode not found{}", core::kv("mode_id", mode.mode_id));
        clear_judge_dispatched(request_id);
        co_return;
    }
    // Read only after the awaited fetch, since a person or the reaper may have removed the request
    // during it.
    auto pending = pending_.get(request_id);
    if (!pending) co_return;

    auto route = co_await evaluate_judge_decision(ex_, std::move(**fetched), pending->kind, pending->prompt,
                                                  mode.workspace_path, options_.judge_run);
    if (!route) {
        spdlog::warn("judge_one: evaluate_judge_decision failed{}{}", core::kv("error", route.error().full()),
                     core::kv("request_id", request_id));
        clear_judge_dispatched(request_id);
        co_return;
    }
    spdlog::info("judge_one: decision{}{}{}{}", core::kv("request_id", request_id),
                 core::kv("decision", route->raw_decision), core::kv("confidence", route->confidence),
                 core::kv("reason", route->reason));
    std::string decision;
    if (route->escalate) {
        spdlog::info("judge_one: escalating to SPA (low confidence){}{}", core::kv("request_id", request_id),
                     core::kv("confidence", route->confidence));
        // The request stays pending for a person to answer. A successful claim makes judged_mode
        // return nothing, which keeps later passes away; if the claim fails, a later pass can
        // judge the request again.
        clear_judge_dispatched(request_id);
        auto host = host_.lock();
        core::Result<void> claimed = core::fail("the runtime has ended");
        if (host) claimed = co_await host->claim_session(session_id, "escalate");
        if (!claimed)
            spdlog::warn("judge_one: claim_session on escalate failed (non-fatal){}{}",
                         core::kv("error", claimed.error().full()), core::kv("session_id", session_id));
        decision = "escalate";
    } else {
        // The request may have been answered or have expired while the judge ran, so a failure
        // here is expected and only logged at debug level. The audit entry below records the
        // judge's decision either way.
        auto answered = co_await resolve_approval(session_id, request_id, route->decision);
        if (!answered)
            spdlog::debug("judge_one: resolve_approval ignored (already resolved){}{}",
                          core::kv("error", answered.error().full()), core::kv("request_id", request_id));
        decision = route->decision;
    }
    co_await audit_judge_decision(*services, mode.project_id.value_or(""), request_id, session_id,
                                  std::move(decision), route->reason, route->confidence);
}

}  // namespace velmora::runtime
