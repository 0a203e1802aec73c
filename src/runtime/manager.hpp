#pragma once
// The runtime manager: the registry of adapters and sessions, the start of a session from its
// creation arguments (a piped one then runs in its own output pipeline), the control of sessions,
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
#include "runtime/output_pipeline.hpp"
#include "runtime/services.hpp"
#include "runtime/session_args.hpp"

namespace velmora::runtime {

// The kinds of a start or retry the manager refuses; the messages stay "concurrency_limit_reached: kind={}
// limit={}" and "retry_exhausted: session {} has {}/{} retries".
enum class Refusal { concurrency_limit_reached, retry_exhausted };
constexpr std::string_view error_domain(Refusal) { return "runtime"; }

// ---- Views ----

struct SessionPublic {
    std::string id;
    std::string runtime_kind;
    std::string state;
    std::string workspace_path;
    std::string prompt;
    std::optional<std::string> started_at;
    std::optional<std::string> ended_at;
    std::optional<int32_t> exit_code;
    std::optional<std::string> project_id;
    std::optional<std::string> issue_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> task_id;
    std::string cloud_sync_status;
    std::string log_path;
    uint32_t retry_count = 0;
    uint32_t max_retries = 0;
    std::optional<std::string> parent_session_id;
    std::optional<std::string> tmux_session_name;
    std::optional<std::string> sandbox_profile;
    std::optional<model::PostSessionSummary> post_session;
    bool memory_loaded = false;
    std::optional<std::string> project_memory_slug;

    static SessionPublic from(const model::Session& s);
};

struct ListSessionsFilter {
    std::optional<std::string> runtime_kind;
};

nlohmann::ordered_json to_json(const RuntimeInfo& r);
nlohmann::ordered_json to_json(const SessionPublic& s);

// Hands each event to its members in order, each awaited.
class CompositeSink final : public model::SessionEventSink {
public:
    explicit CompositeSink(std::vector<model::SessionEventSinkPtr> sinks) : sinks_(std::move(sinks)) {}
    boost::asio::awaitable<void> handle(const model::SessionEvent& event) override;
    boost::asio::awaitable<void> handle_output(const std::vector<model::LogEntry>& entries) override;

private:
    std::vector<model::SessionEventSinkPtr> sinks_;
};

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

    // The start, step by step: reserve the slot, prepare the folders, store the record, memory,
    // build the command, launch.
    boost::asio::awaitable<core::Result<SessionPublic>> start_session_inner(CreateSessionArgs args,
                                                                            model::AppHandlePtr app,
                                                                            model::SessionEventSinkPtr sink);
    boost::asio::awaitable<core::Result<void>> reserve_slot(std::string kind, model::AppHandlePtr app,
                                                            core::Semaphore::Permit& reservation);
    boost::asio::awaitable<core::Result<std::filesystem::path>> prepare_folders(std::string id,
                                                                               std::string workspace_path);
    boost::asio::awaitable<model::SharedSession> store_record(std::string id, std::string kind,
                                                              const CreateSessionArgs& args,
                                                              std::filesystem::path events_file,
                                                              core::Semaphore::Permit& reservation);
    boost::asio::awaitable<std::vector<model::SessionEvent>> load_memory(adapters::SessionContext& ctx,
                                                                         std::string kind,
                                                                         model::SharedSession shared);
    // A session that ran under a confining sandbox profile, in its workspace.
    struct ConfinedOrigin {
        std::string session_id;
        std::string profile;
        std::filesystem::path workspace;
    };
    // The latest session that ran confined in `folder` (our working folder when none) or in a folder holding
    // it: a later run of ours there loads what its agent wrote, so it runs under the same profile.
    boost::asio::awaitable<std::optional<ConfinedOrigin>> confined_origin(std::optional<std::string> folder) const;
    // The origin's sandbox as a command's confinement; none without an origin, an error without a sandbox.
    boost::asio::awaitable<core::Result<adapters::Confine>> confinement_for(std::optional<std::string> folder,
                                                                           std::string tool) const;
    // The sandbox a continued session (a retry, a resume, a task that resumes a session) runs under: the one
    // of the session it continues, else the one of its workspace.
    boost::asio::awaitable<std::optional<ConfinedOrigin>> continued_origin(const CreateSessionArgs& args) const;
    boost::asio::awaitable<core::Result<adapters::CommandSpec>> build_command(adapters::AdapterPtr adapter,
                                                                            adapters::SessionContext& ctx,
                                                                            const CreateSessionArgs& args,
                                                                            model::SharedSession shared,
                                                                            std::vector<sandbox::Unguarded>& unguarded);
    // What the preparation hands to the launch.
    struct Launch {
        std::string id;
        std::string kind;
        adapters::AdapterPtr adapter;
        adapters::CommandSpec cmd;
        adapters::SessionContext ctx;
        CreateSessionArgs args;
        model::SharedSession record;
        model::AppHandlePtr app;
        model::SessionEventSinkPtr sink;
        std::filesystem::path events_file;
        std::vector<model::SessionEvent> memory_events;
        std::vector<sandbox::Unguarded> unguarded;
    };
    boost::asio::awaitable<core::Result<SessionPublic>> launch_piped(Launch launch);
    // The launched session goes live: its handle with the log writer, its entry in the table, its
    // record running, session_started and the memory events. `group`: a piped child's process group.
    // Answers the handle and the receiving end of its input channel.
    struct Live {
        model::SessionHandlePtr handle;
        core::Receiver<model::InputBytes> stdin_rx;
    };
    boost::asio::awaitable<Live> go_live(Launch& launch, std::optional<pid_t> group);
    // The end of every session, once its process has died and its output has closed: the record,
    // the terminal event, the end steps, and the session leaves the table.
    boost::asio::awaitable<void> finish(model::SessionHandlePtr handle, SessionOutcome outcome,
                                        EndSteps steps) override;
    void child_waited(const std::string& session_id) override;
    // The session in a detached tmux pane, run by its pane pipeline.
    boost::asio::awaitable<core::Result<SessionPublic>> launch_tmux(Launch launch);
    boost::asio::awaitable<void> fail_start(model::SharedSession rec, std::string id);
    // Changes the record under its lock and writes its file, in one step; the one writer of a live
    // session's "meta.json".
    boost::asio::awaitable<void> update_record(model::SessionCell& cell,
                                               const std::function<void(model::Session&)>& change) const;
    boost::asio::awaitable<uint32_t> count_active_locked(const std::string& kind) const;

    boost::asio::any_io_executor ex_;
    std::filesystem::path base_dir_;
    RuntimeServices services_;
    AdapterRegistry adapters_;
    CustomRuntimes custom_{adapters_, base_dir_};
    KindLimits limits_{adapters_};
    AgentThreads threads_{adapters_,
                          [this](std::optional<std::string> folder, std::string tool) {
                              return confinement_for(std::move(folder), std::move(tool));
                          }};
    // The running sessions, one entry each.
    LiveSessions live_;
    LockedMap<model::SharedSession> sessions_;
    std::shared_ptr<Approvals> approvals_;
    // The limit check and the reservation of a slot are one step under this lock; a reservation (a slot
    // of its kind in `starting_`) counts like an active session until the record is in `sessions_` or the
    // start has failed. The record goes in and its slot back under `handover_mu_`, which the count holds.
    core::AsyncMutex start_gate_;
    mutable std::mutex handover_mu_;
    core::Semaphore starting_;
};

}  // namespace velmora::runtime

VELMORA_DECLARE_READERS(velmora::runtime, CreateSessionArgs, ListSessionsFilter)
