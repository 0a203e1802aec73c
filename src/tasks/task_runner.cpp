/*
 * Takes a claimed task to a started session in two stages. First a plan is worked out from the
 * task and its runtime binding without touching files or processes, then the plan is carried out
 * step by step, where later steps use the directories, skills and variables that earlier ones
 * produced. The task id doubles as the session id, which lets the pane watcher find the live
 * session and its tmux name. An error on the way ends the run and is turned into a log line, a
 * notification and a report. What goes on after a successful start runs in detached coroutines.
 */
#include "tasks/task_runner.hpp"

#include <fstream>

#include <spdlog/spdlog.h>

#include "adapters/profile.hpp"
#include "automation/session_log.hpp"
#include "automation/skills.hpp"
#include "core/async.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "hooks/mcp_config.hpp"
#include "runtime/exec.hpp"
#include "runtime/manager.hpp"
#include "runtime/workdir.hpp"
#include "tmux/tmux_backend.hpp"
#include "tmux/tmux_task.hpp"

namespace velmora::tasks {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A flag counts only when it is the JSON boolean true; the string "true" or the number 1 reads as
// false. An input of {"auto_pr": true} gives auto_commit false and auto_pr true.
std::optional<model::PostSessionOptions> build_post_session_options(const cloud::ClaimedTask& task) {
    if (!task.input || !task.input->is_object()) return std::nullopt;
    auto flag = [&](const char* name) {
        auto it = task.input->find(name);
        return it != task.input->end() && it->is_boolean() && it->get<bool>();
    };
    const bool commit = flag("auto_commit"), pr = flag("auto_pr");
    if (!commit && !pr) return std::nullopt;
    model::PostSessionOptions o;
    // Set outright, so the task's input has no way to turn tests on here.
    o.auto_test = false;
    o.auto_commit = commit;
    o.auto_pr = pr;
    return o;
}

std::string short_id(std::string_view id) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 exactly for
    // them, and a cut before such a byte would split a character. In a UUID like "3f2a91c4-..."
    // byte 8 is '-', so the result is "3f2a91c4". An id shorter than eight bytes has no boundary
    // and comes back whole.
    const bool boundary = id.size() == 8 || (id.size() > 8 && (static_cast<unsigned char>(id[8]) & 0xC0) != 0x80);
    return std::string(boundary ? id.substr(0, 8) : id);
}

cloud::ClaimedAgent default_agent() { return cloud::ClaimedAgent{}; }

// The arguments are taken by value because the coroutine is started detached and outlives the call
// that made it.
asio::awaitable<void> watch_pane(std::weak_ptr<runtime::RuntimeManager> runtime, std::string session_id,
                                 fs::path pane_log, std::string tmux_name, tmux::AgentToolSettings agent,
                                 core::Duration poll) {
    // Counts the log bytes already looked at. Zero makes the first look read the log from its
    // beginning.
    uint64_t offset = 0;
    for (uint64_t round = 1;; ++round) {
        co_await core::sleep_for(poll);
        // The manager is locked afresh each round and released before the next wait, so this loop
        // does not keep it alive. A manager that is gone and a session that is no longer live both
        // end the watcher.
        auto rt = runtime.lock();
        if (!rt || !rt->live_handle(session_id)) co_return;
        rt.reset();
        // Asking tmux starts a process, so it happens in every fifth round, about every two
        // seconds at the default 400 ms poll. Only a definite "no such session" ends the loop; an
        // empty answer means tmux could not tell, and watching goes on.
        if (round % 5 == 0) {
            auto alive = co_await tmux::TmuxBackend::has_session(tmux_name);
            if (alive && !*alive) co_return;
        }
        // The file work runs off the coroutine's executor. Capturing by reference holds because
        // the coroutine waits here until the lambda is done.
        auto fresh = co_await core::run_blocking([&pane_log, &offset]() -> std::optional<std::string> {
            std::ifstream in(pane_log, std::ios::binary);
            // A log that cannot be opened counts as nothing new and is tried again in the next
            // round.
            if (!in) return std::nullopt;
            in.seekg(0, std::ios::end);
            const auto end = static_cast<uint64_t>(in.tellg());
            if (end <= offset) return std::nullopt;  // the offset never goes back
            // With offset 100 and a file of 130 bytes this reads the 30 new bytes and leaves the
            // offset at 130.
            in.seekg(static_cast<std::streamoff>(offset));
            std::string bytes(end - offset, '\0');
            in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // Cuts off the zero filler when the read gave fewer bytes than asked for.
            bytes.resize(static_cast<size_t>(in.gcount()));
            offset = end;
            return bytes;
        });
        if (!fresh) continue;
        // A look can begin or end in the middle of a multi-byte character, so the bytes are made
        // valid text before they are matched. Text from earlier looks is not judged again, which
        // keeps an answered prompt from getting a second reply.
        auto reply = tmux::tmux_task::decide_response(core::utf8_lossy(*fresh), agent);
        if (!reply) continue;
        auto sent = co_await tmux::TmuxBackend::send_keys(tmux_name, *reply);
        if (!sent) co_return;
    }
}

