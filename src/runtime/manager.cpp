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
#include "automation/logs.hpp"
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

// ---- Views ----

RuntimeInfo RuntimeInfo::make(const adapters::RuntimeAdapter& a, adapters::AdapterDetection d) {
    return {std::string(a.kind()), std::string(a.display_name()), a.capabilities(), d.available, std::move(d.version),
            std::move(d.binary_path), std::move(d.account), std::move(d.error), a.is_custom()};
}

SessionPublic SessionPublic::from(const model::Session& s) {
    return {s.id,           s.runtime_kind,  std::string(model::name_of(s.state)),
            s.workspace_path, s.prompt,      s.started_at,
            s.ended_at,     s.exit_code,     s.project_id,
            s.issue_id,     s.agent_id,      s.task_id,
            s.cloud_sync_status, s.log_path, s.retry_count,
            s.max_retries,  s.parent_session_id, std::nullopt,
            s.sandbox_profile, s.post_session, s.memory_loaded,
            s.project_memory_slug};
}


nlohmann::ordered_json to_json(const RuntimeInfo& r) {
    nlohmann::ordered_json j;
    j["kind"] = r.kind;
    j["display_name"] = r.display_name;
    j["capabilities"] = r.capabilities;
    j["available"] = r.available;
    j["version"] = core::json::or_null(r.version);
    j["binary_path"] = core::json::or_null(r.binary_path);
    j["account"] = core::json::or_null(r.account);
    j["error"] = core::json::or_null(r.error);
    j["is_custom"] = r.is_custom;
    return j;
}

nlohmann::ordered_json to_json(const SessionPublic& s) {
    nlohmann::ordered_json j;
    j["id"] = s.id;
    j["runtime_kind"] = s.runtime_kind;
    j["state"] = s.state;
    j["workspace_path"] = s.workspace_path;
    j["prompt"] = s.prompt;
    j["started_at"] = core::json::or_null(s.started_at);
    j["ended_at"] = core::json::or_null(s.ended_at);
    j["exit_code"] = core::json::or_null(s.exit_code);
    j["project_id"] = core::json::or_null(s.project_id);
    j["issue_id"] = core::json::or_null(s.issue_id);
    j["agent_id"] = core::json::or_null(s.agent_id);
    j["task_id"] = core::json::or_null(s.task_id);
    j["cloud_sync_status"] = s.cloud_sync_status;
    j["log_path"] = s.log_path;
    j["retry_count"] = s.retry_count;
    j["max_retries"] = s.max_retries;
    j["parent_session_id"] = core::json::or_null(s.parent_session_id);
    j["tmux_session_name"] = core::json::or_null(s.tmux_session_name);
    j["sandbox_profile"] = core::json::or_null(s.sandbox_profile);
    j["post_session"] = s.post_session ? model::to_json(*s.post_session) : nlohmann::ordered_json();
    j["memory_loaded"] = s.memory_loaded;
    j["project_memory_slug"] = core::json::or_null(s.project_memory_slug);
    return j;
}

asio::awaitable<void> CompositeSink::handle(const SessionEvent& event) {
    for (const auto& s : sinks_) co_await s->handle(event);
}

core::Result<CreateSessionArgs> read_create_session_payload(const core::json::Value& v) {
    VTRY(auto args, core::json::read<CreateSessionArgs>(v));
    if (!v.is_object()) return args;
    core::json::RecordOptions ro;
    ro.allow_array = false;
    VTRY(auto r, core::json::RecordReader::open(v, "struct RuntimeCreateSessionPayload",
                                                {"auto_test", "auto_commit", "auto_pr", "test_cmd",
                                                 "commit_message_template", "pr_title_template", "pr_body_template"},
                                                ro));
    VTRY(auto auto_test, r.optional<bool>("auto_test"));
    VTRY(auto auto_commit, r.optional<bool>("auto_commit"));
    VTRY(auto auto_pr, r.optional<bool>("auto_pr"));
    VTRY(auto test_cmd, r.optional<std::string>("test_cmd"));
    VTRY(auto commit_tpl, r.optional<std::string>("commit_message_template"));
    VTRY(auto title_tpl, r.optional<std::string>("pr_title_template"));
    VTRY(auto body_tpl, r.optional<std::string>("pr_body_template"));
    if (!(auto_test || auto_commit || auto_pr || test_cmd || commit_tpl || title_tpl || body_tpl)) return args;
    auto opts = args.post_session_options.value_or(model::PostSessionOptions{});
    if (auto_test) opts.auto_test = *auto_test;
    if (auto_commit) opts.auto_commit = *auto_commit;
    if (auto_pr) opts.auto_pr = *auto_pr;
    if (test_cmd) opts.test_cmd_override = test_cmd;
    if (commit_tpl) opts.commit_message_template = commit_tpl;
    if (title_tpl) opts.pr_title_template = title_tpl;
    if (body_tpl) opts.pr_body_template = body_tpl;
    args.post_session_options = std::move(opts);
    return args;
}

