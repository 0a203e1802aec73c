// The output pipeline of a piped session: readers, input writer, the fan-out of their events, and
// the end of the session.
#include "runtime/output_pipeline.hpp"

#include <sys/ioctl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/time.hpp"
#include "model/event_rules.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;
using model::SessionEvent;
using namespace std::chrono_literals;

namespace {

// How far one output reader has got, shared with the end of the session. The pipe is read, and
// `taken` moved, under the lock, so that when the child has gone the end can tell exactly how much
// it left behind: what was taken plus what still sits in the pipe.
struct PipeProgress {
    std::mutex mu;
    int fd = -1;                    // until the reader closes the pipe (under the lock)
    uint64_t taken = 0;             // bytes read from the pipe
    uint64_t handled = 0;           // of those, the bytes whose complete lines have been emitted
    std::optional<uint64_t> mark;   // where the child's output ends, once the end knows
    core::CancellationToken caught_up;  // handled reached the mark, or the reader ended

    void handled_more(size_t n) {
        std::lock_guard l(mu);
        handled += n;
        if (mark && handled >= *mark) caught_up.cancel();
    }

    // The child has gone (or cannot be waited for): what it wrote is all taken or in the pipe.
    void mark_child_end() {
        std::lock_guard l(mu);
        uint64_t end = taken;
        int queued = 0;
        if (fd >= 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) end += static_cast<uint64_t>(queued);
        mark = end;
        if (handled >= end) caught_up.cancel();
    }

    // True the first time: the pipe is closed now.
    bool close(core::Child::Stream& pipe) {
        std::lock_guard l(mu);
        if (fd < 0) return false;
        boost::system::error_code ec;
        pipe.close(ec);
        fd = -1;
        return true;
    }
};

// Work still pending, and the signal that none is left.
struct PendingCount {
    int left = 0;
    core::CancellationToken none_left;
    void start(int n) {
        left = n;
        if (n == 0) none_left.cancel();
    }
    void one_done() {
        if (--left == 0) none_left.cancel();
    }
};

}  // namespace

// One output stream of the child and its reader's state.
struct OutputPipeline::Stream {
    uint8_t stream;
    std::optional<core::Child::Stream> pipe;
    PipeProgress progress;
};

struct OutputPipeline::Counts {
    PendingCount open;  // pipes not yet at their end
    PendingCount busy;  // readers still emitting
};

namespace {

constexpr size_t kReadSize = 64 * 1024;
// Reads of a pipe that never runs dry between two hops of its reader.
constexpr size_t kReadsBetweenHops = 16;
// The events the parser makes are handed over this many at a time, so that a read of lines that all
// give one never stands as thousands of events in memory.
constexpr size_t kEventsAtOnce = 256;
// While the pipe keeps delivering, the lines of several reads go to the log in one hand-over (each
// read's with its own time), up to half what the log channel holds: the log writer is woken once
// for them, not at every read.
constexpr size_t kLogBytesAtOnce = model::kLogBytes / 2;

// The default line parser finds something only in a line that holds a "?", a "/" or a prompt
// phrase: one search over a read's bytes finds the next such sign, and only the lines that hold one
// are parsed. Lines of an adapter with a parser of its own are all parsed.
class ParseFilter {
public:
    explicit ParseFilter(const adapters::RuntimeAdapter& adapter) : every_line_(adapter.stream_parser() != nullptr) {}

    bool every_line() const { return every_line_; }

    // Before the lines of a read: what the search found before stands elsewhere now.
    void begin(std::string_view buffered) {
        bytes_ = buffered;
        searched_ = false;
    }

    // `line` may give the parser something.
    bool wants(std::string_view line) {
        if (every_line_) return true;
        const auto at = reinterpret_cast<uintptr_t>(line.data());
        const auto base = reinterpret_cast<uintptr_t>(bytes_.data());
        // A line made anew (invalid bytes replaced) is not in the buffer: it is parsed.
        if (at < base || at + line.size() > base + bytes_.size()) return true;
        const size_t from = at - base;
        if (!searched_ || sign_ < from) {
            sign_ = from + model::find_prompt_sign(bytes_.substr(from));
            searched_ = true;
        }
        return sign_ < from + line.size();
    }

private:
    bool every_line_;
    std::string_view bytes_;
    size_t sign_ = 0;  // where the next sign begins in bytes_ (bytes_.size() for none), once searched
    bool searched_ = false;
};

// What one read of a stream becomes: its lines as one block (the bytes, not events) and the events the
// adapter reads in them, in order, for every observer at once. Lines that stand in the reader's buffer one
// after the other go to the block as one run.
class OutputEmitter {
public:
    OutputEmitter(PipelineOwner& owner, const adapters::RuntimeAdapter& adapter, const model::SessionHandle& h,
                  const std::string& id, uint8_t stream)
        : owner_(owner), adapter_(adapter), filter_(adapter), h_(h), id_(id), stream_(stream) {}

