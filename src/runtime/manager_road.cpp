// The road of a piped session once it runs: output readers, the input writer, the fan-out of
// their events, and the end of the session.
#include "runtime/manager.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include "adapters/custom_cli.hpp"
#include "automation/session_log.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/time.hpp"
#include "shell/config.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;
using model::SessionEvent;
using model::SessionState;
using namespace std::chrono_literals;

asio::awaitable<void> CompositeSink::handle(const SessionEvent& event) {
    for (const auto& s : sinks_) co_await s->handle(event);
}

// ---- Partial events ----

SessionEvent RuntimeManager::partial_to_event(const std::string& session_id, adapters::SessionEventPartial p) {
    // The request is in the table before its event leaves, so an answer to the event always finds it.
    std::string request_id;
    if (auto* a = std::get_if<model::partial::ApprovalRequest>(&p)) {
        request_id = core::uuid_v4();
        PendingApproval rec{.session_id = session_id, .kind = a->kind, .created_at = now(), .prompt = a->prompt};
        // detect_yn_prompt lists Yes first, then No.
        if (a->kind == model::kShellYesNoKind && a->options.size() == 2) {
            rec.yes_option_id = a->options[0].id;
            rec.no_option_id = a->options[1].id;
        }
        register_approval(request_id, std::move(rec));
    } else if (auto* e = std::get_if<model::partial::ElicitationRequest>(&p)) {
        request_id = core::uuid_v4();
        register_approval(request_id, {.session_id = session_id,
                                       .kind = std::string(kElicitationKind),
                                       .created_at = now(),
                                       .is_elicitation = true,
                                       .prompt = e->prompt});
    }
    return model::event_from_partial(std::move(p), session_id, std::move(request_id));
}

// ---- Session tasks ----