// ---- Construction ----

RuntimeManager::RuntimeManager(asio::any_io_executor ex, std::filesystem::path base, RuntimeServices services)
    : ex_(std::move(ex)), base_dir_(std::move(base)), services_(std::move(services)) {}

asio::awaitable<std::shared_ptr<RuntimeManager>> RuntimeManager::create(asio::any_io_executor ex,
                                                                        std::filesystem::path base_dir,
                                                                        RuntimeServices services) {
    std::shared_ptr<RuntimeManager> mgr(new RuntimeManager(std::move(ex), std::move(base_dir), std::move(services)));
    mgr->register_builtins();
    co_await mgr->load_custom_configs();
    co_await mgr->load_persisted_session_meta();
    co_await mgr->load_concurrency_limits();
    mgr->start_background_timers();
    co_return mgr;
}

void RuntimeManager::register_builtins() {
    for (auto& a : adapters::make_builtin_adapters()) register_adapter(std::move(a));
}

void RuntimeManager::register_adapter(adapters::AdapterPtr a) {
    auto kind = std::string(a->kind());
    adapters_.put(kind, std::move(a));
}

asio::awaitable<void> RuntimeManager::load_custom_configs() {
    auto loaded = co_await discovery::custom_config::load_configs(base_dir_);
    if (!loaded) {
        spdlog::warn("runtime: failed to load custom configs{}", core::kv("error", loaded.error().full()));
        co_return;
    }
    auto list = co_await custom_configs_.lock();
    list->clear();
    for (auto cfg : *loaded) {
        cfg.normalize();
        adapters_.put(cfg.kind, std::make_shared<adapters::CustomCliAdapter>(adapters::launch_of(cfg)));
        list->push_back(std::move(cfg));
    }
}

asio::awaitable<void> RuntimeManager::load_persisted_session_meta() {
    // The session log layer reads the records and applies the orphan rule (rewriting each changed file).
    auto records = co_await automation::logs::load_persisted_sessions(base_dir_);
    for (auto& r : records) {
        auto id = r.id;
        sessions_.put_if_absent(id, std::make_shared<model::SessionCell>(std::move(r)));
    }
}

asio::awaitable<void> RuntimeManager::load_concurrency_limits() {
    const auto cfg_path = base_dir_ / "config.json";
    auto cfg = co_await core::run_blocking([&cfg_path] { return shell::AppConfig::load_from(cfg_path); });
    if (!cfg) co_return;
    auto limits = co_await concurrency_limits_.lock();
    *limits = cfg->max_concurrent_sessions_per_kind;
}

namespace {

// The judge's timer: it holds the manager weakly and ends with it. Its turn is empty until the
// judge is built.
asio::awaitable<void> judge_loop(std::weak_ptr<RuntimeManager> weak, core::Duration period) {
    core::Interval tick(co_await asio::this_coro::executor, period);
    for (;;) {
        co_await tick.tick();
        auto mgr = weak.lock();
        if (!mgr) co_return;
    }
}

// The first tick completes at once, so the first pass runs right after start-up. The manager is
// held only for the length of one pass.
asio::awaitable<void> approval_reaper(std::weak_ptr<RuntimeManager> weak, core::Duration period) {
    core::Interval tick(co_await asio::this_coro::executor, period);
    for (;;) {
        co_await tick.tick();
        auto mgr = weak.lock();
        if (!mgr) co_return;
        co_await mgr->reap_expired_approvals(mgr->now(), kApprovalMaxAge);
    }
}

}  // namespace

