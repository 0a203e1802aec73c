/*
 * Carries a session's events two ways: to the app's pages directly, and to the cloud through a
 * queue that one sender coroutine empties in order. Output lines and notes become queue items, so
 * taking them never waits for the network. A terminal event stops the heartbeat, waits a bounded
 * time for the queue by means of a drain marker, then posts the report itself, outside the queue.
 * The sender holds the shared state and the queue but not the bridge, so the bridge can be
 * destroyed while the rest is still being delivered.
 */
#include "tasks/task_bridge.hpp"

#include <algorithm>
#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

#include "core/lenient_json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "shell/bridge.hpp"
#include "tasks/task_events.hpp"

namespace velmora::tasks {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;

// Held by both the bridge and its sender coroutine through a shared_ptr, so the sink, task id and
// timing stay valid for deliveries that outlast the bridge.
struct TaskHttpBridge::Shared {
    std::shared_ptr<cloud::TaskHttpSink> sink;
    std::string task_id;
    BridgeTiming timing;
    // True once the tool's session id is bound, or while a bind waits in the queue.
    std::atomic<bool> cli_bound{false};
};

// One queue entry. The kind decides which fields count: message and keep for a message,
// cli_session_id for a bind, done for a drain marker. dropped_before can sit on an entry of
// whichever kind follows the dropped message.
struct TaskHttpBridge::Outgoing {
    enum class Kind { message, bind, drain } kind = Kind::message;
    cloud::TaskMessage message;
    // A message that may not be dropped: the init line that carried a bind.
    bool keep = false;
    std::string cli_session_id;
    std::optional<core::Sender<bool>> done;
    // Messages dropped just before this item; a note says so before it goes out.
    uint64_t dropped_before = 0;

    // Binds, drain markers and kept lines are exempt from both bounds: they are neither counted in
    // them nor removed to satisfy them.
    bool droppable() const { return kind == Kind::message && !keep; }
};

// What waits for the sender. Past either bound the oldest droppable message goes; the newest one always
// stays, so a single long line still goes out.
struct TaskHttpBridge::Queue {
    const size_t max_messages, max_bytes;
    // Guards items and both counters together, since the session's side pushes while the sender
    // pops.
    mutable std::mutex mu;
    std::deque<Outgoing> items;
    size_t messages = 0, bytes = 0;  // of the droppable items

    Queue(size_t max_messages, size_t max_bytes) : max_messages(std::max<size_t>(max_messages, 1)), max_bytes(max_bytes) {}

    // Adds at the back, then drops from the front until both bounds hold or a single droppable
    // message is left. With a limit of 2 and A, B waiting, pushing C drops A and sets B's
    // dropped_before to 1; pushing D drops B and sets C's to 2, so the count moves along and no
    // loss goes unreported.
    void push(Outgoing item) {
        std::lock_guard g(mu);
        if (item.droppable()) {
            ++messages;
            bytes += item.message.content.size();
        }
        items.push_back(std::move(item));
        while (messages > 1 && (messages > max_messages || bytes > max_bytes)) {
            auto oldest = std::find_if(items.begin(), items.end(), [](const Outgoing& o) { return o.droppable(); });
            // Not the last item: the newest droppable one comes after it.
            std::next(oldest)->dropped_before += oldest->dropped_before + 1;
            --messages;
            bytes -= oldest->message.content.size();
            items.erase(oldest);
        }
    }

    // The counters go down here, when the item leaves for delivery, so a message being sent or
    // retried no longer counts against the bounds.
    std::optional<Outgoing> pop() {
        std::lock_guard g(mu);
        if (items.empty()) return std::nullopt;
        Outgoing item = std::move(items.front());
        items.pop_front();
        if (item.droppable()) {
            --messages;
            bytes -= item.message.content.size();
        }
        return item;
    }

