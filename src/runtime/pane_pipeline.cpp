// The pipeline of a pane session: the tailer of the pane's output file and the watcher of the pane's end.
#include "runtime/pane_pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "model/event_rules.hpp"
#include "tmux/tmux_task.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;
using tmux::TmuxBackend;
using model::SessionEvent;
using namespace std::chrono_literals;

namespace {

constexpr size_t kPaneReadSize = 8192;
constexpr auto kPanePoll = 200ms;

}  // namespace

PanePipeline::PanePipeline(std::shared_ptr<PipelineOwner> owner, Session session)
    : owner_(std::move(owner)), s_(std::move(session)) {}

asio::awaitable<void> PanePipeline::run(std::shared_ptr<PanePipeline> pipeline) {
    using namespace asio::experimental::awaitable_operators;
    auto& p = *pipeline;
    co_await (p.tail() && p.watch());
}

// Reads "pane.log" as it grows. A line is emitted once its end has arrived; what follows the last
// line end waits for more, and goes out as a line of its own only when the pane has ended.
asio::awaitable<void> PanePipeline::tail() {
    struct Drained {
        core::CancellationToken& t;
        ~Drained() { t.cancel(); }
    } drained{drained_};
    const auto& path = s_.spawn.pane_log;
    // The file's opens and reads go to the blocking pool: a disk that stalls holds no runtime thread.
    int fd = -1;
    for (int i = 0; i < 50 && fd < 0; ++i) {
        fd = co_await core::run_blocking([&path] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
        if (fd < 0) co_await core::sleep_for(50ms, pane_gone_);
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
            model::OutputLines block{s_.id, false, model::now_rfc3339(), {}};
            for (const auto& line : splitter.feed(std::string_view(buf.data(), static_cast<size_t>(n)))) {
                block.lines += line;
                block.lines += '\n';
            }
            if (!block.lines.empty()) {
                std::vector<model::LogEntry> output;
                output.emplace_back(std::move(block));
                co_await s_.handle->emit_output(std::move(output));
            }
            continue;
        }
        // At the end of the file. Once the pane is gone, one more look after a pause catches what the
        // pipe's writer still flushed.
        if (last_look) break;
        if (pane_gone_.is_cancelled()) {
            last_look = true;
            co_await core::sleep_for(kPanePoll);
            continue;
        }
        co_await core::sleep_for(kPanePoll, pane_gone_);
    }
    while (auto rest = splitter.take_rest()) {
        SessionEvent ev(model::Stdout{s_.id, std::move(*rest), model::now_rfc3339()});
        co_await s_.handle->emit(std::move(ev));
    }
}

// Probes the pane every interval until it is gone, has stalled or the session is stopped; then the
// final state, after every line of its output.
asio::awaitable<void> PanePipeline::watch() {
    auto& h = *s_.handle;
    const auto& name = s_.spawn.session_name;
    bool stalled = false, stopped = false;
    uint64_t largest = 0, still = 0;
    for (;;) {
        if (!co_await core::sleep_for(s_.interval, h.cancel)) {
            // A stop ends the tool with its pane.
            stopped = true;
            (void)co_await TmuxBackend::stop(name);
            break;
        }
        auto alive = co_await TmuxBackend::has_session(name);
        if (alive && !*alive) break;
        const auto& log = s_.spawn.pane_log;
        auto size = co_await core::run_blocking([&log]() -> std::optional<uint64_t> {
            std::error_code ec;
            auto n = std::filesystem::file_size(log, ec);
            if (ec) return std::nullopt;
            return static_cast<uint64_t>(n);
        });
        if (size && *size > largest) {
            largest = *size;
            still = 0;
        } else if (++still >= s_.stall_limit) {
            (void)co_await TmuxBackend::stop(name);
            stalled = true;
            break;
        }
    }
    pane_gone_.cancel();
    co_await drained_.cancelled();

    auto code = co_await tmux::tmux_task::read_exit_code(s_.spawn.exit_code_path);
    auto outcome = outcome_of(s_.id, ToolEnd::pane(code, stopped, stalled));
    // The pane has ended and its output is drained. Its end runs no end steps.
    const EndSteps steps;
    co_await owner_->finish(s_.handle, std::move(outcome), steps);
}

}  // namespace velmora::runtime
