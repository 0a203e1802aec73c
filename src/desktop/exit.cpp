// The exit: asked for by the tray, a page or a signal, bounded by a wait for the sessions and a deadline for
// the process.
#include "desktop/exit.hpp"

#include <glib-unix.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/tray.hpp"
#include "core/async.hpp"
#include "core/process_table.hpp"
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

void ExitSequence::start_failed(int status) {
    stage_ = Stage::Ended;
    status_ = status;
}

void ExitSequence::request(int code) {
    auto self = shared_from_this();
    post_main([self, code] { self->begin(code); });
}

void ExitSequence::begin(int code) {
    if (stage_ == Stage::Ending || stage_ == Stage::Ended) return;
    stage_ = Stage::Ending;
    status_ = code;
    arm_exit_deadline(code);
    auto self = shared_from_this();
    wait_source_ = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, guint(kExitWait.count()),
        +[](gpointer data) -> gboolean {
            auto& exit = **static_cast<std::shared_ptr<ExitSequence>*>(data);
            exit.wait_source_ = 0;
            spdlog::warn("desktop: the sessions did not end in {} s; leaving without them", kExitWait.count());
            exit.finish();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<ExitSequence>(self),
        [](gpointer data) { delete static_cast<std::shared_ptr<ExitSequence>*>(data); });
    if (!services_) {
        finish();
        return;
    }
    core::spawn_detached(rt_.executor(), end_sessions_then_finish(self), "exit");
}

boost::asio::awaitable<void> ExitSequence::end_sessions_then_finish(std::shared_ptr<ExitSequence> self) {
    co_await app::end_sessions(*self->services_);
    post_main([self] { self->finish(); });
}

void ExitSequence::finish() {
    if (wait_source_) {
        g_source_remove(wait_source_);
        wait_source_ = 0;
    }
    if (!end()) return;
    // The loop runs no more after this turn: what the runtime still asks of it is refused now.
    close_main_thread();
    steps_.end_loop();
}

void ExitSequence::run_exit_path() {
    const bool asked = stage_ == Stage::Ending;
    if (!end()) return;
    if (services_ && !asked) app::on_exit_requested(rt_, *services_);
}

bool ExitSequence::end() {
    if (stage_ == Stage::Ended) return false;
    stage_ = Stage::Ended;
    steps_.save_geometry();
    return true;
}

void ExitSequence::quit() {
    if (services_) app::quit(steps_.desktop(), *services_, rt_.executor());
    else request(0);
}

void ExitSequence::watch_signals() {
    // A logout or a kill sends SIGTERM, a terminal's Ctrl-C SIGINT: both take the tray's Quit, so that no session,
    // no running judge and no pending geometry save is left behind.
    for (int sig : {SIGTERM, SIGINT}) {
        signal_sources_.push_back(g_unix_signal_add(
            sig,
            +[](gpointer data) -> gboolean {
                static_cast<ExitSequence*>(data)->on_signal();
                return G_SOURCE_CONTINUE;
            },
            this));
    }
}

void ExitSequence::unwatch_signals() {
    for (guint id : signal_sources_) g_source_remove(id);
    signal_sources_.clear();
}

void ExitSequence::on_signal() {
    // Bounded from here: the daemon's stop comes first and must not hold the exit up either.
    if (!arm_exit_deadline(0)) return;
    spdlog::info("desktop: asked to end by a signal; taking the exit path");
    quit();
}

}  // namespace velmora::desktop
