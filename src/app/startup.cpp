/*
 * Builds the long-lived services in dependency order into one value, then supplies the callbacks
 * through which pages, tray and exit use them. Settings, session and API client come first because
 * the runtime, task runner, hook gate and daemon are constructed from them; the tray and main
 * window come last, when what they call exists. A missing autostart location, API client, tray or
 * main window ends start-up, while unreadable settings, a missing hook secret or a failed hook
 * installation is logged and start-up goes on. At the exit the order turns round: sessions end
 * before the gate that serves their hooks.
 */
#include "app/startup.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/notifications.hpp"
#include "app/window_commands.hpp"
#include "automation/redact.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/log_format.hpp"
#include "core/version.hpp"
#include "daemon/daemon.hpp"
#include "hooks/hook_server.hpp"
#include "hooks/judge_services.hpp"
#include "memory/hooks.hpp"
#include "policy/registry.hpp"
#include "runtime/manager.hpp"
#include "runtime/post_session_runner.hpp"
#include "tasks/cloud_mirror.hpp"
#include "tasks/task_bridge.hpp"
#include "tasks/task_runner.hpp"
#include "workbench/pty.hpp"

namespace velmora::app {

namespace {

// Every fatal return of set_up passes through here, so callers see one prefix whichever step
// failed.
core::Result<Services> fatal(core::Error e) {
    return std::unexpected(std::move(e).context("Failed to setup app"));
}

// The daemon runs claimed tasks through the task runner, and an adopted task reports through a bridge of its own.
class RunnerLauncher final : public daemon::TaskLauncher {
public:
    RunnerLauncher(boost::asio::any_io_executor ex, std::shared_ptr<tasks::TaskRunner> runner)
        : ex_(std::move(ex)), runner_(std::move(runner)) {}

    // A start without a binding passes a default-constructed one to the runner. The task finishes
    // only when the runner's own run does, so awaiting it covers the whole cloud task.
    boost::asio::awaitable<void> handle_task(daemon::TaskStart start) override {
        tasks::RuntimeBinding binding;
        if (start.binding) {
            binding.runtime_id = start.binding->runtime_id;
            binding.provider = start.binding->provider;
        }
        co_await runner_->run(std::move(binding), std::move(start.task));
    }

