#pragma once
// The start of a session, step by step: reserve the slot of its kind, prepare its folders, store its record,
// memory, build its command, launch it (piped, into its output pipeline, or in a tmux pane) and put it in the
// manager's table of live sessions. The manager hands in its tables and the owner that runs the session on.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/adapter.hpp"
#include "core/async.hpp"
#include "model/session_handle.hpp"
#include "runtime/kinds.hpp"
#include "runtime/live_sessions.hpp"
#include "runtime/locked_map.hpp"
#include "runtime/services.hpp"
#include "runtime/session_args.hpp"
#include "runtime/session_end.hpp"
#include "runtime/views.hpp"

namespace velmora::runtime {

// Hands each event to its members in order, each awaited.
class CompositeSink final : public model::SessionEventSink {
public:
    explicit CompositeSink(std::vector<model::SessionEventSinkPtr> sinks) : sinks_(std::move(sinks)) {}
    boost::asio::awaitable<void> handle(const model::SessionEvent& event) override;
    boost::asio::awaitable<void> handle_output(const std::vector<model::LogEntry>& entries) override;

private:
    std::vector<model::SessionEventSinkPtr> sinks_;
};

// Changes the record under its lock and writes its file, in one step; the one writer of a live
// session's "meta.json".
boost::asio::awaitable<void> update_record(const std::filesystem::path& base_dir, model::SessionCell& cell,
                                           const std::function<void(model::Session&)>& change);

class SessionStarter {
public:
    // `sessions`: the records of every session, `live`: the running ones; both the manager's.
    SessionStarter(boost::asio::any_io_executor ex, const std::filesystem::path& base_dir,
                   const RuntimeServices& services, const AdapterRegistry& adapters, KindLimits& limits,
                   LockedMap<model::SharedSession>& sessions, LiveSessions& live);
    SessionStarter(const SessionStarter&) = delete;
    SessionStarter& operator=(const SessionStarter&) = delete;

    // The start, step by step; the launched session's pipeline runs it on through `owner` until its end.
    boost::asio::awaitable<core::Result<SessionPublic>> start(CreateSessionArgs args, model::AppHandlePtr app,
                                                              model::SessionEventSinkPtr sink,
                                                              std::shared_ptr<PipelineOwner> owner);
    // The sessions of the kind in the table that are still active.
    boost::asio::awaitable<uint32_t> count_active(std::string kind) const;
    // The sandbox of the latest session that ran confined in `folder` (our working folder when none) or in a
    // folder holding it, as a command's confinement: a later run of ours there loads what its agent wrote, so
    // it runs under the same profile. None without such a session, an error without a sandbox.
    boost::asio::awaitable<core::Result<adapters::Confine>> confinement_for(std::optional<std::string> folder,
                                                                           std::string tool) const;

private:
    boost::asio::awaitable<core::Result<void>> reserve_slot(std::string kind, model::AppHandlePtr app,
                                                            core::Semaphore::Permit& reservation);
    boost::asio::awaitable<uint32_t> count_active_locked(const std::string& kind) const;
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
    // The latest session that ran confined in `folder` or in a folder holding it (see confinement_for).
    boost::asio::awaitable<std::optional<ConfinedOrigin>> confined_origin(std::optional<std::string> folder) const;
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
        std::shared_ptr<PipelineOwner> owner;
    };
    boost::asio::awaitable<core::Result<SessionPublic>> launch_piped(Launch launch);
    // The session in a detached tmux pane, run by its pane pipeline.
    boost::asio::awaitable<core::Result<SessionPublic>> launch_tmux(Launch launch);
    // The launched session goes live: its handle with the log writer, its entry in the table, its
    // record running, session_started and the memory events. `group`: a piped child's process group.
    // Answers the handle and the receiving end of its input channel.
    struct Live {
        model::SessionHandlePtr handle;
        core::Receiver<model::InputBytes> stdin_rx;
    };
    boost::asio::awaitable<Live> go_live(Launch& launch, std::optional<pid_t> group);
    boost::asio::awaitable<void> fail_start(model::SharedSession rec, std::string id);

    boost::asio::any_io_executor ex_;
    const std::filesystem::path& base_dir_;
    const RuntimeServices& services_;
    const AdapterRegistry& adapters_;
    KindLimits& limits_;
    LockedMap<model::SharedSession>& sessions_;
    LiveSessions& live_;
    // The limit check and the reservation of a slot are one step under this lock; a reservation (a slot
    // of its kind in `starting_`) counts like an active session until the record is in `sessions_` or the
    // start has failed. The record goes in and its slot back under `handover_mu_`, which the count holds.
    core::AsyncMutex start_gate_;
    mutable std::mutex handover_mu_;
    core::Semaphore starting_;
};

}  // namespace velmora::runtime
