// The launch of a piped session into its output pipeline, and the events its output becomes.
#include <memory>

#include "core/ids.hpp"
#include "core/process.hpp"
#include "runtime/manager.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;
using model::SessionEvent;
using model::SessionState;
using namespace std::chrono_literals;

// Starts the child with its three streams piped, makes the session live, and hands the child, the
// input receiver and the handle to a detached pipeline that owns them from then on. Partial events
// from an adapter become session events here, and those that ask for an answer are first
// registered with approvals_ under a fresh id. A composite sink passes its input to its sinks in
// turn, each finishing before the next begins.
asio::awaitable<void> CompositeSink::handle(const SessionEvent& event) {
    for (const auto& s : sinks_) co_await s->handle(event);
}

asio::awaitable<void> CompositeSink::handle_output(const std::vector<model::LogEntry>& entries) {
    for (const auto& s : sinks_) co_await s->handle_output(entries);
}

// ---- Partial events ----

SessionEvent RuntimeManager::partial_to_event(const std::string& session_id, adapters::SessionEventPartial p) {
    // The request is in the table before its event leaves, so an answer to the event always finds it.
    std::string request_id;
    // Other kinds of partial register nothing and go on with an empty request id.
    if (auto* a = std::get_if<model::partial::ApprovalRequest>(&p)) {
        request_id = core::uuid_v4();
        // Kind and prompt are copied, not moved: `a` points into p, which still has to become the
        // event.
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

// Once the child has been waited for, the system may reuse its process number, so the group must
// no longer be signalled by it.
void RuntimeManager::child_waited(const std::string& session_id) { live_.forget_group(session_id); }

// ---- Launch ----

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::launch_piped(Launch l) {
    auto& id = l.id;
    auto& shared = l.record;
    l.cmd.stdin_mode(core::Stdio::pipe).stdout_mode(core::Stdio::pipe).stderr_mode(core::Stdio::pipe);
    auto child = core::spawn(ex_, l.cmd);
    if (!child) {
        // The handle does not exist yet, so a failed spawn only has the record to settle.
        co_await fail_start(shared, id);
        co_return std::unexpected(std::move(child.error()).context(fmt::format("spawning runtime {}", l.kind)));
    }

    // Must come before the pipeline, which needs the handle and the input receiver made here.
    auto live = co_await go_live(l, child->pid());
    auto handle = live.handle;

    OutputPipeline::Session session{.id = id, .handle = handle, .adapter = l.adapter};
    // The prompt goes to stdin only if the command line does not carry it already; otherwise the
    // tool would get it twice.
    if (l.adapter->feeds_prompt_via_stdin() && !l.adapter->command_carries_prompt(l.ctx) && !l.ctx.prompt.empty())
        session.prompt = l.ctx.prompt;
    // An explicit choice wins, even false over an adapter that would close.
    session.close_stdin_after_prompt =
        l.args.close_stdin_after_prompt.value_or(l.adapter->closes_stdin_after_prompt(l.ctx));
    auto pipeline = std::make_shared<OutputPipeline>(shared_from_this(), std::move(*child), std::move(live.stdin_rx),
                                                     std::move(session));
    core::spawn_detached(ex_, OutputPipeline::run(std::move(pipeline)), "session output pipeline");

    // The pipeline may already be running, so this snapshot can include its changes.
    auto s = co_await shared->lock();
    co_return SessionPublic::from(*s);
}

}  // namespace velmora::runtime
