// What the pipelines need of the manager: the events of a session's output, the wait of a piped child, and
// the one finish of every session, piped or in a pane.
#include <malloc.h>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "automation/post_session.hpp"
#include "automation/session_log.hpp"
#include "core/git.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "runtime/manager.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;
using model::SessionEvent;
using model::SessionState;

// ---- Partial events ----

SessionEvent RuntimeManager::partial_to_event(const std::string& session_id, adapters::SessionEventPartial p) {
    // The request is in the table before its event leaves, so an answer to the event always finds it.
    std::string request_id;
    if (auto* a = std::get_if<model::partial::ApprovalRequest>(&p)) {
        request_id = core::uuid_v4();
        PendingApproval rec{.session_id = session_id, .kind = a->kind, .created_at = approvals_->now(), .prompt = a->prompt};
        // detect_yn_prompt lists Yes first, then No.
        if (a->kind == model::kShellYesNoKind && a->options.size() == 2) {
            rec.yes_option_id = a->options[0].id;
            rec.no_option_id = a->options[1].id;
        }
        approvals_->register_approval(request_id, std::move(rec));
    } else if (auto* e = std::get_if<model::partial::ElicitationRequest>(&p)) {
        request_id = core::uuid_v4();
        approvals_->register_approval(request_id, {.session_id = session_id,
                                                   .kind = std::string(kElicitationKind),
                                                   .created_at = approvals_->now(),
                                                   .is_elicitation = true,
                                                   .prompt = e->prompt});
    }
    return model::event_from_partial(std::move(p), session_id, std::move(request_id));
}

void RuntimeManager::child_waited(const std::string& session_id) { live_.forget_group(session_id); }

asio::awaitable<void> RuntimeManager::finish(model::SessionHandlePtr handle, SessionOutcome outcome, EndSteps steps) {
    auto& h = *handle;
    std::string id, workspace, prompt, kind;
    std::optional<model::PostSessionOptions> opts;
    std::optional<std::string> sandbox_profile;
    {
        auto s = co_await h.session->lock();
        id = s->id;
        workspace = s->workspace_path;
        prompt = s->prompt;
        kind = s->runtime_kind;
        opts = s->post_session_options;
        sandbox_profile = s->sandbox_profile;
    }
    const auto final_state = outcome.state;
    const auto exit_code = final_state == SessionState::Stopped ? std::nullopt : outcome.exit_code;
    const std::function<void(model::Session&)> ended = [&final_state, &exit_code](model::Session& s) {
        s.state = final_state;
        s.ended_at = core::now_rfc3339();
        s.exit_code = exit_code;
    };
    co_await update_record(base_dir_, *h.session, ended);
    // A file that runs code later, made by the agent where the sandbox could not refuse it: it is the agent's.
    const auto agent_files = sandbox::agent_made(live_.unguarded(id));
    for (const auto& made : agent_files) {
        spdlog::warn("sandbox: the agent made {} in the workspace; it is the agent's, and nothing of ours loads it{}",
                     made.string(), core::kv("session_id", id));
        SessionEvent note(model::Stderr{id,
                                        fmt::format("velmora: the sandboxed agent made {}; it is the agent's, review it "
                                                    "before a program outside the sandbox loads it",
                                                    made.string()),
                                        model::now_rfc3339()});
        co_await h.emit(std::move(note));
    }
    // Whether the agent pointed the workspace's repository elsewhere: then no git run of ours acts on it.
    const bool watched = sandbox_profile && automation::post_session::profile_confines(*sandbox_profile);
    if (watched) {
        std::filesystem::path ws(workspace);
        if (auto unchanged = co_await core::git::check_workspace(std::move(ws)); !unchanged) {
            const std::string why = unchanged.error().full();
            spdlog::warn("runtime: {}{}", why, core::kv("session_id", id));
            SessionEvent ev(model::Stderr{id, "velmora: " + why, model::now_rfc3339()});
            co_await h.emit(std::move(ev));
        }
    }
    co_await h.emit(std::move(outcome.terminal));

    if (steps.post_session && final_state == SessionState::Completed && opts &&
        (opts->auto_test || opts->auto_commit || opts->auto_pr) && services_.post_session) {
        auto summary = co_await services_.post_session->run(id, kind, workspace, prompt, *opts, h.log_tx, h.events_tx,
                                                            h.app, sandbox_profile);
        const std::function<void(model::Session&)> summarized = [&summary](model::Session& s) {
            s.post_session = std::move(summary);
        };
        co_await update_record(base_dir_, *h.session, summarized);
    }

    if (auto mem = services_.memory; mem && steps.memory) {
        // The log is read back once the writer says the terminal event is on disk.
        if (auto settled = live_.log_settled(id)) co_await settled->cancelled();
        // A path that cannot be the log's names no file: no events.
        auto logged = automation::session_log::events_path(base_dir_, id);
        std::filesystem::path file = logged ? std::move(*logged) : std::filesystem::path{};
        if (final_state == SessionState::Completed) {
            auto produced = co_await mem->on_session_end(id, workspace, prompt, std::move(file));
            for (auto& ev : produced) co_await h.emit(std::move(ev));
        } else {
            co_await mem->record_last_action(id, std::move(file));
        }
    }

    core::git::release_workspace(id);
    // Its handle, group, mode and claim go together: a later session under the same id starts clean.
    // The last of a burst gives back to the system what the burst's sessions freed: the allocator keeps
    // it otherwise. The trim walks the heap, so not on a runtime thread.
    if (live_.remove(id)) {
        const auto trim = [] { (void)::malloc_trim(0); };
        co_await core::run_blocking(trim);
    }
}

}  // namespace velmora::runtime
