// Sessions in a detached tmux pane: the launch, the tailer of the pane's output file and the watcher
// of the pane's end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "adapters/profile.hpp"
#include "core/time.hpp"
#include "model/event_rules.hpp"
#include "runtime/manager.hpp"
#include "sandbox/sandbox.hpp"
#include "tmux/tmux_backend.hpp"
#include "tmux/tmux_task.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;
using tmux::TmuxBackend;
using model::SessionEvent;
using model::SessionState;
using namespace std::chrono_literals;

namespace {

class OsSandbox final : public SandboxWrapper {
public:
    core::Result<std::string> wrap(adapters::CommandSpec& cmd, const std::string& profile,
                                   const std::filesystem::path& workspace, const std::string& session_id,
                                   const std::filesystem::path& base_dir, const std::string& tool) override {
        return sandbox::wrap(cmd, profile, workspace, session_id, base_dir, tool);
    }
    std::vector<sandbox::Unguarded> unguarded(const std::string& applied,
                                                         const std::filesystem::path& workspace) override {
        if (applied != "linux-bwrap") return {};
        return sandbox::unguarded_entries(workspace);
    }
};

constexpr size_t kPaneReadSize = 8192;
constexpr auto kPanePoll = 200ms;

}  // namespace

std::shared_ptr<SandboxWrapper> os_sandbox() {
    static const auto wrapper = std::make_shared<OsSandbox>();
    return wrapper;
}

// One session in a tmux pane: what its tailer and its watcher share.
struct RuntimeManager::PaneSession {
    std::shared_ptr<RuntimeManager> mgr;
    model::SessionHandlePtr handle;
    std::string id;
    tmux::TmuxSpawn spawn;
    uint64_t stall_limit = 300;
    core::Duration interval = 1s;
    core::CancellationToken pane_gone;  // the watcher saw the pane end (or ended it)
    core::CancellationToken drained;    // the tailer has emitted everything the file holds
};

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::launch_tmux(Launch l) {
    auto& id = l.id;
    auto& shared = l.record;
    if (!co_await TmuxBackend::is_available()) {
        co_await fail_start(shared, id);
        co_return core::fail("tmux is required for show_terminal mode but was not found on PATH");
    }
    const auto dir = l.events_file.has_parent_path() ? l.events_file.parent_path() : base_dir_;
    auto spawned = co_await TmuxBackend::spawn(id, l.cmd, l.ctx.env, l.args.workspace_path, dir);
    if (!spawned) {
        co_await fail_start(shared, id);
        co_return std::unexpected(std::move(spawned.error()));
    }

    auto live = co_await go_live(l, std::nullopt);
    auto handle = live.handle;
    // Nothing reads a pane session's input channel: input reaches the pane through tmux.
    live.stdin_rx.close();
    if (!l.ctx.prompt.empty()) (void)co_await TmuxBackend::send_keys(spawned->session_name, l.ctx.prompt);

    auto pane = std::make_shared<PaneSession>();
    pane->mgr = shared_from_this();
    pane->handle = handle;
    pane->id = id;
    pane->spawn = *spawned;
    pane->stall_limit = services_.tmux_stall_checks.value_or(adapters::pane_stall_checks(l.kind));
    pane->interval = services_.tmux_check_interval;
    core::spawn_detached(ex_, run_pane(std::move(pane)), "pane session");

    auto s = co_await shared->lock();
    auto view = SessionPublic::from(*s);
    view.tmux_session_name = spawned->session_name;
    co_return view;
}

asio::awaitable<void> RuntimeManager::run_pane(std::shared_ptr<PaneSession> pane) {
    using namespace asio::experimental::awaitable_operators;
    auto& r = *pane;
    co_await (tail_pane(r) && watch_pane(r));
}

