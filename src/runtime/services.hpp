#pragma once
// What the runtime needs of its neighbours: the small interfaces that start-up fills and tests fake.
// Kept apart from the manager so that the services above it (memory, the cloud mirror, the
// post-session run) implement them without seeing the manager.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/adapter.hpp"
#include "core/async.hpp"
#include "model/post_session_records.hpp"
#include "model/session_handle.hpp"
#include "runtime/judge.hpp"
#include "sandbox/sandbox.hpp"

namespace velmora::runtime {

struct StartHookResult {
    std::string injection;
    std::vector<model::SessionEvent> events;  // emitted after session_started, in this order
    std::string project_memory_slug;
};

// Project and session memory. The end steps read the session's logged events.
class MemoryHooks {
public:
    virtual ~MemoryHooks() = default;
    virtual boost::asio::awaitable<StartHookResult> on_session_start(adapters::SessionContext ctx,
                                                                     std::string kind) = 0;
    // Completed sessions: last action, project memory, skill learning; the events to emit. The
    // runtime calls the end steps only once the terminal event is on disk, so the session's log,
    // `events_file`, holds it (a log of any size: it is read as it is needed, not handed over whole).
    virtual boost::asio::awaitable<std::vector<model::SessionEvent>> on_session_end(
        std::string session_id, std::string workspace, std::string prompt, std::filesystem::path events_file) = 0;
    // Failed and stopped sessions: the last action only.
    virtual boost::asio::awaitable<void> record_last_action(std::string session_id,
                                                            std::filesystem::path events_file) = 0;
};

class SandboxWrapper {
public:
    virtual ~SandboxWrapper() = default;
    // Wraps the command in place; the profile actually applied, or an error. `tool`: the runtime kind the
    // command runs, whose own state alone stays writable.
    virtual core::Result<std::string> wrap(adapters::CommandSpec& cmd, const std::string& profile,
                                           const std::filesystem::path& workspace, const std::string& session_id,
                                           const std::filesystem::path& base_dir, const std::string& tool) = 0;
    // What the applied profile could not keep the agent from making in the workspace, taken once wrapped; at
    // the session's end `agent_made` answers those the agent made.
    virtual std::vector<sandbox::Unguarded> unguarded(const std::string& applied,
                                                                 const std::filesystem::path& workspace) {
        (void)applied;
        (void)workspace;
        return {};
    }
};
// The wrapper over the system's sandbox programs (bwrap).
std::shared_ptr<SandboxWrapper> os_sandbox();

// Builds the cloud mirror of one session.
class CloudMirrorFactory {
public:
    virtual ~CloudMirrorFactory() = default;
    virtual model::SessionEventSinkPtr make(const std::string& session_id) = 0;
};

class PostSessionRunner {
public:
    virtual ~PostSessionRunner() = default;
    // `sandbox_profile`: the profile the session ran under, if any; what its agent wrote runs under it too.
    virtual boost::asio::awaitable<model::PostSessionSummary> run(std::string session_id, std::string kind,
                                                                  std::filesystem::path workspace, std::string prompt,
                                                                  model::PostSessionOptions opts,
                                                                  model::LogSender log_tx,
                                                                  model::EventBroadcastPtr events_tx,
                                                                  model::AppHandlePtr app,
                                                                  std::optional<std::string> sandbox_profile) = 0;
};

// Each may be null: no memory, no sandbox (a start that asks for one fails; start-up hands in
// os_sandbox()), no cloud mirror, no post-session automation.
struct RuntimeServices {
    std::shared_ptr<MemoryHooks> memory;
    std::shared_ptr<SandboxWrapper> sandbox;
    std::shared_ptr<CloudMirrorFactory> mirror;
    std::shared_ptr<PostSessionRunner> post_session;
    // The monotonic clock of request ages (null: the steady clock) and the reaper's period; tests
    // turn them so that an expiry needs no five-minute wait.
    std::function<std::chrono::steady_clock::time_point()> clock;
    core::Duration reaper_interval = std::chrono::seconds(15);
    // The cloud's run modes and audit entries for the judge (null: requests are never judged), how
    // its run is made, and the period of its loop.
    std::shared_ptr<JudgeServices> judge;
    JudgeRunOptions judge_run;
    core::Duration judge_interval = std::chrono::seconds(3);
    // Pane sessions: how often the pane is checked, and after how many checks without new output it
    // counts as stalled (nullopt: 600 for codex, 300 for every other kind).
    core::Duration tmux_check_interval = std::chrono::seconds(1);
    std::optional<uint64_t> tmux_stall_checks;
};

}  // namespace velmora::runtime