namespace {

asio::awaitable<void> attach_terminal(std::string tmux_name, std::string task_id) {
    // A window that fails to open is only logged; the session itself goes on without it.
    auto r = co_await tmux::tmux_task::open_terminal_attach(tmux_name);
    if (!r)
        spdlog::warn("open_terminal_attach failed{}{}", core::kv("task_id", task_id), core::kv("error", r.error().full()));
}

tmux::AgentToolSettings tool_settings(const cloud::ClaimedAgent& a) {
    // The braces fill the settings by position, so a change in the order of AgentToolSettings has
    // to be followed here.
    return {a.custom_args, a.dangerously_skip_permissions, a.allowed_tools, a.disallowed_tools};
}

// The separator goes before each item but the first: "a" and "b" with "," give "a,b", and an empty
// list gives an empty string.
std::string join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

std::string local_path_missing(const cloud::ClaimedTask& t, const RuntimeBinding& b) {
    // The daemon id stands in for a device that sent no information about itself, so the message
    // still names something to look for.
    const std::string& device = t.device_info ? *t.device_info : t.daemon_id;
    std::string s = fmt::format("local_path_not_configured: device \"{}\" (daemon={}, runtime={}) has no project root "
                                "for this task.",
                                device, t.daemon_id, b.runtime_id);
    if (t.project_id) s += " project=" + *t.project_id;
    if (t.issue_id) s += " issue=" + *t.issue_id;
    s += fmt::format(" Open SPA → Project Settings → Local Paths, pick the tab for \"{}\", and set the project root.",
                     device);
    return s;
}

// The caller must have checked that the task has a project, since project_id is read unchecked;
// the plan's write_mcp flag stands for that check. `env` refers to the caller's map and must
// outlive the wait. None of the three writes can fail the task: an error is logged and the next
// write is still tried.
asio::awaitable<void> write_mcp_files(const cloud::ClaimedTask& task, const RuntimeBinding& binding,
                                      const fs::path& work_dir, std::map<std::string, std::string>& env) {
    const auto& id = task.id;
    auto scope = hooks::mcp::McpScope::from_context("", *task.project_id, id, task.issue_id, task.mode_id);
    // Each write consumes its scope by move, so it gets a copy and the original stays usable for
    // the next one.
    auto scope1 = scope;
    auto written = co_await hooks::mcp::write_task_scope_config(std::move(scope1));
    if (written) {
        // Set only after the write succeeded, so the session is not pointed at a file that could
        // not be written.
        env["VELMORA_MCP_CONFIG"] = written->string();
        spdlog::info("task_runner: MCP config written for task scope{}{}{}", core::kv("task_id", id),
                     core::kv("project_id", *task.project_id), core::kv("mcp_config", written->string()));
    } else {
        spdlog::warn("task_runner: MCP config write failed; task continues without MCP{}{}", core::kv("task_id", id),
                     core::kv("error", written.error().full()));
    }
    auto scope2 = scope;
    auto dir2 = work_dir;
    auto project = co_await hooks::mcp::write_project_mcp_json(std::move(dir2), std::move(scope2));
    if (project)
        spdlog::info("task_runner: project-level .mcp.json written/merged{}{}", core::kv("task_id", id),
                     core::kv("project_mcp", (work_dir / ".mcp.json").string()));
    else
        spdlog::warn("task_runner: project .mcp.json write failed{}{}", core::kv("task_id", id),
                     core::kv("error", project.error().full()));
    auto scope3 = scope;
    auto dir3 = work_dir;
    auto provider = binding.provider;
    // Three outcomes are told apart: an error, a written file, and success without a file. The
    // last is logged only when the provider has no profile or its profile does not read .mcp.json,
    // because otherwise the project file above is its way to the servers.
    auto discovery = co_await hooks::mcp::write_provider_discovery_config(std::move(provider), std::move(dir3),
                                                                          std::move(scope3));
    if (!discovery)
        spdlog::warn("task_runner: MCP discovery file write failed{}{}{}", core::kv("task_id", id),
                     core::kv("provider", binding.provider), core::kv("error", discovery.error().full()));
    else if (*discovery)
        spdlog::info("task_runner: MCP discovery file written{}{}{}", core::kv("task_id", id),
                     core::kv("provider", binding.provider), core::kv("discovery", (*discovery)->string()));
    else if (const auto* profile = adapters::find_profile(binding.provider); !profile || !profile->reads_project_mcp_json)
        spdlog::info("task_runner: MCP discovery for this provider is a Phase 2 item{}{}", core::kv("task_id", id),
                     core::kv("provider", binding.provider));
}

}  // namespace

