/*
 * Forwards a post-session run to the automation module's hooks, so that its callers need to know
 * nothing but the PostSessionRunner interface. The factory at the end hands out the
 * implementation, which keeps no state between runs. A run sorts its arguments into two groups,
 * where to report and what was run, and answers with the summary that run_hooks returns.
 */
#include "runtime/post_session_runner.hpp"

#include "automation/post_session.hpp"

namespace velmora::runtime {

namespace {

class AutomationRunner final : public PostSessionRunner {
public:
    boost::asio::awaitable<model::PostSessionSummary> run(std::string session_id, std::string kind,
                                                          std::filesystem::path workspace, std::string prompt,
                                                          model::PostSessionOptions opts,
                                                          model::LogSender log_tx,
                                                          model::EventBroadcastPtr events_tx,
                                                          model::AppHandlePtr app,
                                                          std::optional<std::string> sandbox_profile) override {
        automation::post_session::EventOutlets out{std::move(app), std::move(log_tx), std::move(events_tx)};
        automation::post_session::RunContext ctx{std::move(session_id), std::move(kind), std::move(workspace),
                                                 std::move(prompt), std::move(sandbox_profile)};
        // The arguments came by value and live in this coroutine's frame, so they can be moved on
        // without leaving a reference to the caller's data.
        co_return co_await automation::post_session::run_hooks(std::move(out), std::move(ctx), std::move(opts));
    }
};

}  // namespace

std::shared_ptr<PostSessionRunner> make_post_session_runner() { return std::make_shared<AutomationRunner>(); }

}  // namespace velmora::runtime