void RuntimeManager::start_background_timers() {
    start_approval_reaper();
    core::spawn_detached(ex_, judge_loop(weak_from_this(), 3s), "judge loop");
}

void RuntimeManager::start_approval_reaper() {
    core::spawn_detached(ex_, approval_reaper(weak_from_this(), services_.reaper_interval), "approval reaper");
}

// ---- Small checks ----

bool RuntimeManager::kind_is_valid(std::string_view kind) const {
    if (kind.size() >= 7 && kind.starts_with("custom:")) return true;
    return adapters_.get(std::string(kind)).has_value();
}

asio::awaitable<uint32_t> RuntimeManager::count_active_for_kind(std::string kind) const {
    uint32_t n = 0;
    for (auto& [id, rec] : sessions_.snapshot()) {
        auto s = co_await rec->lock();
        if (s->runtime_kind == kind && model::is_active(s->state)) ++n;
    }
    co_return n;
}

asio::awaitable<uint32_t> RuntimeManager::count_active_locked(const std::string& kind) const {
    uint32_t n = co_await count_active_for_kind(kind);
    std::lock_guard l(reserved_mu_);
    auto it = reserved_.find(kind);
    co_return n + (it == reserved_.end() ? 0 : it->second);
}

core::Result<void> RuntimeManager::validate_session_id(std::string_view id) {
    if (!core::parse_uuid(id)) return core::fail("invalid session_id: must be a UUID");
    return {};
}

asio::awaitable<void> RuntimeManager::shutdown_all() {
    auto live = handles_.snapshot();
    if (live.empty()) co_return;
    spdlog::info("runtime: shutting down live sessions{}", core::kv("count", live.size()));
    for (auto& [id, h] : live) h->cancel.cancel();
    co_await core::sleep_for(600ms);
}

model::SessionHandlePtr RuntimeManager::live_handle(const std::string& id) const {
    return handles_.get(id).value_or(nullptr);
}

adapters::AdapterPtr RuntimeManager::adapter(const std::string& kind) const {
    return adapters_.get(kind).value_or(nullptr);
}

// ---- Views ----

asio::awaitable<std::vector<RuntimeInfo>> RuntimeManager::list() const {
    std::vector<RuntimeInfo> out;
    for (auto& [kind, a] : adapters_.snapshot()) out.push_back(RuntimeInfo::make(*a, co_await a->detect()));
    std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.kind < y.kind; });
    co_return out;
}