core::Result<TaskPlan> plan_task(const RuntimeBinding& binding, const cloud::ClaimedTask& task,
                                 core::Result<fs::path> config_dir) {
    // The id names the session, the work area, the worktree, the MCP file and the tmux session.
    VTRY_VOID(runtime::workdir::check_task_id(task.id));
    // Reached only with an id that passed the check, which matters because the id becomes a folder
    // name below. The folder arrives as a result so that a failed lookup can be passed in as it is
    // and gets its context here.
    if (!config_dir) return std::unexpected(std::move(config_dir).error().context("resolving velmora config dir"));
    TaskPlan plan;
    plan.task_id = task.id;
    plan.work_area = *config_dir / "tasks" / task.id;
    // Surrounding blanks are dropped, so " /srv/app " becomes "/srv/app", and a value of blanks
    // alone counts as no root.
    const std::string root = task.prior_work_dir ? std::string(core::trim_unicode(*task.prior_work_dir)) : std::string();
    // The error is stored in the plan and does not end the planning; whoever uses the root has to
    // test it first.
    plan.project_root = root.empty() ? core::Result<fs::path>(core::fail(local_path_missing(task, binding)))
                                     : core::Result<fs::path>(fs::path(root));
    plan.agent = task.agent ? *task.agent : default_agent();
    const auto& agent = plan.agent;

    plan.env["VELMORA_TASK_ID"] = task.id;
    plan.env["VELMORA_RUNTIME_ID"] = binding.runtime_id;
    if (task.prior_session_id) plan.env["VELMORA_PRIOR_SESSION_ID"] = *task.prior_session_id;
    // The order settles conflicts: an unblocked custom entry replaces a variable set above it,
    // while the terminal and plugin switches below replace a custom entry of the same name.
    // Blocked keys are collected for the caller to log, as planning itself writes nothing.
    for (const auto& [k, v] : agent.custom_env) {
        if (runtime::exec::is_env_key_blocked(k)) plan.blocked_env_keys.push_back(k);
        else plan.env[k] = v;
    }
    // A string moved in: assigning the literal through operator[] gave g++ 12 a false -Wstringop-overflow (Release).
    if (agent.show_terminal) plan.env.insert_or_assign("VELMORA_SHOW_TERMINAL", std::string("1"));
    if (!agent.loaded_plugins.empty()) plan.env["VELMORA_LOAD_PLUGINS"] = join(agent.loaded_plugins, ",");

    // Two or more tasks at a time could otherwise work in the same project root. With
    // isolated_workdir false, a limit of 1 stays in the root, while a limit of 3 sets both isolate
    // and isolation_implied.
    plan.isolate = agent.isolated_workdir || agent.max_concurrent_tasks >= 2;
    plan.isolation_implied = plan.isolate && !agent.isolated_workdir;
    plan.prompt = task.prompt.value_or("");
    plan.write_mcp = task.project_id.has_value();
    return plan;
}

// The agent comes in by value, so the caller's record is unchanged. Each search covers the
// patterns just added, so a pattern listed twice is appended once; the existing order is kept.
cloud::ClaimedAgent with_skill_patterns(cloud::ClaimedAgent agent, const std::vector<std::string>& patterns) {
    auto& allowed = agent.allowed_tools;
    for (const auto& p : patterns)
        if (std::find(allowed.begin(), allowed.end(), p) == allowed.end()) allowed.push_back(p);
    return agent;
}

