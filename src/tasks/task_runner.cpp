#include "tasks/task_runner.hpp"

#include <fstream>

#include <spdlog/spdlog.h>

#include "automation/session_log.hpp"
#include "automation/skills.hpp"
#include "core/async.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "discovery/tmux_backend.hpp"
#include "discovery/tmux_task.hpp"
#include "hooks/mcp_config.hpp"
#include "runtime/exec.hpp"
#include "runtime/manager.hpp"
#include "runtime/workdir.hpp"

namespace velmora::tasks {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::optional<model::PostSessionOptions> build_post_session_options(const cloud::ClaimedTask& task) {
    if (!task.input || !task.input->is_object()) return std::nullopt;
    auto flag = [&](const char* name) {
        auto it = task.input->find(name);
        return it != task.input->end() && it->is_boolean() && it->get<bool>();
    };
    const bool commit = flag("auto_commit"), pr = flag("auto_pr");
    if (!commit && !pr) return std::nullopt;
    model::PostSessionOptions o;
    o.auto_test = false;
    o.auto_commit = commit;
    o.auto_pr = pr;
    return o;
}

std::string short_id(std::string_view id) {
    const bool boundary = id.size() == 8 || (id.size() > 8 && (static_cast<unsigned char>(id[8]) & 0xC0) != 0x80);
    return std::string(boundary ? id.substr(0, 8) : id);
}

cloud::ClaimedAgent default_agent() { return cloud::ClaimedAgent{}; }

asio::awaitable<void> watch_pane(std::weak_ptr<runtime::RuntimeManager> runtime, std::string session_id,
                                 fs::path pane_log, std::string tmux_name, discovery::AgentToolSettings agent,
                                 core::Duration poll) {
    uint64_t offset = 0;
    for (uint64_t round = 1;; ++round) {
        co_await core::sleep_for(poll);
        auto rt = runtime.lock();
        if (!rt || !rt->live_handle(session_id)) co_return;
        rt.reset();
        if (round % 5 == 0) {
            auto alive = co_await discovery::TmuxBackend::has_session(tmux_name);
            if (alive && !*alive) co_return;
        }
        auto fresh = co_await core::run_blocking([&pane_log, &offset]() -> std::optional<std::string> {
            std::ifstream in(pane_log, std::ios::binary);
            if (!in) return std::nullopt;
            in.seekg(0, std::ios::end);
            const auto end = static_cast<uint64_t>(in.tellg());
            if (end <= offset) return std::nullopt;  // the offset never goes back
            in.seekg(static_cast<std::streamoff>(offset));
            std::string bytes(end - offset, '\0');
            in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            bytes.resize(static_cast<size_t>(in.gcount()));
            offset = end;
            return bytes;
        });
        if (!fresh) continue;
        auto reply = discovery::tmux_task::decide_response(core::utf8_lossy(*fresh), agent);
        if (!reply) continue;
        auto sent = co_await discovery::TmuxBackend::send_keys(tmux_name, *reply);
        if (!sent) co_return;
    }
}

namespace {

asio::awaitable<void> attach_terminal(std::string tmux_name, std::string task_id) {
    auto r = co_await discovery::tmux_task::open_terminal_attach(tmux_name);
    if (!r)
        spdlog::warn("open_terminal_attach failed{}{}", core::kv("task_id", task_id), core::kv("error", r.error().full()));
}

discovery::AgentToolSettings tool_settings(const cloud::ClaimedAgent& a) {
    return {a.custom_args, a.dangerously_skip_permissions, a.allowed_tools, a.disallowed_tools};
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

std::string local_path_missing(const cloud::ClaimedTask& t, const RuntimeBinding& b) {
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

asio::awaitable<void> write_mcp_files(const cloud::ClaimedTask& task, const RuntimeBinding& binding,
                                      const fs::path& work_dir, std::map<std::string, std::string>& env) {
    const auto& id = task.id;
    auto scope = hooks::mcp::McpScope::from_context("", *task.project_id, id, task.issue_id, task.mode_id);
    auto scope1 = scope;
    auto written = co_await hooks::mcp::write_task_scope_config(std::move(scope1));
    if (written) {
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
    auto discovery = co_await hooks::mcp::write_provider_discovery_config(std::move(provider), std::move(dir3),
                                                                          std::move(scope3));
    if (!discovery)
        spdlog::warn("task_runner: MCP discovery file write failed{}{}{}", core::kv("task_id", id),
                     core::kv("provider", binding.provider), core::kv("error", discovery.error().full()));
    else if (*discovery)
        spdlog::info("task_runner: MCP discovery file written{}{}{}", core::kv("task_id", id),
                     core::kv("provider", binding.provider), core::kv("discovery", (*discovery)->string()));
    else if (binding.provider != "claude")
        spdlog::info("task_runner: MCP discovery for this provider is a Phase 2 item{}{}", core::kv("task_id", id),
                     core::kv("provider", binding.provider));
}

}  // namespace

TaskRunner::TaskRunner(std::shared_ptr<cloud::TaskHttpSink> cloud, std::shared_ptr<runtime::RuntimeManager> runtime,
                       model::AppHandlePtr app, TaskRunnerOptions options)
    : cloud_(std::move(cloud)), runtime_(std::move(runtime)), app_(std::move(app)), options_(std::move(options)) {}

asio::awaitable<void> TaskRunner::run(RuntimeBinding binding, cloud::ClaimedTask task) {
    const std::string task_id = task.id, runtime_id = binding.runtime_id;
    auto started = co_await delegate_to_manager(std::move(binding), std::move(task));
    if (started) co_return;
    const std::string message = started.error().full();
    spdlog::error("task_runner: start_session_with_sink failed; bridge reported failure{}{}",
                  core::kv("task_id", task_id), core::kv("error", message));
    if (options_.notify_failed)
        options_.notify_failed(
            fmt::format("Task {} failed to start: {}. Review logs in Velmora.", short_id(task_id), message), task_id,
            runtime_id);
    cloud::TaskReport report{"failed", message, 1};
    auto reported = co_await cloud_->report(task_id, std::move(report));
    if (!reported)
        spdlog::warn("task_runner: failed to report task failure to backend{}{}", core::kv("task_id", task_id),
                     core::kv("error", reported.error().full()));
}

asio::awaitable<core::Result<void>> TaskRunner::delegate_to_manager(RuntimeBinding binding, cloud::ClaimedTask task) {
    const std::string id = task.id;
    spdlog::info("task starting via RuntimeManager::start_session_with_sink{}{}{}{}{}", core::kv("task_id", id),
                 core::kv("agent_id", task.agent_id), core::kv("runtime_id", binding.runtime_id),
                 core::kv("provider", binding.provider), core::kv("prior_work_dir", task.prior_work_dir.value_or("")));
    // The id names the session, the work area, the worktree, the MCP file and the tmux session.
    VCO_TRY_VOID(runtime::workdir::check_task_id(id));

    // Task work area.
    fs::path config;
    if (options_.config_dir) {
        config = *options_.config_dir;
    } else {
        auto c = core::config_dir();
        if (!c) co_return std::unexpected(std::move(c).error().context("resolving velmora config dir"));
        config = *c;
    }
    const fs::path area = config / "tasks" / id;
    auto made = co_await core::run_blocking([&area]() -> core::Result<void> {
        std::error_code ec;
        fs::create_directories(area, ec);
        if (ec) return core::fail(core::Error::from_errno(ec.value()).context(fmt::format("creating task workdir at {}", area.string())));
        if (!fs::exists(area / ".gitkeep", ec)) std::ofstream(area / ".gitkeep", std::ios::binary);
        return {};
    });
    VCO_TRY_VOID(made);

    // Project root.
    std::string root_text = task.prior_work_dir ? std::string(core::trim_unicode(*task.prior_work_dir)) : std::string();
    if (root_text.empty()) co_return core::fail(local_path_missing(task, binding));
    const fs::path root(root_text);

    std::map<std::string, std::string> env;
    env["VELMORA_TASK_ID"] = id;
    env["VELMORA_RUNTIME_ID"] = binding.runtime_id;
    if (task.prior_session_id) env["VELMORA_PRIOR_SESSION_ID"] = *task.prior_session_id;

    const cloud::ClaimedAgent agent = task.agent ? *task.agent : default_agent();
    for (const auto& [k, v] : agent.custom_env) {
        if (runtime::exec::is_env_key_blocked(k)) {
            spdlog::warn("agent.custom_env entry rejected by blocklist{}{}", core::kv("task_id", id), core::kv("env_key", k));
            continue;
        }
        env[k] = v;
    }

    // Isolation.
    fs::path work_dir = root;
    const bool isolate = agent.isolated_workdir || agent.max_concurrent_tasks >= 2;
    if (isolate && !agent.isolated_workdir)
        spdlog::info("auto-enabling isolated_workdir because agent.max_concurrent_tasks > 1{}{}{}", core::kv("task_id", id),
                     core::kv("agent", agent.name), core::kv("max_concurrent", agent.max_concurrent_tasks));
    if (isolate) {
        auto prepared = co_await runtime::workdir::prepare(root, id);
        if (prepared)
            work_dir = *prepared;
        else
            spdlog::warn("workdir isolation requested but failed; running in project root{}{}", core::kv("task_id", id),
                         core::kv("error", prepared.error().full()));
    }

    if (agent.show_terminal) env["VELMORA_SHOW_TERMINAL"] = "1";
    if (!agent.loaded_plugins.empty()) env["VELMORA_LOAD_PLUGINS"] = join(agent.loaded_plugins, ",");

    // Skills: a failed install counts as none.
    auto plugins = agent.loaded_plugins;
    auto provider = binding.provider;
    auto skill_dir = work_dir;
    auto skills = co_await automation::skills::install_for(std::move(skill_dir), std::move(provider), std::move(plugins));
    cloud::ClaimedAgent agent_copy = agent;
    if (skills)
        for (auto& p : skills->allow_patterns())
            if (std::find(agent_copy.allowed_tools.begin(), agent_copy.allowed_tools.end(), p) ==
                agent_copy.allowed_tools.end())
                agent_copy.allowed_tools.push_back(p);

    const auto plan = runtime::exec::plan_for(binding.provider, tool_settings(agent_copy), task.prompt.value_or(""));
    for (const auto& [k, v] : plan.env) env[k] = v;

    if (task.project_id) co_await write_mcp_files(task, binding, work_dir, env);

    runtime::CreateSessionArgs args;
    args.runtime_kind = binding.provider;
    args.workspace_path = core::utf8_lossy(work_dir.native());
    args.prompt = plan.prompt;
    args.env = env;
    args.args = plan.args;
    args.project_id = task.project_id;
    args.issue_id = task.issue_id;
    args.agent_id = task.agent_id;
    args.task_id = id;
    args.prior_session_id = task.prior_session_id;
    args.post_session_options = build_post_session_options(task);
    args.session_id_override = id;
    args.close_stdin_after_prompt = plan.close_stdin_after_prompt;
    args.tmux = agent_copy.show_terminal;
    args.mode_id = task.mode_id;

    auto ex = co_await asio::this_coro::executor;
    auto bridge = TaskHttpBridge::create(ex, cloud_, id, binding.runtime_id, binding.provider, app_, options_.bridge);
    bridge->spawn_heartbeat();

    model::SessionEventSinkPtr sink = bridge;
    auto started = co_await runtime_->start_session_with_sink(std::move(args), app_, std::move(sink));
    if (!started) {
        std::string message = started.error().full();
        co_await bridge->report_failed(std::move(message));
        co_return std::unexpected(std::move(started).error());
    }

    if (agent_copy.show_terminal) {
        auto name = discovery::TmuxBackend::session_name_for(id);
        if (!agent_copy.dangerously_skip_permissions && name) {
            auto pane_dir = automation::session_log::session_dir(runtime_->base_dir(), id);
            if (pane_dir) {
                std::weak_ptr<runtime::RuntimeManager> weak = runtime_;
                core::spawn_detached(ex,
                                     watch_pane(weak, id, *pane_dir / discovery::kPaneLogName, *name,
                                                       tool_settings(agent_copy), options_.pane_poll),
                                     "task_pane_watcher");
            }
        }
        if (name) core::spawn_detached(ex, attach_terminal(*name, id), "task_terminal_attach");
    }
    co_return core::Result<void>{};
}

}  // namespace velmora::tasks