    // Counts by kind rather than returning the messages counter, because that counter leaves out
    // kept init lines, which are still waiting messages.
    size_t queued_messages() const {
        std::lock_guard g(mu);
        size_t n = 0;
        for (const auto& o : items) n += o.kind == Outgoing::Kind::message;
        return n;
    }
};

namespace {

// Up to three attempts, with retry_waits[0] after the first failure and retry_waits[1] after the
// second (100 ms and 400 ms by default); a third failure gives the message up. The sender awaits
// this call, so later items stay queued meanwhile and the order holds.
asio::awaitable<void> send_message_with_retry(std::shared_ptr<TaskHttpBridge::Shared> s, cloud::TaskMessage msg) {
    for (uint32_t attempt = 1;; ++attempt) {
        auto r = co_await s->sink->send_message(s->task_id, msg);
        if (r) co_return;
        // This exit must come before the wait below: retry_waits has two entries, and attempt 3
        // would index past them.
        if (attempt == 3) {
            spdlog::warn("task_bridge: send_task_message failed after retries, dropping{}{}",
                         core::kv("task_id", s->task_id), core::kv("error", r.error().full()));
            co_return;
        }
        spdlog::warn("task_bridge: send_task_message failed, retrying{}{}{}", core::kv("task_id", s->task_id),
                     core::kv("attempt", attempt), core::kv("error", r.error().full()));
        co_await core::sleep_for(s->timing.retry_waits[attempt - 1]);
    }
}

// Makes a single attempt. The flag was already set when the bind was queued, so a failure clears
// it again and a later init line can queue a new bind.
asio::awaitable<void> bind_cli_session(std::shared_ptr<TaskHttpBridge::Shared> s, std::string cli_session_id) {
    auto r = co_await s->sink->bind_session(s->task_id, cli_session_id);
    if (r) {
        spdlog::info("task_bridge: cli_session_id bound for next-dispatch resume{}{}", core::kv("task_id", s->task_id),
                     core::kv("cli_session_id", cli_session_id));
        co_return;
    }
    spdlog::warn("task_bridge: bind_session failed; resume on next dispatch may not work{}{}{}",
                 core::kv("task_id", s->task_id), core::kv("cli_session_id", cli_session_id),
                 core::kv("error", r.error().full()));
    s->cli_bound.store(false);
}

asio::awaitable<void> deliver(std::shared_ptr<TaskHttpBridge::Shared> s, TaskHttpBridge::Outgoing item) {
    using Kind = TaskHttpBridge::Outgoing::Kind;
    // The note goes out ahead of the item that carries the count, which puts it where the dropped
    // messages would have been. For two lost messages its content is
    // {"dropped":2,"kind":"messages_dropped"}.
    if (item.dropped_before > 0) {
        spdlog::warn("task_bridge: messages dropped while the cloud was slow or unreachable{}{}",
                     core::kv("task_id", s->task_id), core::kv("dropped", item.dropped_before));
        // Like the notes of structured events: compact JSON, keys sorted.
        const json note = {{"dropped", item.dropped_before}, {"kind", "messages_dropped"}};
        cloud::TaskMessage msg{"note", note.dump()};
        co_await send_message_with_retry(s, std::move(msg));
    }
    switch (item.kind) {
        case Kind::message: co_await send_message_with_retry(s, std::move(item.message)); break;
        case Kind::bind: co_await bind_cli_session(s, std::move(item.cli_session_id)); break;
        case Kind::drain:
            // Reaching the marker proves that the items queued before it were sent or given up,
            // because the sender finishes one item before it takes the next. If the waiter has
            // already timed out, the signal has no effect on it.
            if (item.done) item.done->try_send(true);
            break;
    }
}

// The one sender of a bridge: the queue's items in order, until the bridge is gone and the queue empty.
asio::awaitable<void> run_sender(std::shared_ptr<TaskHttpBridge::Shared> s, std::shared_ptr<TaskHttpBridge::Queue> q,
                                 core::Receiver<bool> wake) {
    for (;;) {
        while (auto item = q->pop()) co_await deliver(s, std::move(*item));
        auto woken = co_await wake.recv();
        if (!woken) {
            // The bridge is gone: what it queued still goes out, then the sender ends.
            while (auto item = q->pop()) co_await deliver(s, std::move(*item));
            co_return;
        }
    }
}

// Beats once per period until the token is cancelled. A failed beat is only logged, and the next
// tick tries again.
asio::awaitable<void> run_heartbeat(std::shared_ptr<cloud::TaskHttpSink> sink, std::string task_id,
                                    core::CancellationToken token, core::Duration period) {
    auto ex = co_await asio::this_coro::executor;
    core::Interval interval(ex, period);
    co_await interval.tick();  // the first tick is at once: nothing is sent for it
    for (;;) {
        auto which = co_await (token.cancelled() || interval.tick());
        // Index 0 means the cancellation won the race. The second test covers a tick that won
        // although the token was cancelled by then, so that no beat follows.
        if (which.index() == 0 || token.is_cancelled()) co_return;
        auto r = co_await sink->heartbeat(task_id);
        if (!r)
            spdlog::debug("task_bridge: heartbeat failed (will retry on next tick){}{}", core::kv("task_id", task_id),
                          core::kv("error", r.error().full()));
    }
}

// The init line of a tool that prints stream JSON: {"type":"system","subtype":"init","session_id":"..."}.
std::optional<std::string> init_session_id(const std::string& line) {
    // A cheap text search first, so that ordinary output lines are not parsed as JSON. A match
    // proves nothing yet: the words may sit anywhere in the line, so the members are checked
    // below.
    if (line.find("\"session_id\"") == std::string::npos || line.find("\"init\"") == std::string::npos)
        return std::nullopt;
    auto v = core::lenient::parse(line, "agent output");
    if (!v) return std::nullopt;
    auto* type = core::lenient::member(*v, "type");
    auto* sub = core::lenient::member(*v, "subtype");
    auto* sid = core::lenient::member(*v, "session_id");
    // The string check must precede the get below, which throws on a session_id of another type,
    // such as a number.
    if (!type || !sub || !sid || *type != "system" || *sub != "init" || !sid->is_string()) return std::nullopt;
    return sid->get<std::string>();
}

}  // namespace

std::shared_ptr<TaskHttpBridge> TaskHttpBridge::create(asio::any_io_executor ex,
                                                       std::shared_ptr<cloud::TaskHttpSink> sink, std::string task_id,
                                                       std::string runtime_id, std::string provider,
                                                       model::AppHandlePtr app, BridgeTiming timing) {
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<TaskHttpBridge> b(new TaskHttpBridge());
    b->ex_ = ex;
    b->app_ = std::move(app);
    // Copied here because the same argument is moved into the shared state further down.
    b->task_id_ = task_id;
    b->runtime_id_ = std::move(runtime_id);
    b->provider_ = std::move(provider);
    b->shared_ = std::make_shared<Shared>();
    b->shared_->sink = std::move(sink);
    b->shared_->task_id = std::move(task_id);
    b->shared_->timing = timing;
    b->queue_ = std::make_shared<Queue>(timing.max_queued, timing.max_queued_bytes);
    // One slot is enough: a wake carries no data, and the sender empties the whole queue after
    // each one.
    auto [tx, rx] = core::make_channel<bool>(1);
    b->wake_ = std::make_unique<core::Sender<bool>>(std::move(tx));
    core::spawn_detached(ex, run_sender(b->shared_, b->queue_, std::move(rx)), "task_bridge_sender");
    return b;
}

// The queue closes with the bridge; its sender still delivers what is queued, then ends.
TaskHttpBridge::~TaskHttpBridge() = default;

// The push must come first. Were the wake sent before it, the sender could find the queue empty
// and go back to sleep with this item left waiting.
void TaskHttpBridge::enqueue(Outgoing item) {
    queue_->push(std::move(item));
    (void)wake_->try_send(true);  // full: a wake is already pending
}

size_t TaskHttpBridge::queued_messages() const { return queue_->queued_messages(); }

// Queues a marker behind everything present and waits for the sender to reach it. After a timeout
// the marker stays in the queue and is consumed in its turn.
asio::awaitable<bool> TaskHttpBridge::drain(core::Duration limit) {
    auto [tx, rx] = core::make_channel<bool>(1);
    Outgoing item;
    item.kind = Outgoing::Kind::drain;
    item.done = std::move(tx);
    enqueue(std::move(item));
    auto done = co_await core::with_timeout(rx.recv(), limit);
    co_return done.has_value();
}

void TaskHttpBridge::spawn_heartbeat() {
    core::CancellationToken token;
    std::optional<core::CancellationToken> previous;
    {
        std::lock_guard g(heartbeat_mu_);
        previous = std::exchange(heartbeat_, token);
    }
    // The swap happens under the lock and the cancel after it, so heartbeat_mu_ is not held while
    // cancellation runs.
    if (previous) previous->cancel();
    core::spawn_detached(ex_, run_heartbeat(shared_->sink, task_id_, token, shared_->timing.heartbeat),
                         "task_heartbeat");
}

// Taking the token out makes a repeated call harmless: the second one finds nothing to cancel.
void TaskHttpBridge::cancel_heartbeat() {
    std::optional<core::CancellationToken> token;
    {
        std::lock_guard g(heartbeat_mu_);
        token = std::exchange(heartbeat_, std::nullopt);
    }
    if (token) token->cancel();
}

// Tells whether a token is held, not whether the loop has ended; a beat already being posted may
// still finish after this turns false.
bool TaskHttpBridge::heartbeat_running() const {
    std::lock_guard g(heartbeat_mu_);
    return heartbeat_.has_value();
}

// A payload that is not an object adds nothing, and the three identifying members go out alone.
json TaskHttpBridge::page_payload(json payload) const {
    json obj = {{"task_id", task_id_}, {"runtime_id", runtime_id_}, {"provider", provider_}};
    if (payload.is_object())
        for (auto& [k, v] : payload.items()) obj[k] = v;
    return obj;
}

void TaskHttpBridge::emit_task_bridge(std::string_view kind, json payload) const {
    if (!app_) return;
    shell::bridge::emit_native(app_.get(), kTaskTopic, kind, page_payload(std::move(payload)));
}

asio::awaitable<void> TaskHttpBridge::wait_for_queue() {
    const bool drained = co_await drain(shared_->timing.report_wait);
    if (!drained)
        spdlog::warn("task_bridge: report sent ahead of the messages still queued{}{}", core::kv("task_id", task_id_),
                     core::kv("queued", queued_messages()));
}

// The heartbeat stops before the wait, which can last up to report_wait. The report is tried once,
// and a failure is logged and not passed to the caller. status is copied into the report because
// the warning still needs it.
asio::awaitable<void> TaskHttpBridge::final_report(std::string status, std::optional<std::string> summary,
                                                   std::optional<int32_t> exit_code) {
    cancel_heartbeat();
    co_await wait_for_queue();
    cloud::TaskReport report{status, std::move(summary), exit_code};
    auto r = co_await shared_->sink->report(task_id_, std::move(report));
    if (!r)
        spdlog::warn("task_bridge: report({}) failed{}{}", status, core::kv("task_id", task_id_),
                     core::kv("error", r.error().full()));
}

asio::awaitable<void> TaskHttpBridge::report_failed(std::string reason) {
    cancel_heartbeat();
    co_await wait_for_queue();
    cloud::TaskReport report{"failed", reason, std::nullopt};
    auto r = co_await shared_->sink->report(task_id_, std::move(report));
    if (!r)
        spdlog::warn("task_bridge: report_failed failed{}{}", core::kv("task_id", task_id_),
                     core::kv("error", r.error().full()));
    // The page event follows the report whether or not that succeeded, so the pages learn of the
    // failed start even when the cloud cannot be reached.
    json payload = {{"reason", "start_failed"}, {"message", reason}};
    emit_task_bridge("failed", std::move(payload));
}

asio::awaitable<void> TaskHttpBridge::handle(const model::SessionEvent& event) {
    // Pages come first, since the terminal branches below may wait long for the queue and the
    // report.
    if (auto page = task_page_event(event)) emit_task_bridge(page->kind, std::move(page->payload));

    auto message = [this](std::string stream, std::string content) {
        Outgoing item;
        item.message = cloud::TaskMessage{std::move(stream), std::move(content)};
        enqueue(std::move(item));
    };
    // The kinds with a message or report of their own are matched first; task_note() is asked only
    // about what remains, and an event it has no note for sends nothing to the cloud.
    if (auto* e = std::get_if<model::Stdout>(&event.kinds())) {
        take_line(false, e->line);
    } else if (auto* e = std::get_if<model::Stderr>(&event.kinds())) {
        take_line(true, e->line);
    } else if (auto* e = std::get_if<model::WaitingForInput>(&event.kinds())) {
        message("note", "waiting_for_input: " + e->hint);
    } else if (auto* e = std::get_if<model::Completed>(&event.kinds())) {
        std::string status = "completed";
        std::optional<std::string> ok("ok");
        co_await final_report(std::move(status), std::move(ok), e->exit_code);
    } else if (auto* e = std::get_if<model::Failed>(&event.kinds())) {
        std::string status = "failed";
        std::optional<std::string> msg(e->message);
        co_await final_report(std::move(status), std::move(msg), std::nullopt);
    } else if (auto* e = std::get_if<model::Stopped>(&event.kinds())) {
        std::string status = "cancelled";
        std::optional<std::string> reason(e->reason);
        co_await final_report(std::move(status), std::move(reason), std::nullopt);
    } else if (auto note = task_note(event)) {
        message("note", note->dump());
    }
}

// A stdout init line with session_id "abc" queues a bind for "abc" and then the line itself,
// marked as kept. Once a bind is queued or has succeeded, further init lines go out as ordinary
// droppable messages.
void TaskHttpBridge::take_line(bool is_stderr, std::string_view text) {
    Outgoing line;
    line.message = cloud::TaskMessage{is_stderr ? "stderr" : "stdout", std::string(text)};
    if (!is_stderr && !shared_->cli_bound.load()) {
        if (auto sid = init_session_id(line.message.content)) {
            bool expected = false;
            // The load above only saves parsing; this exchange decides, so of two lines taken at
            // the same time just one queues a bind.
            if (shared_->cli_bound.compare_exchange_strong(expected, true)) {
                Outgoing bind;
                bind.kind = Outgoing::Kind::bind;
                bind.cli_session_id = std::move(*sid);
                enqueue(std::move(bind));
                line.keep = true;
            }
        }
    }
    enqueue(std::move(line));
}

asio::awaitable<void> TaskHttpBridge::handle_output(const std::vector<model::LogEntry>& entries) {
    // The pages' "log" events of a block's lines, written from the block, go in one hand-over; an event
    // among the lines goes after those before it.
    shell::BridgeBatch pages;
    // Read once, so the page events of all lines in this call carry the same timestamp.
    const uint64_t now = core::now_unix_millis();
    for (const auto& entry : entries) {
        if (const auto* e = std::get_if<model::SessionEvent>(&entry)) {
            // Lines gathered so far must reach the pages before handle() emits the event's own
            // page entry. The batch is then replaced, so they are not handed over twice.
            shell::bridge::emit_batch(app_.get(), pages);
            pages = shell::BridgeBatch{};
            co_await handle(*e);
            continue;
        }
        const auto& o = std::get<model::OutputLines>(entry);
        if (app_ && !o.lines.empty()) {
            auto probe = shell::BridgeEnvelope::native(
                kTaskTopic, "log", page_payload({{"stream", o.is_stderr ? "stderr" : "stdout"}, {"line", ""}}));
            probe.timestamp = now;
            shell::bridge::LineEnvelopes(probe).add_to(pages, o.lines);
        }
        std::string_view rest = o.lines;
        // Splits on newlines without a final empty line: "a\nb\n" and "a\nb" both give "a" and
        // "b", while "a\n\nb" keeps the empty line in the middle.
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            take_line(o.is_stderr, rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
    }
    // Hands over the lines that came after the last event, or the whole block when it held no
    // event.
    shell::bridge::emit_batch(app_.get(), pages);
}

}  // namespace velmora::tasks