runtime::CreateSessionArgs session_args(const TaskPlan& plan, const RuntimeBinding& binding,
                                        const cloud::ClaimedTask& task, const fs::path& work_dir,
                                        const cloud::ClaimedAgent& agent) {
    // Settings come from the `agent` argument and not from plan.agent, which lacks the patterns of
    // the installed skills. The prompt and the arguments are then taken from the command plan,
    // since how a prompt is handed over depends on the provider.
    const auto exec = runtime::exec::plan_for(binding.provider, tool_settings(agent), plan.prompt);
    auto env = plan.env;
    // On a name clash the command plan's value wins over the task's and the agent's.
    for (const auto& [k, v] : exec.env) env[k] = v;
    // The session id is forced to the task id. The pane watcher looks the session up by that id,
    // and the session folder and tmux name are derived from it too, so another id here would break
    // those lookups.
    return runtime::CreateSessionArgs{.runtime_kind = binding.provider,
                                      .workspace_path = core::utf8_lossy(work_dir.native()),
                                      .prompt = exec.prompt,
                                      .env = std::move(env),
                                      .args = exec.args,
                                      .project_id = task.project_id,
                                      .issue_id = task.issue_id,
                                      .agent_id = task.agent_id,
                                      .task_id = plan.task_id,
                                      .prior_session_id = task.prior_session_id,
                                      .post_session_options = build_post_session_options(task),
                                      .session_id_override = plan.task_id,
                                      .close_stdin_after_prompt = exec.close_stdin_after_prompt,
                                      .tmux = agent.show_terminal,
                                      .mode_id = task.mode_id};
}

namespace {

asio::awaitable<core::Result<void>> make_work_area(fs::path area) {
    co_return co_await core::run_blocking([&area]() -> core::Result<void> {
        // With an error code the filesystem calls report failure as a value, which becomes this
        // function's error instead of an exception. A folder that already exists is no error, so
        // running the same id again passes.
        std::error_code ec;
        fs::create_directories(area, ec);
        if (ec)
            return core::fail(core::Error::from_errno(ec.value()).context(fmt::format("creating task workdir at {}", area.string())));
        if (!fs::exists(area / ".gitkeep", ec)) std::ofstream(area / ".gitkeep", std::ios::binary);
        return {};
    });
}

// The project root, or the task's own worktree of it when the plan isolates; a worktree that cannot be
// made leaves the root.
asio::awaitable<fs::path> isolated_work_dir(const TaskPlan& plan) {
    // Read unchecked: the caller has to return on a failed project_root before it calls this.
    const fs::path root = *plan.project_root;
    if (!plan.isolate) co_return root;
    if (plan.isolation_implied)
        spdlog::info("auto-enabling isolated_workdir because agent.max_concurrent_tasks > 1{}{}{}",
                     core::kv("task_id", plan.task_id), core::kv("agent", plan.agent.name),
                     core::kv("max_concurrent", plan.agent.max_concurrent_tasks));
    auto prepared = co_await runtime::workdir::prepare(root, plan.task_id);
    if (prepared) co_return *prepared;
    spdlog::warn("workdir isolation requested but failed; running in project root{}{}", core::kv("task_id", plan.task_id),
                 core::kv("error", prepared.error().full()));
    co_return root;
}

}  // namespace

TaskRunner::TaskRunner(std::shared_ptr<cloud::TaskHttpSink> cloud, std::shared_ptr<runtime::RuntimeManager> runtime,
                       model::AppHandlePtr app, TaskRunnerOptions options)
    : cloud_(std::move(cloud)), runtime_(std::move(runtime)), app_(std::move(app)), options_(std::move(options)) {}

asio::awaitable<void> TaskRunner::run(RuntimeBinding binding, cloud::ClaimedTask task) {
    // Copied first, because both records are moved away in the next call and the ids are still
    // needed to report a failure.
    const std::string task_id = task.id, runtime_id = binding.runtime_id;
    auto started = co_await delegate_to_manager(std::move(binding), std::move(task));
    if (started) co_return;
    const std::string message = started.error().full();
    spdlog::error("task_runner: start_session_with_sink failed; bridge reported failure{}{}",
                  core::kv("task_id", task_id), core::kv("error", message));
    // The notifier is optional, and calling an empty std::function would throw.
    if (options_.notify_failed)
        options_.notify_failed(
            fmt::format("Task {} failed to start: {}. Review logs in Velmora.", short_id(task_id), message), task_id,
            runtime_id);
    // A failure before the bridge exists, such as a bad id or a missing project root, reaches the
    // cloud through this report alone.
    cloud::TaskReport report{"failed", message, 1};
    auto reported = co_await cloud_->report(task_id, std::move(report));
    if (!reported)
        spdlog::warn("task_runner: failed to report task failure to backend{}{}", core::kv("task_id", task_id),
                     core::kv("error", reported.error().full()));
}

