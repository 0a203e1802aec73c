// The exit: asked for by the tray, a page or a signal, bounded by a wait for the sessions and a deadline for
// the process.
#include "desktop/exit.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/tray.hpp"
#include "core/async.hpp"
#include "core/process_table.hpp"
#include "desktop/application_impl.hpp"
#include "desktop/main_thread.hpp"

namespace velmora::desktop {

namespace {

// The last resort of a stuck exit: every child of this process has a process group of its own (a session's
// agent, a judge, a terminal's shell); each group is killed, except a detached launch (an editor the user
// opened), which leads a session without a terminal and is meant to outlive the program.
void kill_child_groups() {
    const pid_t self = ::getpid();
    for (const auto& p : core::process_table()) {
        if (p.ppid != self || (p.session == p.pid && p.tty == 0)) continue;
        if (p.pgrp == p.pid) ::kill(-p.pid, SIGKILL);
        ::kill(p.pid, SIGKILL);
    }
}

std::atomic<int> g_exit_status{0};

}  // namespace

bool arm_exit_deadline(int status) {
    static std::once_flag armed;
    g_exit_status = status;
    bool first = false;
    std::call_once(armed, [&] {
        first = true;
        std::thread([] {
            std::this_thread::sleep_for(kExitDeadline);
            // Straight to the descriptor: the logger may be going with the rest of the process.
            constexpr std::string_view note = "velmora: the exit did not finish in time; ending the children and the process\n";
            (void)!::write(2, note.data(), note.size());
            kill_child_groups();
            ::_exit(g_exit_status.load());
        }).detach();
    });
    return first;
}

void Application::Impl::request_exit(int code) {
    auto self = shared_from_this();
    post_main([self, code] { self->begin_exit(code); });
}

void Application::Impl::begin_exit(int code) {
    if (stage == Stage::Ending || stage == Stage::Ended) return;
    stage = Stage::Ending;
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
    if (stage == Stage::Ended) return;
    stage = Stage::Ended;
    if (saver) saver->flush();
    // The loop runs no more after this turn: what the runtime still asks of it is refused now.
    close_main_thread();
    g_application_quit(G_APPLICATION(gtk));
}

void Application::Impl::run_exit_path() {
    if (stage == Stage::Ended) return;
    const bool asked = stage == Stage::Ending;
    stage = Stage::Ended;
    if (saver) saver->flush();
    if (services && !asked) app::on_exit_requested(rt, *services);
}

void Application::Impl::on_exit_signal() {
    // Bounded from here: the daemon's stop comes first and must not hold the exit up either.
    if (!arm_exit_deadline(0)) return;
    spdlog::info("desktop: asked to end by a signal; taking the exit path");
    if (services) app::quit(shared_from_this(), *services, rt.executor());
    else request_exit(0);
}

}  // namespace velmora::desktop