namespace {

// How far one output reader has got, shared with the exit waiter. The pipe is read, and `taken`
// moved, under the lock, so that when the child has gone the waiter can tell exactly how much it
// left behind: what was taken plus what still sits in the pipe.
struct PipeProgress {
    std::mutex mu;
    int fd = -1;                    // until the reader closes the pipe (under the lock)
    uint64_t taken = 0;             // bytes read from the pipe
    uint64_t handled = 0;           // of those, the bytes whose complete lines have been emitted
    std::optional<uint64_t> mark;   // where the child's output ends, once the waiter knows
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

// Counts down to a signal.
struct Countdown {
    std::atomic<int> left{0};
    core::CancellationToken zero;
    void start(int n) {
        left = n;
        if (n == 0) zero.cancel();
    }
    void arrive() {
        if (left.fetch_sub(1) == 1) zero.cancel();
    }
};

}  // namespace

// The end of a session waits for each reader to emit what the child wrote, and (bounded) for the
// pipes to reach their end, so the terminal event comes after the last output line.
struct RuntimeManager::ReaderLatch {
    std::vector<std::shared_ptr<PipeProgress>> pipes;
    Countdown open;  // pipes not yet at their end
    Countdown busy;  // readers still emitting
};

struct RuntimeManager::WaitInputs {
    std::string session_id;
    core::Child child;
    model::AppHandlePtr app;
    model::SharedSession record;
    core::Sender<SessionEvent> log_tx;
    model::EventBroadcastPtr events_tx;
    core::CancellationToken cancel;
    model::SessionEventSinkPtr sink;
    std::shared_ptr<ReaderLatch> readers;
};

namespace {

struct ReaderInputs {
    uint8_t stream;
    core::Child::Stream pipe;
    std::string session_id;
    adapters::AdapterPtr adapter;
    std::shared_ptr<RuntimeManager> mgr;
    model::AppHandlePtr app;
    core::Sender<SessionEvent> log_tx;
    model::EventBroadcastPtr events_tx;
    model::SessionEventSinkPtr sink;
    std::shared_ptr<RuntimeManager::ReaderLatch> latch;
    std::shared_ptr<PipeProgress> progress;
};

asio::awaitable<void> emit_line(ReaderInputs& in, std::string line) {
    SessionEvent raw = in.stream == adapters::kStdout
                           ? SessionEvent(model::Stdout{in.session_id, line, model::now_rfc3339()})
                           : SessionEvent(model::Stderr{in.session_id, line, model::now_rfc3339()});
    co_await model::emit_event_with_sink(in.app, in.events_tx, in.log_tx, in.sink, std::move(raw));
    for (auto& p : in.adapter->parse_line(in.stream, line)) {
        auto ev = in.mgr->partial_to_event(in.session_id, std::move(p));
        co_await model::emit_event_with_sink(in.app, in.events_tx, in.log_tx, in.sink, std::move(ev));
    }
}

asio::awaitable<void> reader_loop(std::shared_ptr<ReaderInputs> in) {
    // However the reader ends, the waiter no longer looks at its pipe and no longer waits for it.
    struct Arrive {
        ReaderInputs& in;
        ~Arrive() {
            if (in.progress->close(in.pipe)) in.latch->open.arrive();
            in.progress->caught_up.cancel();
            in.latch->busy.arrive();
        }
    } arrive{*in};
    auto& progress = *in->progress;
    const auto ex = co_await asio::this_coro::executor;
    model::LineSplitter splitter;
    std::string buf(8192, '\0');
    boost::system::error_code ec;
    // Reads are plain non-blocking reads, so that each one and its count happen under the lock.
    in->pipe.non_blocking(true, ec);
    if (ec) spdlog::warn("runtime: output pipe cannot be read{}", core::kv("error", ec.message()));
    while (!ec) {
        size_t n = 0;
        {
            std::lock_guard l(progress.mu);
            n = in->pipe.read_some(asio::buffer(buf), ec);
            progress.taken += n;
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            co_await in->pipe.async_wait(core::Child::Stream::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (n == 0) continue;
        for (auto& line : splitter.feed(std::string_view(buf.data(), n))) co_await emit_line(*in, std::move(line));
        progress.handled_more(n);
        // One hop per read, as an asynchronous read would take: a pipe that never runs dry does not
        // keep this thread from other work.
        co_await asio::post(ex, asio::use_awaitable);
    }
    if (progress.close(in->pipe)) in->latch->open.arrive();
    if (auto rest = splitter.take_rest()) co_await emit_line(*in, std::move(*rest));
}

struct WriterInputs {
    core::Child::Stream stdin_pipe;
    core::Receiver<model::InputBytes> rx;
    std::optional<std::string> prompt;
    bool close_after_prompt = false;
};

asio::awaitable<void> input_writer(std::shared_ptr<WriterInputs> in) {
    boost::system::error_code ec;
    if (in->prompt) {
        co_await asio::async_write(in->stdin_pipe, asio::buffer(*in->prompt), asio::redirect_error(asio::use_awaitable, ec));
        if (in->prompt->empty() || in->prompt->back() != '\n') {
            static const char lf = '\n';
            co_await asio::async_write(in->stdin_pipe, asio::buffer(&lf, 1), asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    if (in->close_after_prompt) {
        in->stdin_pipe.close(ec);
        in->rx.close();
        co_return;
    }
    for (;;) {
        auto bytes = co_await in->rx.recv();
        if (!bytes) break;
        co_await asio::async_write(in->stdin_pipe, asio::buffer(*bytes), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            in->rx.close();
            break;
        }
    }
    in->stdin_pipe.close(ec);
}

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

std::optional<int32_t> code_of(const core::ExitStatus& st) {
    if (auto c = st.code()) return static_cast<int32_t>(*c);
    return std::nullopt;
}

}  // namespace

asio::awaitable<void> RuntimeManager::wait_child(std::shared_ptr<RuntimeManager> mgr, std::shared_ptr<WaitInputs> in) {
    using namespace asio::experimental::awaitable_operators;
    const auto& id = in->session_id;
    SessionState final_state = SessionState::Failed;
    std::optional<int32_t> exit_code;
    std::optional<SessionEvent> terminal;

    auto first = co_await (wait_status(in->child) || in->cancel.cancelled());
    if (first.index() == 0) {
        auto& r = std::get<0>(first);
        if (!r) {
            terminal = model::wait_failed_event(id, r.error().full());
        } else {
            exit_code = code_of(*r);
            terminal = model::piped_exit_event(id, exit_code);
            final_state = exit_code == 0 ? SessionState::Completed : SessionState::Failed;
        }
    } else {
        // Stop: 2 s for the tool to end by itself; then SIGTERM to the whole group and a full second
        // for it to save its state (the leader's exit does not end it: its children may still be
        // writing); then SIGKILL to the group.
        auto st = co_await core::with_timeout(wait_status(in->child), 2s);
        if (st && *st) {
            exit_code = code_of(**st);
            terminal = model::piped_exit_event(id, exit_code);
            final_state = exit_code == 0 ? SessionState::Completed : SessionState::Failed;
        } else {
            (void)in->child.kill_group(SIGTERM);
            co_await core::sleep_for(1s);
            (void)in->child.kill_group(SIGKILL);
            (void)co_await core::with_timeout(wait_status(in->child), 5s);
            final_state = SessionState::Stopped;
            exit_code.reset();
            terminal = model::stopped_event(id);
        }
    }
    // After a stop nothing of the session outlives its leader, whatever the outcome: a grandchild
    // left in the group (and perhaps holding a pipe) goes too.
    if (first.index() == 1 || in->cancel.is_cancelled()) (void)in->child.kill_group(SIGKILL);

    // The terminal event comes after every line the child wrote, however long emitting them takes.
    // Only a grandchild that still holds a pipe open is waited for with a limit; once the pipes have
    // ended, what they held is emitted in full first.
    for (auto& p : in->readers->pipes) p->mark_child_end();
    for (auto& p : in->readers->pipes) co_await p->caught_up.cancelled();
    if (co_await core::with_timeout(in->readers->open.zero.cancelled(), 2s))
        co_await in->readers->busy.zero.cancelled();

    {
        auto s = co_await in->record->lock();
        s->state = final_state;
        s->ended_at = core::now_rfc3339();
        s->exit_code = final_state == SessionState::Stopped ? std::nullopt : exit_code;
        (void)co_await automation::session_log::write_meta(mgr->base_dir_, *s);
    }
    co_await model::emit_event_with_sink(in->app, in->events_tx, in->log_tx, in->sink, std::move(*terminal));

    std::string workspace, prompt, kind;
    std::optional<model::PostSessionOptions> opts;
    {
        auto s = co_await in->record->lock();
        workspace = s->workspace_path;
        prompt = s->prompt;
        kind = s->runtime_kind;
        opts = s->post_session_options;
    }
    if (final_state == SessionState::Completed && opts && (opts->auto_test || opts->auto_commit || opts->auto_pr) &&
        mgr->services_.post_session) {
        auto summary = co_await mgr->services_.post_session->run(id, kind, workspace, prompt, *opts, in->log_tx,
                                                                 in->events_tx, in->app);
        auto s = co_await in->record->lock();
        s->post_session = std::move(summary);
        (void)co_await automation::session_log::write_meta(mgr->base_dir_, *s);
    }

    if (auto mem = mgr->services_.memory) {
        auto events = co_await automation::session_log::read_events(mgr->base_dir_, id);
        std::vector<SessionEvent> logged = events ? std::move(*events) : std::vector<SessionEvent>{};
        if (final_state == SessionState::Completed) {
            auto produced = co_await mem->on_session_end(id, workspace, prompt, std::move(logged));
            for (auto& ev : produced)
                co_await model::emit_event_with_sink(in->app, in->events_tx, in->log_tx, in->sink, std::move(ev));
        } else {
            co_await mem->record_last_action(id, std::move(logged));
        }
    }

    mgr->handles_.erase(id);
    mgr->session_modes_.erase(id);
}

// ---- Launch ----

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::launch_piped(Launch l) {
    auto& id = l.id;
    auto& kind = l.kind;
    auto& adapter = l.adapter;
    auto& cmd = l.cmd;
    auto& ctx = l.ctx;
    auto& args = l.args;
    auto& shared = l.record;
    auto& app = l.app;
    auto& sink = l.sink;
    auto& events_file = l.events_file;
    auto& memory_events = l.memory_events;
    cmd.stdin_mode(core::Stdio::pipe).stdout_mode(core::Stdio::pipe).stderr_mode(core::Stdio::pipe);
    auto child = core::spawn(ex_, cmd);
    if (!child) {
        co_await fail_start(shared, id);
        co_return std::unexpected(std::move(child.error()).context(fmt::format("spawning runtime {}", kind)));
    }

    auto parts = model::make_session_handle(shared, app, sink);
    auto handle = parts.handle;
    automation::session_log::spawn_log_writer(ex_, events_file, std::move(parts.log_rx));
    handles_.put(id, handle);
    if (args.mode_id) session_modes_.put(id, {*args.mode_id, args.workspace_path, args.project_id});

    std::optional<std::string> initial;
    if (adapter->feeds_prompt_via_stdin() && !ctx.prompt.empty()) initial = ctx.prompt;
    const bool close_stdin = args.close_stdin_after_prompt.value_or(adapter->closes_stdin_after_prompt(ctx));
    if (auto in = child->take_stdin()) {
        auto w = std::make_shared<WriterInputs>(
            WriterInputs{std::move(*in), std::move(parts.stdin_rx), std::move(initial), close_stdin});
        core::spawn_detached(ex_, input_writer(std::move(w)), "input writer");
    }

    {
        auto s = co_await shared->lock();
        s->state = SessionState::Running;
        s->started_at = core::now_rfc3339();
        (void)co_await automation::session_log::write_meta(base_dir_, *s);
    }
    SessionEvent started_ev(model::SessionStarted{id, "", kind, args.workspace_path,
                                                  model::truncate_prompt_for_broadcast(args.prompt),
                                                  model::now_rfc3339()});
    co_await model::emit_event_with_sink(app, handle->events_tx, handle->log_tx, sink, std::move(started_ev));
    for (auto& ev : memory_events)
        co_await model::emit_event_with_sink(app, handle->events_tx, handle->log_tx, sink, std::move(ev));

    auto latch = std::make_shared<ReaderLatch>();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    latch->open.start((out ? 1 : 0) + (err ? 1 : 0));
    latch->busy.start((out ? 1 : 0) + (err ? 1 : 0));
    auto self = shared_from_this();
    for (uint8_t flag : {adapters::kStdout, adapters::kStderr}) {
        auto& pipe = flag == adapters::kStdout ? out : err;
        if (!pipe) continue;
        auto progress = std::make_shared<PipeProgress>();
        progress->fd = pipe->native_handle();
        latch->pipes.push_back(progress);
        auto r = std::make_shared<ReaderInputs>(ReaderInputs{flag, std::move(*pipe), id, adapter, self, app,
                                                             handle->log_tx, handle->events_tx, sink, latch,
                                                             std::move(progress)});
        core::spawn_detached(ex_, reader_loop(std::move(r)), "output reader");
    }
    auto wi = std::make_shared<WaitInputs>(WaitInputs{id, std::move(*child), app, shared, handle->log_tx,
                                                      handle->events_tx, handle->cancel, sink, latch});
    core::spawn_detached(ex_, wait_child(self, std::move(wi)), "exit waiter");

    auto s = co_await shared->lock();
    co_return SessionPublic::from(*s);
}


}  // namespace velmora::runtime
