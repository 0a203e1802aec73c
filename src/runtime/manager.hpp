#pragma once
// The runtime manager: the registry of adapters and sessions, the start of a session from its
// creation arguments (runtime/session_starter; a piped one then runs in its own output pipeline, a pane
// one in its pane pipeline), the control of sessions, the one end of every session,
// the open approval and elicitation requests (a part of their own, runtime/approvals). What belongs
// to the kinds (custom runtimes, per-kind limits, the agent tools' own threads) are small services it
// holds (runtime/kinds).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/adapter.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "discovery/custom_config.hpp"
#include "model/post_session_records.hpp"
#include "model/session_handle.hpp"
#include "runtime/approvals.hpp"
#include "runtime/kinds.hpp"
#include "runtime/live_sessions.hpp"
#include "runtime/locked_map.hpp"
#include "runtime/services.hpp"
#include "runtime/session_args.hpp"
#include "runtime/session_end.hpp"
#include "runtime/session_starter.hpp"
#include "runtime/views.hpp"

namespace velmora::runtime {

class RuntimeManager final : public ApprovalHost,
                             public PipelineOwner,
                             public std::enable_shared_from_this<RuntimeManager> {
public:
    // Built-in adapters, custom runtimes, persisted sessions (orphan rule), per-kind limits, then the
    // approval reaper and judge timers. Never fails; problems are logged and skipped.
    static boost::asio::awaitable<std::shared_ptr<RuntimeManager>> create(boost::asio::any_io_executor ex,
                                                                          std::filesystem::path base_dir,
                                                                          RuntimeServices services = {});

    const std::filesystem::path& base_dir() const { return base_dir_; }

    bool kind_is_valid(std::string_view kind) const { return adapters_.kind_is_valid(kind); }
    boost::asio::awaitable<uint32_t> count_active_for_kind(std::string kind) const;
    static core::Result<void> validate_session_id(std::string_view id);
    // Cancels every live session and waits 600 ms; then every piped agent still running gets SIGTERM to its
    // process group, since a stop gives a tool longer than the exit waits (tmux panes stay, by design). Then
    // waits, up to five seconds, until every session has ended.
    boost::asio::awaitable<void> shutdown_all();

    boost::asio::awaitable<std::vector<RuntimeInfo>> list() const;
    boost::asio::awaitable<std::vector<SessionPublic>> list_sessions(std::optional<ListSessionsFilter> filter) const;
    boost::asio::awaitable<core::Result<SessionPublic>> get_session(std::string id) const;

    boost::asio::awaitable<core::Result<SessionPublic>> start_session(CreateSessionArgs args, model::AppHandlePtr app);
    boost::asio::awaitable<core::Result<SessionPublic>> start_session_with_sink(CreateSessionArgs args,
                                                                                model::AppHandlePtr app,
                                                                                model::SessionEventSinkPtr sink);

    // ---- Control ----
    // Queues the text, encoded by the session's adapter, for its standard input.
    boost::asio::awaitable<core::Result<void>> send_input(std::string session_id, std::string text);
    // Marks the session stopping and cancels it; does not wait for the end.
    boost::asio::awaitable<core::Result<SessionPublic>> stop_session(std::string session_id);
    // Hands the session to a human (the reason is kept until a release) and back to the agent.
    boost::asio::awaitable<core::Result<void>> claim_session(std::string session_id, std::string reason) override;
    boost::asio::awaitable<core::Result<void>> release_session(std::string session_id);
    std::optional<std::string> claim_reason(const std::string& session_id) const;
    // A new session from a finished one: a retry counts against the budget, a resume starts at 0.
    boost::asio::awaitable<core::Result<SessionPublic>> retry_session(std::string session_id, model::AppHandlePtr app);
    boost::asio::awaitable<core::Result<SessionPublic>> resume_session(std::string session_id,
                                                                       std::optional<std::string> prompt_override,
                                                                       model::AppHandlePtr app);
    // The new session's events reach the pages through `app` (may be null) like any other session's.
    boost::asio::awaitable<core::Result<SessionPublic>> clone_session_for(model::AppHandlePtr app, model::Session record,
                                                                          std::optional<std::string> prompt_override,
                                                                          uint32_t retry_count, uint32_t max_retries);

    // ---- Approvals and elicitations (runtime/approvals) ----
    // The open requests, their reaper, the judge and the codex threads.
    Approvals& approvals() const { return *approvals_; }
    // A person's answer (the page commands and the control channel).
    boost::asio::awaitable<core::Result<void>> resolve_approval(std::string session_id, std::string request_id,
                                                                std::string option_id);
    boost::asio::awaitable<core::Result<void>> resolve_elicitation(std::string session_id, std::string request_id,
                                                                   std::string value);
    const boost::asio::any_io_executor& executor() const { return ex_; }

    // ---- What belongs to the kinds ----
    CustomRuntimes& custom_runtimes() { return custom_; }
    KindLimits& limits() { return limits_; }
    AgentThreads& threads() { return threads_; }

    // Registers under the adapter's kind, replacing an adapter already there.
    void register_adapter(adapters::AdapterPtr a) { adapters_.add(std::move(a)); }
    // The live handle of a running session (input channel, cancellation token), or null.
    model::SessionHandlePtr live_handle(const std::string& id) const override;
    adapters::AdapterPtr adapter(const std::string& kind) const { return adapters_.get(kind); }

    // A partial event of a session's output as a full event; a request is registered before its
    // event exists.
    model::SessionEvent partial_to_event(const std::string& session_id, adapters::SessionEventPartial p) override;

private:
    RuntimeManager(boost::asio::any_io_executor ex, std::filesystem::path base, RuntimeServices services);

    void register_builtins();
    boost::asio::awaitable<void> load_persisted_session_meta();
    core::Result<model::SessionHandlePtr> live_session(const std::string& session_id) const;
    // The adapter of a live session's kind, read under the record's lock.
    boost::asio::awaitable<core::Result<adapters::AdapterPtr>> session_adapter(
        model::SessionHandlePtr h) const override;
    std::optional<SessionModeInfo> judged_mode(const std::string& session_id) const override;
    boost::asio::awaitable<core::Result<SessionPublic>> restart_finished(std::string session_id, bool retry,
                                                                         std::optional<std::string> prompt_override,
                                                                         model::AppHandlePtr app);
    // The end of every session, once its process has died and its output has closed: the record,
    // the terminal event, the end steps, and the session leaves the table.
    boost::asio::awaitable<void> finish(model::SessionHandlePtr handle, SessionOutcome outcome,
                                        EndSteps steps) override;
    void child_waited(const std::string& session_id) override;

    boost::asio::any_io_executor ex_;
    std::filesystem::path base_dir_;
    RuntimeServices services_;
    AdapterRegistry adapters_;
    CustomRuntimes custom_{adapters_, base_dir_};
    KindLimits limits_{adapters_};
    AgentThreads threads_{adapters_,
                          [this](std::optional<std::string> folder, std::string tool) {
                              return starter_.confinement_for(std::move(folder), std::move(tool));
                          }};
    // The running sessions, one entry each.
    LiveSessions live_;
    LockedMap<model::SharedSession> sessions_;
    std::shared_ptr<Approvals> approvals_;
    // The start steps, over the tables above; the slot reservations are its own.
    SessionStarter starter_{ex_, base_dir_, services_, adapters_, limits_, sessions_, live_};
};

}  // namespace velmora::runtime