// The steps build on one another and stop at the first hard error. Skills, MCP files and isolation
// are soft: when they fail, the session still starts, with less.
asio::awaitable<core::Result<void>> TaskRunner::delegate_to_manager(RuntimeBinding binding, cloud::ClaimedTask task) {
    spdlog::info("task starting via RuntimeManager::start_session_with_sink{}{}{}{}{}", core::kv("task_id", task.id),
                 core::kv("agent_id", task.agent_id), core::kv("runtime_id", binding.runtime_id),
                 core::kv("provider", binding.provider), core::kv("prior_work_dir", task.prior_work_dir.value_or("")));
    auto planned = plan_task(binding, task, options_.config_dir ? core::Result<fs::path>(*options_.config_dir)
                                                                : core::config_dir());
    VCO_TRY(TaskPlan plan, std::move(planned));
    const std::string& id = plan.task_id;
    VCO_TRY_VOID(co_await make_work_area(plan.work_area));
    // Tested only after the work area was made, so a task without a project root leaves its folder
    // behind and then ends with the stored message.
    if (!plan.project_root) co_return std::unexpected(plan.project_root.error());
    // Just the name of a rejected variable is logged, not its value.
    for (const auto& key : plan.blocked_env_keys)
        spdlog::warn("agent.custom_env entry rejected by blocklist{}{}", core::kv("task_id", id), core::kv("env_key", key));
    const fs::path work_dir = co_await isolated_work_dir(plan);

    // Skills: a failed install counts as none.
    auto plugins = plan.agent.loaded_plugins;
    // The installer takes its arguments by move, so it gets copies; the binding and the work
    // directory are used again below.
    auto provider = binding.provider;
    auto skill_dir = work_dir;
    auto skills = co_await automation::skills::install_for(std::move(skill_dir), std::move(provider), std::move(plugins));
    const cloud::ClaimedAgent agent =
        with_skill_patterns(plan.agent, skills ? skills->allow_patterns() : std::vector<std::string>{});

    runtime::CreateSessionArgs args = session_args(plan, binding, task, work_dir, agent);
    // This must come before the start, where the arguments are moved away, and after session_args,
    // which always fills the environment that is dereferenced here.
    if (plan.write_mcp) co_await write_mcp_files(task, binding, work_dir, *args.env);

    auto ex = co_await asio::this_coro::executor;
    // The bridge is created and its heartbeat set going before the start is awaited, so both are
    // in place while the session comes up. The local pointer is kept beside the sink because the
    // sink is moved into the manager and a failed start still has to be reported through the
    // bridge.
    auto bridge = TaskHttpBridge::create(ex, cloud_, id, binding.runtime_id, binding.provider, app_, options_.bridge);
    bridge->spawn_heartbeat();
    model::SessionEventSinkPtr sink = bridge;
    auto started = co_await runtime_->start_session_with_sink(std::move(args), app_, std::move(sink));
    if (!started) {
        // The text is taken first, since the error itself is moved into the return value below.
        std::string message = started.error().full();
        co_await bridge->report_failed(std::move(message));
        co_return std::unexpected(std::move(started).error());
    }
    // Only after a successful start: a watcher launched earlier could find no live session and end
    // at once.
    if (agent.show_terminal) start_terminal_tasks(ex, id, agent);
    co_return core::Result<void>{};
}

void TaskRunner::start_terminal_tasks(asio::any_io_executor ex, const std::string& id, const cloud::ClaimedAgent& agent) {
    auto name = tmux::TmuxBackend::session_name_for(id);
    if (!name) return;
    // An agent that skips permissions gets no watcher, as it is not expected to ask. A missing
    // session folder also leaves out the watcher, but the terminal window below is opened either
    // way.
    if (!agent.dangerously_skip_permissions) {
        if (auto pane_dir = automation::session_log::session_dir(runtime_->base_dir(), id)) {
            // The weak pointer lets the manager be destroyed while the detached watcher is still
            // waiting.
            std::weak_ptr<runtime::RuntimeManager> weak = runtime_;
            core::spawn_detached(ex,
                                 watch_pane(weak, id, *pane_dir / tmux::kPaneLogName, *name, tool_settings(agent),
                                            options_.pane_poll),
                                 "task_pane_watcher");
        }
    }
    core::spawn_detached(ex, attach_terminal(*name, id), "task_terminal_attach");
}

}  // namespace velmora::tasks
