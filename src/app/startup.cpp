#include "app/startup.hpp"

#include <spdlog/spdlog.h>

#include "app/window_commands.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/version.hpp"
#include "core/log.hpp"
#include "hooks/hook_server.hpp"
#include "hooks/judge_services.hpp"
#include "memory/hooks.hpp"
#include "runtime/manager.hpp"
#include "runtime/post_session_runner.hpp"
#include "workbench/pty.hpp"
#include "workbench/registry.hpp"

namespace velmora::app {

namespace {

core::Result<Services> fatal(core::Error e) {
    return std::unexpected(std::move(e).context("Failed to setup app"));
}

boost::asio::awaitable<void> run_command(std::shared_ptr<const commands::Dispatcher> dispatcher, std::string name,
                                         std::string args, Reply reply) {
    commands::Answer a = co_await dispatcher->invoke(std::move(name), std::move(args));
    if (a) reply(true, core::json::compact(*a));
    else reply(false, std::move(a).error());
}

}  // namespace

core::Result<void> StartupPort::set_autostart(bool) { return core::fail("start at login is not supported here"); }

core::Result<Services> set_up(core::Runtime& rt, StartupPort& port, const StartupHooks& hooks) {
    Services s;
    s.desktop = port.desktop();
    s.folder_picker = port.folder_picker();
    s.set_autostart = [&port](bool enabled) { return port.set_autostart(enabled); };

    if (auto r = port.register_autostart(); !r) return fatal(r.error());

    auto loaded = core::block_on(rt, shell::AppConfig::load_async());
    if (!loaded) spdlog::warn("failed to load config; using defaults{}", core::kv("error", loaded.error().outermost()));
    shell::AppConfig cfg = loaded ? std::move(*loaded) : shell::AppConfig();
    const auto proxy_mode = cfg.proxy_mode;
    const auto proxy_url = cfg.proxy_url;
    s.config = std::make_shared<core::AsyncRwLock<shell::AppConfig>>(std::move(cfg));

    s.auth = shell::session::new_shared_auth_session();

    auto api = cloud::ApiClient::create_with(s.config, s.auth, proxy_mode, proxy_url);
    if (!api) return fatal(api.error());
    s.api = std::move(*api);

    // The configuration folder, else the working folder: the runtime starts whatever the home says.
    std::filesystem::path base = core::config_dir().value_or(std::filesystem::path("."));
    s.memory = std::make_shared<memory::MemoryService>(base);
    runtime::RuntimeServices services;
    services.memory = s.memory;
    services.sandbox = runtime::os_sandbox();
    services.post_session = runtime::make_post_session_runner();
    services.judge = std::make_shared<hooks::CloudJudgeServices>(s.api);
    s.runtime = core::block_on(rt, runtime::RuntimeManager::create(rt.executor(), base, std::move(services)));

    s.pty = workbench::PtyManager::create();
    s.workbench = std::make_shared<workbench::WorkbenchRegistry>();

    auto secret = hooks::ensure_secret();
    if (secret) {
        s.hook_secret = std::make_shared<hooks::SecretHolder>(std::move(*secret));
    } else {
        spdlog::warn("claude_hooks: failed to create hook secret (non-fatal; hook callbacks will fail closed){}",
                     core::kv("error", secret.error().full()));
        s.hook_secret = std::make_shared<hooks::SecretHolder>();
    }

    hooks::HookServerState gate;
    gate.ex = rt.executor();
    gate.app = s.desktop;
    gate.secret = s.hook_secret;
    gate.api = s.api;
    gate.workbench = s.workbench;
    core::spawn_detached(rt.executor(), hooks::run(std::move(gate)), "hook_server");

    if (auto r = hooks::install(s.hook_secret); !r) {
        spdlog::warn("claude_hooks: install failed (non-fatal; Claude Code hook gate inactive until resolved){}",
                     core::kv("error", r.error().full()));
    }

    if (hooks.wire_daemon) hooks.wire_daemon(s);

    if (auto r = port.build_tray(s); !r) return fatal(r.error());
    port.listen_deep_links(s);
    if (auto r = port.show_main(); !r) return fatal(r.error());
    return s;
}

commands::Context command_context(const Services& services) {
    commands::Context c;
    c.config = services.config;
    c.auth = services.auth;
    c.api = services.api;
    c.runtime = services.runtime;
    c.pty = services.pty;
    c.workbench = services.workbench;
    c.app = services.desktop;
    c.folder_picker = services.folder_picker;
    c.memory = services.memory;
    c.hook_secret = services.hook_secret;
    c.set_os_autostart = services.set_autostart;
    if (auto desktop = services.desktop) {
        auto config = services.config;
        c.windows = [desktop, config](std::string command) -> boost::asio::awaitable<core::Result<void>> {
            if (command == "focus_main_window") co_return focus_main_window(*desktop);
            if (command == "show_supervisor_window") co_return show_supervisor_window(*desktop);
            if (command == "open_terminal_window") co_return open_terminal_window(*desktop);
            if (command == "show_online_window") co_return co_await show_online_window(*desktop, config);
            co_return core::fail("unknown window command: " + command);
        };
        c.toast = [desktop](std::string_view title, std::string_view body) {
            if (auto r = desktop->show_toast(title, body); !r)
                spdlog::warn("toast failed{}", core::kv("error", r.error().outermost()));
        };
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    c.update_host.executable = ec ? std::filesystem::path() : exe;
    c.update_host.version = std::string(core::kVersion);
    return c;
}

Invoker command_invoker(const Services& services, boost::asio::any_io_executor ex) {
    auto dispatcher = std::make_shared<const commands::Dispatcher>(command_context(services));
    return [dispatcher, ex](std::string name, std::string args, Reply reply) {
        if (dispatcher->is_sync(name)) {
            commands::Answer a = dispatcher->invoke_sync(std::move(name), std::move(args));
            if (a) reply(true, core::json::compact(*a));
            else reply(false, std::move(a).error());
            return;
        }
        core::spawn_detached(ex, run_command(dispatcher, std::move(name), std::move(args), std::move(reply)),
                             "page_command");
    };
}

void on_exit_requested(core::Runtime& rt, const Services& services) {
    if (!services.runtime) return;
    core::block_on(rt, services.runtime->shutdown_all());
}

}  // namespace velmora::app
