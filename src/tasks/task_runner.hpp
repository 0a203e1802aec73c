#pragma once
// Turns one task claimed from the cloud into one supervised session: the task's work area, the project
// root or an isolated worktree, the environment, skills, the command plan, MCP files, post-session
// options, the task bridge with its heartbeat, and the start. A start that fails is reported once by
// the bridge and once more by the runner. Once the session runs, the runner is done: the session
// reports through its bridge.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cloud/api_client.hpp"
#include "cloud/records.hpp"
#include "core/error.hpp"
#include "model/post_session_records.hpp"
#include "model/session_handle.hpp"
#include "tasks/task_bridge.hpp"
#include "tmux/tmux_task.hpp"

namespace velmora::runtime {
class RuntimeManager;
struct CreateSessionArgs;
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

// What a claimed task becomes, decided before anything is made: every choice of the run that needs no
// file, process or network. The steps of TaskRunner::delegate_to_manager carry it out.
struct TaskPlan {
    std::string task_id;
    std::filesystem::path work_area;  // <config>/tasks/<id>, made first
    // The trimmed prior_work_dir, or the "local_path_not_configured" error the run ends with once the work
    // area exists.
    core::Result<std::filesystem::path> project_root;
    cloud::ClaimedAgent agent;  // the task's, or the default one
    bool isolate = false;
    bool isolation_implied = false;  // by max_concurrent_tasks alone
    // The task's own variables, the agent's custom_env without the blocked keys, the terminal and plugin
    // switches; the command plan's and the MCP file's come later.
    std::map<std::string, std::string> env;
    std::vector<std::string> blocked_env_keys;
    std::string prompt;
    bool write_mcp = false;  // a task with a project
};

// The plan, or why the task cannot run at all: an id that is no UUID (nothing is made for it), or no
// configuration folder.
core::Result<TaskPlan> plan_task(const RuntimeBinding& binding, const cloud::ClaimedTask& task,
                                 core::Result<std::filesystem::path> config_dir);

// The agent with the installed skills' permission patterns added to its allowed tools, each once.
cloud::ClaimedAgent with_skill_patterns(cloud::ClaimedAgent agent, const std::vector<std::string>& patterns);

// The session's arguments once the work directory and the agent (with its skills) are known; the command
// plan's variables join the environment.
runtime::CreateSessionArgs session_args(const TaskPlan& plan, const RuntimeBinding& binding,
                                        const cloud::ClaimedTask& task, const std::filesystem::path& work_dir,
                                        const cloud::ClaimedAgent& agent);

// The pane watcher of a show-terminal task: answers y/n prompts in the pane from the agent's tool rules,
// reading only what the pane wrote since its last look; ends with the session, its tmux session, or a
// reply that cannot be sent.
boost::asio::awaitable<void> watch_pane(std::weak_ptr<runtime::RuntimeManager> runtime, std::string session_id,
                                        std::filesystem::path pane_log, std::string tmux_name,
                                        tmux::AgentToolSettings agent, core::Duration poll);

class TaskRunner {
public:
    TaskRunner(std::shared_ptr<cloud::TaskHttpSink> cloud, std::shared_ptr<runtime::RuntimeManager> runtime,
               model::AppHandlePtr app, TaskRunnerOptions options = {});

    // Runs one claimed task up to its session's start; on any failure logs, notifies and reports
    // "failed" with exit code 1. Never fails. Releasing the claim slot is the caller's.
    boost::asio::awaitable<void> run(RuntimeBinding binding, cloud::ClaimedTask task);

    // The plan carried out: the work area, the project root or its worktree, skills, the session's
    // arguments, MCP files, the bridge with its heartbeat, the start, and a show-terminal task's pane
    // watcher and window. The error has its whole chain.
    boost::asio::awaitable<core::Result<void>> delegate_to_manager(RuntimeBinding binding, cloud::ClaimedTask task);

private:
    // A show-terminal task's pane watcher (unless it skips permissions) and terminal window.
    void start_terminal_tasks(boost::asio::any_io_executor ex, const std::string& id, const cloud::ClaimedAgent& agent);

    std::shared_ptr<cloud::TaskHttpSink> cloud_;
    std::shared_ptr<runtime::RuntimeManager> runtime_;
    model::AppHandlePtr app_;
    TaskRunnerOptions options_;
};

}  // namespace velmora::tasks
