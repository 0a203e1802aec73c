// The exit: asked for by the tray, a page or a signal, bounded by a wait for the sessions and a deadline for
// the process.
#include "desktop/exit.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/tray.hpp"
#include "core/async.hpp"
#include "desktop/application_impl.hpp"
#include "desktop/main_thread.hpp"

namespace velmora::desktop {

namespace {

std::string read_small_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The last resort of a stuck exit: every child of this process has a process group of its own (a session's
// agent, a judge, a terminal's shell); each group is killed, except a detached launch (an editor the user
// opened), which leads a session without a terminal and is meant to outlive the program.
void kill_child_groups() {
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_small_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long ppid = 0, pgrp = 0, session = 0, tty = 0;
        if (!(fields >> state >> ppid >> pgrp >> session >> tty) || ppid != self) continue;
        const pid_t pid = pid_t(std::stol(name));
        if (session == pid && tty == 0) continue;
        if (pgrp == pid) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
}

std::atomic<int> g_exit_status{0};

}  // namespace

void arm_exit_deadline(int status) {
    static std::once_flag armed;
    g_exit_status = status;
    std::call_once(armed, [] {
        std::thread([] {
            std::this_thread::sleep_for(kExitDeadline);
            // Straight to the descriptor: the logger may be going with the rest of the process.
            constexpr std::string_view note = "velmora: the exit did not finish in time; ending the children and the process\n";
            (void)!::write(2, note.data(), note.size());
            kill_child_groups();
            ::_exit(g_exit_status.load());
        }).detach();
    });
}

void Application::Impl::request_exit(int code) {
    auto self = shared_from_this();
    post_main([self, code] { self->begin_exit(code); });
}

void Application::Impl::begin_exit(int code) {
    if (exiting) return;
    exiting = true;
    exit_code = code;
    arm_exit_deadline(code);
    auto self = shared_from_this();
    exit_wait_source = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, guint(kExitWait.count()),
        +[](gpointer data) -> gboolean {
            auto& impl = **static_cast<std::shared_ptr<Impl>*>(data);
            impl.exit_wait_source = 0;
            spdlog::warn("desktop: the sessions did not end in {} s; leaving without them", kExitWait.count());
            impl.finish_exit();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Impl>(self), [](gpointer data) { delete static_cast<std::shared_ptr<Impl>*>(data); });
    if (!services) {
        finish_exit();
        return;
    }
    core::spawn_detached(rt.executor(), end_sessions_then_finish(self), "exit");
}

boost::asio::awaitable<void> Application::Impl::end_sessions_then_finish(std::shared_ptr<Impl> self) {
    co_await app::end_sessions(*self->services);
    post_main([self] { self->finish_exit(); });
}

void Application::Impl::finish_exit() {
    if (exit_wait_source) {
        g_source_remove(exit_wait_source);
        exit_wait_source = 0;
    }
    if (exit_ran) return;
    exit_ran = true;
    if (saver) saver->flush();
    g_application_quit(G_APPLICATION(gtk));
}

void Application::Impl::run_exit_path() {
    if (exit_ran) return;
    exit_ran = true;
    if (saver) saver->flush();
    if (services && !exiting) app::on_exit_requested(rt, *services);
}

void Application::Impl::on_exit_signal() {
    if (quitting) return;
    quitting = true;
    spdlog::info("desktop: asked to end by a signal; taking the exit path");
    // Bounded from here: the daemon's stop comes first and must not hold the exit up either.
    arm_exit_deadline(0);
    if (services) app::quit(shared_from_this(), *services, rt.executor());
    else request_exit(0);
}

}  // namespace velmora::desktop