asio::awaitable<std::vector<SessionPublic>> RuntimeManager::list_sessions(std::optional<ListSessionsFilter> f) const {
    std::vector<SessionPublic> out;
    for (auto& [id, rec] : sessions_.snapshot()) {
        auto s = co_await rec->lock();
        if (!f || !f->runtime_kind || *f->runtime_kind == s->runtime_kind) out.push_back(SessionPublic::from(*s));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.started_at.has_value() != b.started_at.has_value()) return a.started_at.has_value();
        return a.started_at && *a.started_at > *b.started_at;
    });
    co_return out;
}

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::get_session(std::string id) const {
    auto rec = sessions_.get(id);
    if (!rec) co_return core::failf("session {} not found", id);
    auto s = co_await (*rec)->lock();
    co_return SessionPublic::from(*s);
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
        (void)co_await automation::logs::write_meta(mgr->base_dir_, *s);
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
        (void)co_await automation::logs::write_meta(mgr->base_dir_, *s);
    }

    if (auto mem = mgr->services_.memory) {
        auto events = co_await automation::logs::read_events(mgr->base_dir_, id);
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

// ---- Start ----

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::start_session(CreateSessionArgs args,
                                                                           model::AppHandlePtr app) {
    co_return co_await start_session_inner(std::move(args), std::move(app), nullptr);
}

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::start_session_with_sink(CreateSessionArgs args,
                                                                                     model::AppHandlePtr app,
                                                                                     model::SessionEventSinkPtr sink) {
    co_return co_await start_session_inner(std::move(args), std::move(app), std::move(sink));
}

// A start that failed after its record was stored: the record becomes failed with its end time, so
// it neither stays pending nor holds a slot of its kind's limit until the next start-up.
asio::awaitable<void> RuntimeManager::fail_start(model::SharedSession rec, std::string id) {
    handles_.erase(id);
    session_modes_.erase(id);
    auto s = co_await rec->lock();
    s->state = SessionState::Failed;
    s->ended_at = core::now_rfc3339();
    (void)co_await automation::logs::write_meta(base_dir_, *s);
}

namespace {

// Releases a reserved slot of the limit unless it was handed over to a stored record.
struct Reservation {
    std::mutex* mu = nullptr;
    std::map<std::string, uint32_t>* table = nullptr;
    std::string kind;
    void release() {
        if (!mu) return;
        std::lock_guard l(*mu);
        if (auto it = table->find(kind); it != table->end() && --it->second == 0) table->erase(it);
        mu = nullptr;
    }
    ~Reservation() { release(); }
};

}  // namespace

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::start_session_inner(CreateSessionArgs args,
                                                                                 model::AppHandlePtr app,
                                                                                 model::SessionEventSinkPtr caller_sink) {
    // 1-2. Kind and adapter.
    if (!kind_is_valid(args.runtime_kind)) co_return core::failf("runtime kind {} not registered", args.runtime_kind);
    auto adapter = adapters_.get(args.runtime_kind);
    if (!adapter) co_return core::failf("runtime kind {} not registered", args.runtime_kind);
    const std::string kind((*adapter)->kind());

    // 3. Limit: checked and reserved in one step, so concurrent starts cannot both pass a full limit.
    Reservation reservation;
    {
        uint32_t limit = 0;
        {
            auto l = co_await concurrency_limits_.lock();
            if (auto it = l->find(kind); it != l->end()) limit = it->second;
        }
        if (limit > 0) {
            auto gate = co_await start_gate_.lock();
            uint32_t count = co_await count_active_locked(kind);
            if (count >= limit) {
                SessionEvent ev(model::ConcurrencyRejected{core::uuid_v4(), kind, limit, model::now_rfc3339()});
                model::emit_to_pages(app.get(), ev);
                co_return core::failf(Refusal::concurrency_limit_reached,
                                      "concurrency_limit_reached: kind={} limit={}", kind, limit);
            }
            std::lock_guard rl(reserved_mu_);
            ++reserved_[kind];
            reservation.mu = &reserved_mu_;
            reservation.table = &reserved_;
            reservation.kind = kind;
        }
    }

    // 4. Id.
    std::string id;
    if (args.session_id_override) {
        VCO_TRY_VOID(validate_session_id(*args.session_id_override));
        id = *args.session_id_override;
    } else {
        id = core::uuid_v4();
    }

    // 5. Sink.
    model::SessionEventSinkPtr mirror;
    if (!args.task_id && args.cloud_mirror.value_or(true) && services_.mirror) mirror = services_.mirror->make(id);
    model::SessionEventSinkPtr sink;
    if (mirror && caller_sink)
        sink = std::make_shared<CompositeSink>(std::vector<model::SessionEventSinkPtr>{caller_sink, mirror});
    else
        sink = mirror ? mirror : caller_sink;

    // 6-8. Folders.
    auto dir = automation::logs::session_dir(base_dir_, id);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    const std::filesystem::path dir_path = *dir;
    auto made = co_await core::run_blocking([&dir_path] { return core::create_dirs(dir_path); });
    if (!made)
        co_return std::unexpected(
            std::move(made.error()).context(fmt::format("creating session dir {}", dir->string())).context("creating session dir"));
    auto events_file = *automation::logs::events_path(base_dir_, id);
    std::filesystem::path workspace(args.workspace_path);
    auto ws = co_await core::run_blocking([&w = workspace]() -> core::Result<void> {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(w, ec))) return {};
        std::filesystem::create_directories(w, ec);
        if (ec) return std::unexpected(core::Error(ec.message()).context("creating workspace dir"));
        return {};
    });
    if (!ws) co_return std::unexpected(std::move(ws.error()));

    // 9-10. Record.
    model::Session record;
    record.id = id;
    record.runtime_kind = kind;
    record.workspace_path = args.workspace_path;
    record.prompt = args.prompt;
    record.project_id = args.project_id;
    record.issue_id = args.issue_id;
    record.agent_id = args.agent_id;
    record.task_id = args.task_id;
    record.parent_session_id = args.parent_session_id;
    record.log_path = events_file.string();
    record.retry_count = args.retry_count.value_or(0);
    record.max_retries = args.max_retries.value_or(0);
    record.env = args.env.value_or(std::map<std::string, std::string>{});
    record.args = args.args.value_or(std::vector<std::string>{});
    record.post_session_options = args.post_session_options;
    auto shared = std::make_shared<model::SessionCell>(record);
    sessions_.put(id, shared);
    reservation.release();
    (void)co_await automation::logs::write_meta(base_dir_, record);

    // 11. Context.
    adapters::SessionContext ctx{id,          workspace,       args.prompt,   record.env,
                                 record.args, args.project_id, args.issue_id, args.agent_id,
                                 args.task_id, args.prior_session_id};

    // 12. Memory.
    std::vector<SessionEvent> memory_events;
    if (auto mem = services_.memory) {
        auto got = co_await core::with_timeout(mem->on_session_start(ctx, kind), 500ms);
        if (!got) {
            spdlog::warn("memory: on_session_start timed out after 500ms; starting with empty injection{}",
                         core::kv("session_id", id));
        } else {
            // The shell runtime runs its prompt as a script: text learned from earlier output must never
            // become shell commands, so no memory block goes in front of it.
            if (!got->injection.empty() && kind != "shell") {
                std::string p = got->injection;
                if (p.back() != '\n') p.push_back('\n');
                ctx.prompt = p + ctx.prompt;
            }
            auto s = co_await shared->lock();
            s->memory_loaded = true;
            s->project_memory_slug = got->project_memory_slug;
            (void)co_await automation::logs::write_meta(base_dir_, *s);
            memory_events = std::move(got->events);
        }
    }

    // 13. Tool path.
    if (!ctx.env.contains(std::string(adapters::kRuntimeBinEnv))) {
        auto d = co_await (*adapter)->detect();
        if (d.binary_path) ctx.env[std::string(adapters::kRuntimeBinEnv)] = *d.binary_path;
    }

    // 14-15. Command and sandbox.
    auto cmd = (*adapter)->build_command(ctx);
    if (!cmd) {
        co_await fail_start(shared, id);
        co_return std::unexpected(std::move(cmd.error()));
    }
    if (args.sandbox.value_or(false)) {
        auto profile = args.sandbox_profile.value_or("auto");
        if (!services_.sandbox) {
            co_await fail_start(shared, id);
            co_return core::fail("sandbox requested but no sandbox wrapper is available");
        }
        auto applied = services_.sandbox->wrap(*cmd, profile, workspace, id, base_dir_);
        if (!applied) {
            co_await fail_start(shared, id);
            co_return std::unexpected(std::move(applied.error()));
        }
        auto s = co_await shared->lock();
        s->sandbox_profile = *applied;
    }
    if (args.tmux.value_or(false)) {
        co_await fail_start(shared, id);
        co_return core::fail("tmux sessions are not available yet");
    }

    // ---- Piped launch ----
    cmd->stdin_mode(core::Stdio::pipe).stdout_mode(core::Stdio::pipe).stderr_mode(core::Stdio::pipe);
    auto child = core::spawn(ex_, *cmd);
    if (!child) {
        co_await fail_start(shared, id);
        co_return std::unexpected(std::move(child.error()).context(fmt::format("spawning runtime {}", kind)));
    }

    auto parts = model::make_session_handle(shared, app, sink);
    auto handle = parts.handle;
    automation::logs::spawn_log_writer(ex_, events_file, std::move(parts.log_rx));
    handles_.put(id, handle);
    if (args.mode_id) session_modes_.put(id, {*args.mode_id, args.workspace_path, args.project_id});

    std::optional<std::string> initial;
    if ((*adapter)->feeds_prompt_via_stdin() && !ctx.prompt.empty()) initial = ctx.prompt;
    const bool close_stdin = args.close_stdin_after_prompt.value_or((*adapter)->closes_stdin_after_prompt(ctx));
    if (auto in = child->take_stdin()) {
        auto w = std::make_shared<WriterInputs>(
            WriterInputs{std::move(*in), std::move(parts.stdin_rx), std::move(initial), close_stdin});
        core::spawn_detached(ex_, input_writer(std::move(w)), "input writer");
    }

    {
        auto s = co_await shared->lock();
        s->state = SessionState::Running;
        s->started_at = core::now_rfc3339();
        (void)co_await automation::logs::write_meta(base_dir_, *s);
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
        auto r = std::make_shared<ReaderInputs>(ReaderInputs{flag, std::move(*pipe), id, *adapter, self, app,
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

// ---- Readers of the argument records ----

namespace velmora::core::json {

using runtime::CreateSessionArgs;

Result<CreateSessionArgs> FromJson<CreateSessionArgs>::read(const Value& v, const ReadOptions& opts) {
    RecordOptions ro;
    ro.read = opts;
    VTRY(auto r, RecordReader::open(v, "struct CreateSessionArgs",
                                    {"runtime_kind", "workspace_path", "prompt", "env", "args", "project_id",
                                     "issue_id", "agent_id", "task_id", "max_retries", "prior_session_id",
                                     "parent_session_id", "retry_count", "sandbox", "sandbox_profile",
                                     "post_session_options", "session_id_override", "cloud_mirror",
                                     "close_stdin_after_prompt", "tmux", "mode_id"},
                                    ro));
    CreateSessionArgs a;
    // Field values in declaration order, so a type error names the first bad field.
    VTRY(auto env, (r.optional<std::map<std::string, std::string>>("env")));
    VTRY(a.args, r.optional<std::vector<std::string>>("args"));
    a.env = std::move(env);
    VTRY(a.project_id, r.optional<std::string>("project_id"));
    VTRY(a.issue_id, r.optional<std::string>("issue_id"));
    VTRY(a.agent_id, r.optional<std::string>("agent_id"));
    VTRY(a.task_id, r.optional<std::string>("task_id"));
    VTRY(a.max_retries, r.optional<uint32_t>("max_retries"));
    VTRY(a.prior_session_id, r.optional<std::string>("prior_session_id"));
    VTRY(a.parent_session_id, r.optional<std::string>("parent_session_id"));
    VTRY(a.retry_count, r.optional<uint32_t>("retry_count"));
    VTRY(a.sandbox, r.optional<bool>("sandbox"));
    VTRY(a.sandbox_profile, r.optional<std::string>("sandbox_profile"));
    VTRY(a.post_session_options, r.optional<model::PostSessionOptions>("post_session_options"));
    VTRY(a.session_id_override, r.optional<std::string>("session_id_override"));
    VTRY(a.cloud_mirror, r.optional<bool>("cloud_mirror"));
    VTRY(a.close_stdin_after_prompt, r.optional<bool>("close_stdin_after_prompt"));
    VTRY(a.tmux, r.optional<bool>("tmux"));
    VTRY(a.mode_id, r.optional<std::string>("mode_id"));
    VTRY_VOID(r.finish());
    VTRY(a.runtime_kind, r.required<std::string>("runtime_kind"));
    VTRY(a.workspace_path, r.required<std::string>("workspace_path"));
    VTRY(a.prompt, r.required<std::string>("prompt"));
    return a;
}

Result<runtime::ListSessionsFilter> FromJson<runtime::ListSessionsFilter>::read(const Value& v,
                                                                               const ReadOptions& opts) {
    RecordOptions ro;
    ro.read = opts;
    VTRY(auto r, RecordReader::open(v, "struct ListSessionsFilter", {"runtime_kind"}, ro));
    runtime::ListSessionsFilter f;
    VTRY(f.runtime_kind, r.optional<std::string>("runtime_kind"));
    VTRY_VOID(r.finish());
    return f;
}

}  // namespace velmora::core::json
