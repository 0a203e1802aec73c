#pragma once
// Turns one task claimed from the cloud into one supervised session: the task's work area, the project
// root or an isolated worktree, the environment, skills, the command plan, MCP files, post-session
// options, the task bridge with its heartbeat, and the start. A start that fails is reported once by
// the bridge and once more by the runner. Once the session runs, the runner is done: the session
// reports through its bridge.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/api_client.hpp"
#include "cloud/records.hpp"
#include "core/error.hpp"
#include "discovery/tmux_task.hpp"
#include "model/post_session_records.hpp"
#include "model/session_handle.hpp"
#include "tasks/task_bridge.hpp"

namespace velmora::runtime {
class RuntimeManager;
}  // namespace velmora::runtime

namespace velmora::tasks {

// The registered runtime a task was claimed for.
struct RuntimeBinding {
    std::string runtime_id;  // the cloud's id of the registered runtime
    std::string provider;    // the runtime kind, e.g. "claude" or "custom:lint"
};

// A "task_failed" notification: body text, task id, runtime id. Start-up fills it with the desktop's.
using FailureNotifier = std::function<void(std::string body, std::string task_id, std::string runtime_id)>;

struct TaskRunnerOptions {
    // The configuration folder (the task work areas); unset: the user's.
    std::optional<std::filesystem::path> config_dir;
    BridgeTiming bridge;
    // How often the pane watcher of a show-terminal task looks at the pane's output.
    core::Duration pane_poll = std::chrono::milliseconds(400);
    FailureNotifier notify_failed;
};

// The flags auto_commit / auto_pr of the task's input; nothing when both are false.
std::optional<model::PostSessionOptions> build_post_session_options(const cloud::ClaimedTask& task);
// The first 8 bytes when they end on a character boundary, else the whole id.
std::string short_id(std::string_view id);
// The agent record of a task that names none.
cloud::ClaimedAgent default_agent();

// The pane watcher of a show-terminal task: answers y/n prompts in the pane from the agent's tool rules,
// reading only what the pane wrote since its last look; ends with the session, its tmux session, or a
// reply that cannot be sent.
boost::asio::awaitable<void> watch_pane(std::weak_ptr<runtime::RuntimeManager> runtime, std::string session_id,
                                        std::filesystem::path pane_log, std::string tmux_name,
                                        discovery::AgentToolSettings agent, core::Duration poll);

class TaskRunner {
public:
    TaskRunner(std::shared_ptr<cloud::TaskHttpSink> cloud, std::shared_ptr<runtime::RuntimeManager> runtime,
               model::AppHandlePtr app, TaskRunnerOptions options = {});

    // Runs one claimed task up to its session's start; on any failure logs, notifies and reports
    // "failed" with exit code 1. Never fails. Releasing the claim slot is the caller's.
    boost::asio::awaitable<void> run(RuntimeBinding binding, cloud::ClaimedTask task);

    // The preparation and the start; the error has its whole chain.
    boost::asio::awaitable<core::Result<void>> delegate_to_manager(RuntimeBinding binding, cloud::ClaimedTask task);

private:
    std::shared_ptr<cloud::TaskHttpSink> cloud_;
    std::shared_ptr<runtime::RuntimeManager> runtime_;
    model::AppHandlePtr app_;
    TaskRunnerOptions options_;
};

}  // namespace velmora::tasks
