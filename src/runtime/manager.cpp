#include "runtime/manager.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include "core/record.hpp"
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


// ---- The descriptions of the views and the argument records ----

#define F(name) VELMORA_FIELD(S, name)

constexpr auto describe(const RuntimeInfo*) {
    using S = RuntimeInfo;
    return core::json::record("struct RuntimeInfo", F(kind), F(display_name), F(capabilities), F(available),
                              F(version), F(binary_path), F(account), F(error), F(is_custom));
}

constexpr auto describe(const SessionPublic*) {
    using S = SessionPublic;
    return core::json::record("struct SessionPublic", F(id), F(runtime_kind), F(state), F(workspace_path), F(prompt),
                              F(started_at), F(ended_at), F(exit_code), F(project_id), F(issue_id), F(agent_id),
                              F(task_id), F(cloud_sync_status), F(log_path), F(retry_count), F(max_retries),
                              F(parent_session_id), F(tmux_session_name), F(sandbox_profile), F(post_session),
                              F(memory_loaded), F(project_memory_slug));
}

// Only the first three are required; a bad value among the others is reported before a missing
// one of them.
constexpr auto describe(const CreateSessionArgs*) {
    using S = CreateSessionArgs;
    return core::json::record("struct CreateSessionArgs", F(runtime_kind), F(workspace_path), F(prompt), F(env),
                              F(args), F(project_id), F(issue_id), F(agent_id), F(task_id), F(max_retries),
                              F(prior_session_id), F(parent_session_id), F(retry_count), F(sandbox),
                              F(sandbox_profile), F(post_session_options), F(session_id_override), F(cloud_mirror),
                              F(close_stdin_after_prompt), F(tmux), F(mode_id))
        .required_fields_last();
}

constexpr auto describe(const ListSessionsFilter*) {
    using S = ListSessionsFilter;
    return core::json::record("struct ListSessionsFilter", F(runtime_kind));
}

namespace {

// The keys of the session-creation command's argument that stand beside the record's own.
struct PostSessionOverrides {
    std::optional<bool> auto_test;
    std::optional<bool> auto_commit;
    std::optional<bool> auto_pr;
    std::optional<std::string> test_cmd;
    std::optional<std::string> commit_message_template;
    std::optional<std::string> pr_title_template;
    std::optional<std::string> pr_body_template;
};

constexpr auto describe(const PostSessionOverrides*) {
    using S = PostSessionOverrides;
    return core::json::record("struct RuntimeCreateSessionPayload", F(auto_test), F(auto_commit), F(auto_pr),
                              F(test_cmd), F(commit_message_template), F(pr_title_template), F(pr_body_template))
        .objects_only();
}

}  // namespace

#undef F

VELMORA_ORDERED_WRITERS(RuntimeInfo, SessionPublic)

asio::awaitable<void> CompositeSink::handle(const SessionEvent& event) {
    for (const auto& s : sinks_) co_await s->handle(event);
}

core::Result<CreateSessionArgs> read_create_session_payload(const core::json::Value& v) {
    VTRY(auto args, core::json::read<CreateSessionArgs>(v));
    if (!v.is_object()) return args;
    VTRY(auto o, core::json::read_record<PostSessionOverrides>(v, core::json::ReadOptions{}));
    if (!(o.auto_test || o.auto_commit || o.auto_pr || o.test_cmd || o.commit_message_template || o.pr_title_template ||
          o.pr_body_template))
        return args;
    auto opts = args.post_session_options.value_or(model::PostSessionOptions{});
    if (o.auto_test) opts.auto_test = *o.auto_test;
    if (o.auto_commit) opts.auto_commit = *o.auto_commit;
    if (o.auto_pr) opts.auto_pr = *o.auto_pr;
    if (o.test_cmd) opts.test_cmd_override = std::move(o.test_cmd);
    if (o.commit_message_template) opts.commit_message_template = std::move(o.commit_message_template);
    if (o.pr_title_template) opts.pr_title_template = std::move(o.pr_title_template);
    if (o.pr_body_template) opts.pr_body_template = std::move(o.pr_body_template);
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

// Readers count down; the end of a session waits (bounded) for both to reach end of file, so the
// terminal event comes after the last output line.
struct RuntimeManager::ReaderLatch {
    std::atomic<int> left{0};
    core::CancellationToken done;
    void arrive() {
        if (left.fetch_sub(1) == 1) done.cancel();
    }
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
    struct Arrive {
        std::shared_ptr<RuntimeManager::ReaderLatch> l;
        ~Arrive() { l->arrive(); }
    } arrive{in->latch};
    model::LineSplitter splitter;
    std::string buf(8192, '\0');
    for (;;) {
        boost::system::error_code ec;
        size_t n = co_await in->pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0)
            for (auto& line : splitter.feed(std::string_view(buf.data(), n))) co_await emit_line(*in, std::move(line));
        if (ec) break;
    }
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
        // Stop: 2 s for the tool to end by itself, 1 s more, then the whole process group is killed,
        // so that grandchildren holding the pipes go too.
        auto st = co_await core::with_timeout(wait_status(in->child), 2s);
        if (st && *st) {
            exit_code = code_of(**st);
            terminal = model::piped_exit_event(id, exit_code);
            final_state = exit_code == 0 ? SessionState::Completed : SessionState::Failed;
        } else {
            auto more = co_await core::with_timeout(wait_status(in->child), 1s);
            if (!(more && *more)) {
                (void)in->child.kill_group(SIGKILL);
                (void)co_await core::with_timeout(wait_status(in->child), 5s);
            }
            final_state = SessionState::Stopped;
            exit_code.reset();
            terminal = model::stopped_event(id);
        }
    }
    // A grandchild may still hold a pipe after a stop; make sure nothing of the group survives it.
    if (final_state == SessionState::Stopped) (void)in->child.kill_group(SIGKILL);

    // The last output lines go before the terminal event (bounded: a grandchild may keep a pipe open).
    (void)co_await core::with_timeout(in->readers->done.cancelled(), 2s);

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
                co_return core::failf("concurrency_limit_reached: kind={} limit={}", kind, limit);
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
    if (auto in = child->take_stdin()) {
        auto w = std::make_shared<WriterInputs>(WriterInputs{std::move(*in), std::move(parts.stdin_rx), std::move(initial),
                                                             args.close_stdin_after_prompt.value_or(false)});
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
    latch->left = (out ? 1 : 0) + (err ? 1 : 0);
    if (latch->left == 0) latch->done.cancel();
    auto self = shared_from_this();
    for (uint8_t flag : {adapters::kStdout, adapters::kStderr}) {
        auto& pipe = flag == adapters::kStdout ? out : err;
        if (!pipe) continue;
        auto r = std::make_shared<ReaderInputs>(ReaderInputs{flag, std::move(*pipe), id, *adapter, self, app,
                                                             handle->log_tx, handle->events_tx, sink, latch});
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

VELMORA_DEFINE_READERS(velmora::runtime, CreateSessionArgs, ListSessionsFilter)