// Reads "pane.log" as it grows. A line is emitted once its end has arrived; what follows the last
// line end waits for more, and goes out as a line of its own only when the pane has ended.
asio::awaitable<void> RuntimeManager::tail_pane(PaneSession& pane) {
    struct Drained {
        core::CancellationToken& t;
        ~Drained() { t.cancel(); }
    } drained{pane.drained};
    const auto& path = pane.spawn.pane_log;
    // The file's opens and reads go to the blocking pool: a disk that stalls holds no runtime thread.
    int fd = -1;
    for (int i = 0; i < 50 && fd < 0; ++i) {
        fd = co_await core::run_blocking([&path] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
        if (fd < 0) co_await core::sleep_for(50ms, pane.pane_gone);
    }
    if (fd < 0) co_return;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    model::LineSplitter splitter;
    std::string buf(kPaneReadSize, '\0');
    bool last_look = false;
    for (;;) {
        const ssize_t n = co_await core::run_blocking([fd, &buf]() -> ssize_t {
            for (;;) {
                const ssize_t got = ::read(fd, buf.data(), buf.size());
                if (got >= 0 || errno != EINTR) return got;
            }
        });
        if (n < 0) break;
        if (n > 0) {
            // The read's lines as one block, for every observer at once.
            model::OutputLines block{pane.id, false, model::now_rfc3339(), {}};
            for (const auto& line : splitter.feed(std::string_view(buf.data(), static_cast<size_t>(n)))) {
                block.lines += line;
                block.lines += '\n';
            }
            if (!block.lines.empty()) {
                std::vector<model::LogEntry> output;
                output.emplace_back(std::move(block));
                co_await pane.handle->emit_output(std::move(output));
            }
            continue;
        }
        // At the end of the file. Once the pane is gone, one more look after a pause catches what the
        // pipe's writer still flushed.
        if (last_look) break;
        if (pane.pane_gone.is_cancelled()) {
            last_look = true;
            co_await core::sleep_for(kPanePoll);
            continue;
        }
        co_await core::sleep_for(kPanePoll, pane.pane_gone);
    }
    while (auto rest = splitter.take_rest()) {
        SessionEvent ev(model::Stdout{pane.id, std::move(*rest), model::now_rfc3339()});
        co_await pane.handle->emit(std::move(ev));
    }
}

// Probes the pane every interval until it is gone, has stalled or the session is stopped; then the
// final state, after every line of its output.
asio::awaitable<void> RuntimeManager::watch_pane(PaneSession& pane) {
    auto& h = *pane.handle;
    const auto& name = pane.spawn.session_name;
    bool stalled = false, stopped = false;
    uint64_t largest = 0, still = 0;
    for (;;) {
        if (!co_await core::sleep_for(pane.interval, h.cancel)) {
            // A stop ends the tool with its pane.
            stopped = true;
            (void)co_await TmuxBackend::stop(name);
            break;
        }
        auto alive = co_await TmuxBackend::has_session(name);
        if (alive && !*alive) break;
        const auto& log = pane.spawn.pane_log;
        auto size = co_await core::run_blocking([&log]() -> std::optional<uint64_t> {
            std::error_code ec;
            auto n = std::filesystem::file_size(log, ec);
            if (ec) return std::nullopt;
            return static_cast<uint64_t>(n);
        });
        if (size && *size > largest) {
            largest = *size;
            still = 0;
        } else if (++still >= pane.stall_limit) {
            (void)co_await TmuxBackend::stop(name);
            stalled = true;
            break;
        }
    }
    pane.pane_gone.cancel();
    co_await pane.drained.cancelled();

    auto code = co_await tmux::tmux_task::read_exit_code(pane.spawn.exit_code_path);
    // A stop that came after the tool had written its status ends as the tool did.
    if (stopped && code) stopped = false;
    SessionOutcome outcome;
    outcome.terminal = stopped ? model::stopped_event(pane.id) : model::tmux_exit_event(pane.id, code, stalled);
    outcome.state = SessionState::Completed;
    if (stopped)
        outcome.state = SessionState::Stopped;
    else if (stalled || (code && *code != 0))
        outcome.state = SessionState::Failed;
    outcome.exit_code = code;
    // The pane has ended and its output is drained. Its end runs no end steps.
    const EndSteps steps;
    co_await pane.mgr->finish(pane.handle, std::move(outcome), steps);
}

}  // namespace velmora::runtime