    // Starts the lines of one read, all with the moment it was read; `buffered` holds them. What
    // the reads before gathered stays until emit().
    void begin(size_t bytes, std::string_view buffered) {
        at_ = model::now_rfc3339();
        filter_.begin(buffered);
        start_block(bytes);
    }

    // `in_place`: the line stands in the buffer followed by its "\n".
    void add(std::string_view line, bool in_place) {
        if (in_place) {
            extend_run(line.data(), line.data() + line.size() + 1);
        } else {
            close_run();
            block_.lines += line;
            block_.lines += '\n';
        }
        if (filter_.wants(line)) parse(line);
    }

    // Whole runs of lines can be taken at once: only the lines that hold a sign are parsed.
    bool takes_runs() const { return !filter_.every_line(); }

    // Lines that stand in the buffer one after the other, each followed by its "\n" (takes_runs()):
    // they go to the block as one run, and the search for a sign finds the lines to parse. Answers
    // the bytes taken; it stops after a parsed line once enough events are gathered to hand over.
    size_t add_run(std::string_view lines) {
        size_t from = 0;
        while (from < lines.size()) {
            const size_t sign = from + model::find_prompt_sign(lines.substr(from));
            if (sign >= lines.size()) {
                extend_run(lines.data() + from, lines.data() + lines.size());
                return lines.size();
            }
            const size_t before = lines.rfind('\n', sign);
            const size_t begin = before == std::string_view::npos || before < from ? from : before + 1;
            const size_t end = lines.find('\n', sign);
            extend_run(lines.data() + from, lines.data() + end + 1);
            parse(lines.substr(begin, end - begin));
            from = end + 1;
            if (full()) break;
        }
        return from;
    }

    // The read's lines are all added: none of them refers to the reader's buffer any more, which
    // the next read changes.
    void end() { close_block(); }

    // Enough events gathered to hand over before the read's next lines.
    bool full() const { return events_ >= kEventsAtOnce; }
    // Enough gathered to hand over before the next read.
    bool enough() const { return full() || held_ + block_.lines.size() >= kLogBytesAtOnce; }

    boost::asio::awaitable<void> emit() {
        close_block();
        held_ = 0;
        events_ = 0;
        if (!output_.empty()) {
            std::vector<model::LogEntry> output;
            output.swap(output_);
            co_await h_.emit_output(std::move(output));
        }
        start_block(0);
    }

private:
    void parse(std::string_view line) {
        auto partials = adapter_.parse_line(stream_, line);
        if (partials.empty()) return;
        // The line's own events come after it in the log.
        close_block();
        for (auto& p : partials) {
            output_.emplace_back(owner_.partial_to_event(id_, std::move(p)));
            ++events_;
        }
        start_block(0);
    }
    void extend_run(const char* begin, const char* end) {
        if (begin != run_end_) {
            close_run();
            run_begin_ = begin;
        }
        run_end_ = end;
    }
    void start_block(size_t reserve) {
        block_.session_id = id_;
        block_.is_stderr = stream_ != adapters::kStdout;
        block_.at = at_;
        block_.lines.clear();
        if (reserve) block_.lines.reserve(reserve + 1);
    }
    void close_run() {
        if (run_begin_ != run_end_) block_.lines.append(run_begin_, static_cast<size_t>(run_end_ - run_begin_));
        run_begin_ = run_end_ = nullptr;
    }
    void close_block() {
        close_run();
        held_ += block_.lines.size();
        if (!block_.lines.empty()) output_.emplace_back(std::move(block_));
        block_ = model::OutputLines{};
    }

    PipelineOwner& owner_;
    const adapters::RuntimeAdapter& adapter_;
    ParseFilter filter_;
    const model::SessionHandle& h_;
    const std::string& id_;
    uint8_t stream_;
    std::string at_;
    model::OutputLines block_;
    // Lines in the reader's buffer not yet copied to the block.
    const char* run_begin_ = nullptr;
    const char* run_end_ = nullptr;
    std::vector<model::LogEntry> output_;
    size_t held_ = 0;    // bytes of the lines in output_
    size_t events_ = 0;  // events in output_
};

// The exit status, or the reason the wait failed.
asio::awaitable<core::Result<core::ExitStatus>> wait_status(core::Child& child) {
    try {
        co_return co_await child.wait();
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        co_return core::fail(e.code().message());
    } catch (const std::exception& e) {
        co_return core::fail(e.what());
    }
}

}  // namespace