    // Bypasses the runner, since the task is already under way: the bridge alone is the event
    // sink. Its heartbeat is started before the sink is handed back, so the caller has no second
    // step to remember.
    model::SessionEventSinkPtr adopt_orphan(std::string task_id, std::shared_ptr<cloud::ApiClient> api,
                                            model::AppHandlePtr app) override {
        auto bridge = tasks::TaskHttpBridge::create(ex_, std::move(api), std::move(task_id), "", "", std::move(app));
        bridge->spawn_heartbeat();
        return bridge;
    }

private:
    boost::asio::any_io_executor ex_;
    std::shared_ptr<tasks::TaskRunner> runner_;
};
// Calls the reply exactly once, with compact JSON text on success or the moved error on failure;
// both the synchronous and the spawned path of command_invoker end here.
void answer(const Reply& reply, commands::Answer a) {
    if (a) reply(true, core::json::compact(*a));
    else reply(false, std::move(a).error());
}

// `row` is one of the dispatcher's own, which the task holds.
boost::asio::awaitable<void> run_command(std::shared_ptr<const commands::Dispatcher> dispatcher,
                                         const commands::Row* row, core::json::Value args, Reply reply) {
    commands::Answer a = co_await dispatcher->run(*row, std::move(args));
    answer(reply, std::move(a));
}

}  // namespace

// A port that does not override this reports an error, so switching the setting on cannot look
// successful where nothing was written.
core::Result<void> StartupPort::set_autostart(bool) { return core::fail("start at login is not supported here"); }

core::Result<Services> set_up(core::Runtime& rt, StartupPort& port, const StartupHooks& hooks) {
    Services s;
    std::shared_ptr<Desktop> desktop = port.desktop();
    s.app = desktop;
    s.folder_picker = port.folder_picker();
    // Holds the port by reference, so the port must outlive the returned services and every copy
    // of this callback.
    s.set_os_autostart = [&port](bool enabled) { return port.set_autostart(enabled); };

    // Tested before the settings are read and before the gate or daemon is spawned, so a refusal
    // here leaves no background task to end.
    if (auto r = port.check_autostart_location(); !r) return fatal(r.error());

    auto loaded = core::block_on(rt, shell::AppConfig::load_async());
    if (!loaded) {
        // The file and the reason, so the user can mend it; the reason is capped like every logged value.
        const auto path = shell::AppConfig::config_path();
        // The configuration path itself may be unavailable; the bare file name then stands in for
        // it in the log and the notice.
        const std::string file = path ? path->string() : "config.json";
        const std::string reason = core::log_excerpt(loaded.error().full());
        spdlog::warn("failed to load config; using defaults{}{}", core::kv("path", file), core::kv("error", reason));
        // Told where the user looks: started from a menu, nobody reads standard output.
        notifications::emit(desktop.get(), NotifyKind::SettingsFile,
                            fmt::format("{} could not be read, so the default settings are in use: {}", file, reason),
                            std::nullopt, std::nullopt);
    }
    shell::AppConfig cfg = loaded ? std::move(*loaded) : shell::AppConfig();
    // Both proxy values are copied out before the settings move into the lock: afterwards `cfg` is
    // moved-from, and reading them would mean taking the lock. The API client below needs them at
    // creation.
    const auto proxy_mode = cfg.proxy_mode;
    const auto proxy_url = cfg.proxy_url;
    s.config = std::make_shared<core::AsyncRwLock<shell::AppConfig>>(std::move(cfg));
    // Has to stand after `s.config` is set, because the window commands take that pointer, and
    // before the daemon is wired, because the daemon is created with the notifier set here.
    wire_desktop(s, desktop);
    std::error_code ec;
    // On Linux this link names the running binary. The error-code overload does not throw, so an
    // unreadable link yields an empty path and start-up continues.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    s.update_host.executable = ec ? std::filesystem::path() : exe;
    s.update_host.version = std::string(core::kVersion);

    s.auth = shell::session::new_shared_auth_session();

    auto api = cloud::ApiClient::create_with(s.config, s.auth, proxy_mode, proxy_url);
    if (!api) return fatal(api.error());
    s.api = std::move(*api);

    // The configuration folder, else the working folder: the runtime starts whatever the home says.
    std::filesystem::path base = core::config_dir().value_or(std::filesystem::path("."));
    // Learned skills keep text from the agent's output: nothing secret in it may reach the memory files.
    s.memory = std::make_shared<memory::MemoryService>(base, automation::post_session::redact_secrets);
    // Filled completely before it is moved into the runtime manager. The judge and the mirror
    // share the API client made above, and the memory service is the same object the page commands
    // get.
    runtime::RuntimeServices services;
    services.memory = s.memory;
    services.sandbox = runtime::os_sandbox();
    services.post_session = runtime::make_post_session_runner();
    services.judge = std::make_shared<hooks::CloudJudgeServices>(s.api);
    // Sessions without a cloud task are mirrored through the API client.
    services.mirror = std::make_shared<tasks::MirrorFactory>(rt.executor(), s.api);
    s.runtime = core::block_on(rt, runtime::RuntimeManager::create(rt.executor(), base, std::move(services)));

    tasks::TaskRunnerOptions task_options;
    // The callback owns a share of the desktop, so it stays usable after set_up has returned; the
    // task and runtime ids go along with the notice.
    task_options.notify_failed = [desktop](std::string body, std::string task_id, std::string runtime_id) {
        notifications::emit(desktop.get(), NotifyKind::TaskFailed, std::move(body), std::move(task_id),
                            std::move(runtime_id));
    };
    s.task_runner = std::make_shared<tasks::TaskRunner>(s.api, s.runtime, desktop, std::move(task_options));

    s.pty = workbench::PtyManager::create();
    s.workbench = std::make_shared<policy::WorkbenchRegistry>();

    auto secret = hooks::ensure_secret();
    if (secret) {
        s.hook_secret = std::make_shared<hooks::SecretHolder>(std::move(*secret));
    } else {
        spdlog::warn("claude_hooks: failed to create hook secret (non-fatal; hook calls get no decision from Velmora "
                     "until it exists){}",
                     core::kv("error", secret.error().full()));
        // An empty holder is still created, so the gate and the installation below receive the
        // same non-null object whether or not a secret exists.
        s.hook_secret = std::make_shared<hooks::SecretHolder>();
    }

    hooks::HookServerState gate;
    gate.ex = rt.executor();
    gate.app = desktop;
    gate.secret = s.hook_secret;
    gate.api = s.api;
    gate.workbench = s.workbench;
    // A gate that cannot start, or a judge that cannot run, is the user's to see, not only the log's.
    gate.alerts = std::make_shared<hooks::Alerts>([desktop](const std::string& text) {
        notifications::emit(desktop.get(), NotifyKind::HookGate, text, std::nullopt, std::nullopt);
    });
    // Made before the task is spawned so that the services and the gate share one handle, through
    // which the exit stops it. Spawning does not wait: the gate may not be running yet when the
    // next step begins.
    s.hook_gate = std::make_shared<hooks::GateHandle>();
    core::spawn_detached(rt.executor(), hooks::run(std::move(gate), s.hook_gate), "hook_server");

    if (auto r = hooks::install(s.hook_secret); !r) {
        spdlog::warn("claude_hooks: install failed (non-fatal; Claude Code hook gate inactive until resolved){}",
                     core::kv("error", r.error().full()));
    }

    // A hook replaces the in-process daemon instead of adding to it. With one set, `device_daemon`
    // and the daemon control hold only what the hook puts there.
    if (hooks.wire_daemon) hooks.wire_daemon(s);
    else wire_in_process_daemon(s, runner_launcher(rt.executor(), s.task_runner));

    // `s` is a local that is about to be returned, so a port that keeps the services beyond these
    // calls must copy them, not hold the reference.
    if (auto r = port.build_tray(s); !r) return fatal(r.error());
    port.listen_deep_links(s);
    if (auto r = port.show_main(); !r) return fatal(r.error());
    return s;
}

std::shared_ptr<daemon::TaskLauncher> runner_launcher(boost::asio::any_io_executor ex,
                                                      std::shared_ptr<tasks::TaskRunner> runner) {
    return std::make_shared<RunnerLauncher>(std::move(ex), std::move(runner));
}

void wire_in_process_daemon(Services& s, std::shared_ptr<daemon::TaskLauncher> launcher) {
    wire_in_process_daemon(s, std::move(launcher), daemon::DaemonOptions{});
}

void wire_in_process_daemon(Services& s, std::shared_ptr<daemon::TaskLauncher> launcher,
                            const daemon::DaemonOptions& options) {
    // Takes the services as they stand now: API client, settings, session, desktop, runtime and
    // notifier must be set before this call.
    auto d = daemon::Daemon::create(s.api, s.config, s.auth, s.app, s.runtime, std::move(launcher),
                                    s.daemon_notices, options);
    s.device_daemon = d;
    // Each control function shares ownership of the daemon, so it lives as long as any copy of
    // these callbacks, even if `device_daemon` is reset.
    s.daemon.start = [d]() { return d->start(); };
    s.daemon.stop = [d]() { return d->stop(); };
    s.daemon.is_running = [d]() { return d->is_running(); };
    s.daemon.status = [d]() { return daemon::status_of(d); };
    s.daemon.force_rescan = [d]() { return d->force_rescan(); };
}

void wire_desktop(Services& s, std::shared_ptr<Desktop> desktop) {
    s.app = desktop;
    s.daemon_notices = [desktop](daemon::Notice notice, std::string body) {
        // The starting value is the fallback: a notice that is neither RuntimeNeedsAuth nor
        // RuntimeOffline is shown as DaemonError.
        NotifyKind kind = NotifyKind::DaemonError;
        if (notice == daemon::Notice::RuntimeNeedsAuth) kind = NotifyKind::RuntimeNeedsAuth;
        else if (notice == daemon::Notice::RuntimeOffline) kind = NotifyKind::RuntimeOffline;
        notifications::emit(desktop.get(), kind, std::move(body), std::nullopt, std::nullopt);
    };
    // Without a desktop the window commands and the toast stay unset, and the commands say so.
    if (!desktop) return;
    s.windows = window_port(desktop, s.config);
    s.toast = [desktop](std::string_view title, std::string_view body) { desktop->show_toast(title, body); };
}

Invoker command_invoker(const Services& services, boost::asio::any_io_executor ex) {
    // Built once and shared by all calls, so it must be made after set-up has filled the services.
    // The row found below points into it, which is why the spawned task also receives the
    // dispatcher.
    auto dispatcher = std::make_shared<const commands::Dispatcher>(services.command_context());
    return [dispatcher, ex](std::string name, core::json::Value args, Reply reply) {
        const commands::Row* row = dispatcher->find(name);
        if (!row) {
            reply(false, commands::command_not_found(name));
            return;
        }
        // A synchronous row is answered before the invoker returns. Any other returns at once and
        // replies later from `ex`, so a later call can be answered before an earlier one.
        if (row->sync) {
            answer(reply, dispatcher->run_sync(*row, std::move(args)));
            return;
        }
        core::spawn_detached(ex, run_command(dispatcher, row, std::move(args), std::move(reply)), "page_command");
    };
}

namespace {

boost::asio::awaitable<void> end_terminals(std::shared_ptr<workbench::PtyManager> pty,
                                           std::shared_ptr<policy::WorkbenchRegistry> registry,
                                           WindowTerminals started) {
    for (const auto& w : started.tab_windows) registry->unregister_window(w);
    // A kill looks the shell's session up among the processes: off the runtime's threads.
    auto kill_all = [&pty, &started] {
        for (const auto& id : started.ptys) (void)pty->kill(id);  // one the page ended already is gone
    };
    co_await core::run_blocking(kill_all);
    // The counts are what the page started, not what was still alive: with three terminals of
    // which one had already ended, the log says 3.
    spdlog::info("desktop: a closed window's terminals ended{}{}", core::kv("terminals", std::to_string(started.ptys.size())),
                 core::kv("tabs", std::to_string(started.tab_windows.size())));
}

}  // namespace

void tell_plain_local_addresses(Desktop& desktop, const std::vector<std::string>& addresses) {
    const auto plain = plain_local_addresses(addresses);
    if (plain.empty()) return;
    std::string list;
    // The separator is empty only while the list is, so two addresses a and b give "a, b".
    for (const auto& a : plain) list += (list.empty() ? "" : ", ") + a;
    spdlog::warn("desktop: a configured page address is plain http on this machine or network; its pages get the "
                 "commands{}",
                 core::kv("addresses", list));
    desktop.show_toast("Velmora", fmt::format("{} is plain http on this machine or network: whatever serves that port "
                                              "there can read your files and run programs through Velmora.",
                                              list));
}

TerminalsEnder terminals_ender(const Services& services, boost::asio::any_io_executor ex) {
    // Captures just the two shared pointers, so the closure does not depend on the services
    // object. If either is null, nothing is ended or unregistered.
    return [pty = services.pty, registry = services.workbench, ex](WindowTerminals started) {
        if (!pty || !registry) return;
        core::spawn_detached(ex, end_terminals(pty, registry, std::move(started)), "window_terminals_end");
    };
}

void on_exit_requested(core::Runtime& rt, const Services& services) {
    // Waits until the shutdown has finished before going on to the gate. Null members are skipped,
    // so partly filled services are accepted.
    if (services.runtime) core::block_on(rt, services.runtime->shutdown_all());
    if (services.hook_gate) services.hook_gate->stop();
}

// The services are taken by reference and read again after the suspension, so the caller must keep
// them alive until this task completes.
boost::asio::awaitable<void> end_sessions(const Services& services) {
    if (services.runtime) co_await services.runtime->shutdown_all();
    // The sessions' hooks had the gate until their end; its socket file goes with it.
    if (services.hook_gate) services.hook_gate->stop();
}

}  // namespace velmora::app