// Reads one stream until its end: the lines of each read (up to 64 KiB) go to the log as their
// bytes in one channel operation, the reader waiting while the log channel is full.
asio::awaitable<void> OutputPipeline::read_output(Stream& o) {
    if (!o.pipe) co_return;
    // However the reader ends, the end of the session no longer looks at its pipe nor waits for it.
    struct ReaderDone {
        Counts& counts;
        Stream& o;
        ~ReaderDone() {
            if (o.progress.close(*o.pipe)) counts.open.one_done();
            o.progress.caught_up.cancel();
            counts.busy.one_done();
        }
    } reader_done{*counts_, o};
    auto& pipe = *o.pipe;
    auto& progress = o.progress;
    const auto ex = co_await asio::this_coro::executor;
    model::LineSplitter splitter;
    OutputEmitter emitter(*owner_, *s_.adapter, *s_.handle, s_.id, o.stream);
    boost::system::error_code ec;
    // Reads are plain non-blocking reads, so that each one and its count happen under the lock.
    pipe.non_blocking(true, ec);
    if (ec) spdlog::warn("runtime: output pipe cannot be read{}", core::kv("error", ec.message()));
    size_t since_hop = 0;
    size_t unhandled = 0;  // bytes read whose lines have not been handed over yet
    while (!ec) {
        size_t n = 0;
        {
            std::lock_guard l(progress.mu);
            // Straight into the splitter's buffer, behind the partial line of the read before.
            n = splitter.push_from(kReadSize, [&](char* into, size_t max) {
                return pipe.read_some(asio::buffer(into, max), ec);
            });
            progress.taken += n;
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            since_hop = 0;
            // Nothing gathered waits while the pipe is quiet.
            if (unhandled) {
                co_await emitter.emit();
                progress.handled_more(std::exchange(unhandled, 0));
            }
            co_await pipe.async_wait(core::Child::Stream::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (n == 0) continue;
        // Room for the line this read completes from the one before too: a block that grew past
        // its reserve would be copied once more, into a block large enough to be mapped and
        // unmapped by the allocator at every read. A read with no line end completes none of it.
        const std::string_view read = splitter.buffered().substr(splitter.buffered().size() - n);
        const bool ends_a_line = std::memchr(read.data(), '\n', n) != nullptr;
        emitter.begin(ends_a_line ? splitter.pending_size() : n, splitter.buffered());
        std::string_view lines;
        if (emitter.takes_runs() && splitter.next_lines(lines)) {
            while (!lines.empty()) {
                lines.remove_prefix(emitter.add_run(lines));
                if (emitter.full()) co_await emitter.emit();
            }
        }
        std::string_view line;
        while (splitter.next(line)) {
            emitter.add(line, splitter.last_in_place());
            if (emitter.full()) co_await emitter.emit();
        }
        emitter.end();
        unhandled += n;
        if (emitter.enough()) {
            co_await emitter.emit();
            progress.handled_more(std::exchange(unhandled, 0));
        }
        // A pipe that never runs dry does not keep this thread from other work: a hop now and then,
        // not at every read (each one moves the reader to another thread).
        since_hop += n;
        if (since_hop >= kReadsBetweenHops * kReadSize) {
            since_hop = 0;
            co_await asio::post(ex, asio::use_awaitable);
        }
    }
    co_await emitter.emit();
    progress.handled_more(std::exchange(unhandled, 0));
    if (progress.close(pipe)) counts_->open.one_done();
    while (auto rest = splitter.take_rest()) {
        emitter.begin(rest->size(), {});
        emitter.add(*rest, false);
        co_await emitter.emit();
    }
}

// The initial prompt, then what comes on the input channel, until the channel ends, a write fails
// or the session ends.
asio::awaitable<void> OutputPipeline::write_input() {
    if (!stdin_pipe_) co_return;
    auto& pipe = *stdin_pipe_;
    boost::system::error_code ec;
    if (s_.prompt) {
        co_await asio::async_write(pipe, asio::buffer(*s_.prompt), asio::redirect_error(asio::use_awaitable, ec));
        if (s_.prompt->empty() || s_.prompt->back() != '\n') {
            static const char lf = '\n';
            co_await asio::async_write(pipe, asio::buffer(&lf, 1), asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    if (s_.close_stdin_after_prompt) {
        pipe.close(ec);
        stdin_rx_.close();
        co_return;
    }
    for (;;) {
        auto bytes = co_await stdin_rx_.recv();
        if (!bytes) break;
        co_await asio::async_write(pipe, asio::buffer(*bytes), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            stdin_rx_.close();
            break;
        }
    }
    pipe.close(ec);
}

// The session's end: the outcome of its process, then, once its output has closed too, the finish.
asio::awaitable<void> OutputPipeline::end_session() {
    using namespace asio::experimental::awaitable_operators;
    auto& h = *s_.handle;
    const auto& id = s_.id;
    SessionOutcome outcome;

    auto first = co_await (wait_status(child_) || h.cancel.cancelled());
    if (first.index() == 0) {
        outcome = outcome_of(id, ToolEnd::piped(std::get<0>(first), h.cancel.is_cancelled()));
    } else {
        // Stop: 2 s for the tool to end by itself; then SIGTERM to the whole group and a full second
        // for it to save its state (the leader's exit does not end it: its children may still be
        // writing); then SIGKILL to the group.
        auto st = co_await core::with_timeout(wait_status(child_), 2s);
        if (st && *st) {
            outcome = outcome_of(id, ToolEnd::piped(*st, true));
        } else {
            (void)child_.kill_group(SIGTERM);
            co_await core::sleep_for(1s);
            (void)child_.kill_group(SIGKILL);
            (void)co_await core::with_timeout(wait_status(child_), 5s);
            outcome = outcome_of(id, {.way = ToolEnd::Way::signaled, .stop_asked = true});
        }
    }
    // After a stop nothing of the session outlives its leader, whatever the outcome: a grandchild
    // left in the group (and perhaps holding a pipe) goes too.
    if (first.index() == 1 || h.cancel.is_cancelled()) (void)child_.kill_group(SIGKILL);
    owner_->child_waited(id);

    // The terminal event comes after every line the child wrote, however long emitting them takes.
    // Only a grandchild that still holds a pipe open is waited for with a limit: past it our ends
    // of the pipes close, so the output has ended whatever the grandchild does, and nothing it
    // writes later comes after the terminal event.
    out_->progress.mark_child_end();
    err_->progress.mark_child_end();
    co_await out_->progress.caught_up.cancelled();
    co_await err_->progress.caught_up.cancelled();
    if (!co_await core::with_timeout(counts_->open.none_left.cancelled(), 2s)) {
        for (auto* o : {out_.get(), err_.get()})
            if (o->pipe && o->progress.close(*o->pipe)) counts_->open.one_done();
    }
    co_await counts_->busy.none_left.cancelled();

    EndSteps steps{.post_session = true, .memory = true};
    co_await owner_->finish(s_.handle, std::move(outcome), steps);

    // Input for a session that has ended fails; a write still waiting on a pipe that a grandchild
    // holds and does not read is given up.
    stdin_rx_.close();
    if (stdin_pipe_) {
        boost::system::error_code ec;
        stdin_pipe_->close(ec);
    }
}

OutputPipeline::OutputPipeline(std::shared_ptr<PipelineOwner> owner, core::Child child,
                               core::Receiver<model::InputBytes> stdin_rx, Session session)
    : owner_(std::move(owner)),
      s_(std::move(session)),
      child_(std::move(child)),
      out_(std::make_unique<Stream>(adapters::kStdout)),
      err_(std::make_unique<Stream>(adapters::kStderr)),
      stdin_rx_(std::move(stdin_rx)),
      counts_(std::make_unique<Counts>()) {
    stdin_pipe_ = child_.take_stdin();
    out_->pipe = child_.take_stdout();
    err_->pipe = child_.take_stderr();
    int pipes = 0;
    for (auto* o : {out_.get(), err_.get()}) {
        if (!o->pipe) {
            o->progress.caught_up.cancel();
            continue;
        }
        o->progress.fd = o->pipe->native_handle();
        ++pipes;
    }
    counts_->open.start(pipes);
    counts_->busy.start(pipes);
}

OutputPipeline::~OutputPipeline() = default;

// The session's one coroutine: both readers, the input writer and the end, awaited together.
asio::awaitable<void> OutputPipeline::run(std::shared_ptr<OutputPipeline> pipeline) {
    using namespace asio::experimental::awaitable_operators;
    auto& p = *pipeline;
    co_await (p.read_output(*p.out_) && p.read_output(*p.err_) && p.write_input() && p.end_session());
}

}  // namespace velmora::runtime
