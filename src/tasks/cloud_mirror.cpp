#include "tasks/cloud_mirror.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

#include "automation/redact.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace velmora::tasks {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;

namespace mirror_detail {

json redact_value(const json& v) {
    if (v.is_string()) return automation::post_session::redact_secrets(v.get_ref<const std::string&>());
    if (v.is_array()) {
        json out = json::array();
        for (const auto& e : v) out.push_back(redact_value(e));
        return out;
    }
    if (v.is_object()) {
        json out = json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = redact_value(it.value());
        return out;
    }
    return v;
}

namespace {

std::optional<size_t> measure(const json& v) {
    try {
        return v.dump().size();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The longest string not cut yet, first in depth-first order on a tie.
json* find_longest_string(json& v, const std::vector<const json*>& cut, size_t& best_len) {
    json* best = nullptr;
    if (v.is_string()) {
        if (std::find(cut.begin(), cut.end(), &v) != cut.end()) return nullptr;
        best_len = v.get_ref<const std::string&>().size();
        return &v;
    }
    if (v.is_array() || v.is_object()) {
        size_t best_here = 0;
        for (auto& child : v) {
            size_t len = 0;
            if (json* c = find_longest_string(child, cut, len); c && (!best || len > best_here)) {
                best = c;
                best_here = len;
            }
        }
        best_len = best_here;
    }
    return best;
}

}  // namespace

json cap_event_size(json v, const std::string& client_session_id) {
    auto size = measure(v);
    if (!size) return v;
    if (*size <= kMirrorSizeCap) return v;
    // Strings are cut in place; pointers into the value stay valid since no container changes shape.
    std::vector<const json*> cut;
    for (;;) {
        size_t len = 0;
        json* s = find_longest_string(v, cut, len);
        if (!s || len <= kMirrorStringCut) break;
        std::string text(core::utf8_prefix(s->get_ref<const std::string&>(), kMirrorStringCut));
        text += kCutMarker;
        *s = std::move(text);
        cut.push_back(s);
        size = measure(v);
        if (!size) return v;
        if (*size <= kMirrorSizeCap) return v;
    }
    spdlog::warn("cloud_mirror: event over cap after truncation; mirrored as elision marker{}{}{}",
                 core::kv("client_session_id", client_session_id), core::kv("size", *size),
                 core::kv("cap", kMirrorSizeCap));
    json marker = json::object();
    if (v.is_object())
        for (const char* key : {"type", "session_id", "at"})
            if (auto it = v.find(key); it != v.end()) marker[key] = *it;
    marker["elided"] = true;
    marker["elided_reason"] = "event exceeded mirror size cap";
    marker["elided_bytes"] = *size;
    return marker;
}

}  // namespace mirror_detail

namespace {

enum class FlushSignal { tick, now, stop };

// A run of output lines as the cloud will get them, one event per line: its texts redacted, each line
// ended by "\n". The flusher takes lines off the front, writing each line's event between the run's two parts.
struct LineRun {
    std::string session_id;
    std::string at;
    bool is_stderr = false;
    std::string lines;
    size_t offset = 0;  // the bytes already taken
    uint64_t next_id = 0;
    // The compact JSON of a line's event around its escaped text and its number: up to the text, then after
    // the number. Without its number the event is head, text, `"`, tail.
    std::string head;
    std::string tail;
};

// What the buffer holds: an event ready to go (numbered, written as its compact JSON) or a run of lines.
struct Item {
    std::variant<std::string, LineRun> body;
    size_t weight = 0;  // the bytes it holds, near enough: what bounds the buffer
    size_t events = 0;
};

// A run's own fields beside its text.
constexpr size_t kRunOverhead = 128;
// Between a line's text and its number in the line's event: its keys sort "at", "line", "local_id", ...
constexpr std::string_view kNumberKey = "\",\"local_id\":";

size_t item_weight(const Item& i) { return i.weight; }

std::string_view line_type(bool is_stderr) { return is_stderr ? model::Stderr::kType : model::Stdout::kType; }

json line_value(const LineRun& r, std::string_view line) {
    json v = json::object();
    v["at"] = r.at;
    v["line"] = std::string(line);
    v["session_id"] = r.session_id;
    v["type"] = line_type(r.is_stderr);
    return v;
}

// The lines of a block, redacted as the cloud gets them: each line on its own, as if it were its own event.
// Most blocks hold no secret, and then one scan of the whole text shows it: a secret of one line is found in the
// block too, at the same place or by a match that starts earlier and runs into it, and every match rewrites the
// text. Only a block that holds one is redacted again line by line, so that no match spans two lines.
std::string redact_lines(const std::string& lines) {
    std::string whole = automation::post_session::redact_secrets(lines);
    if (whole == lines) return whole;
    std::string out;
    out.reserve(lines.size());
    std::string_view rest = lines;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        out += automation::post_session::redact_secrets(line);
        out += '\n';
    }
    return out;
}

LineRun make_run(const std::string& session_id, const std::string& at, bool is_stderr, std::string redacted) {
    LineRun r;
    r.session_id = automation::post_session::redact_secrets(session_id);
    r.at = automation::post_session::redact_secrets(at);
    r.is_stderr = is_stderr;
    r.lines = std::move(redacted);
    if (!r.lines.empty() && r.lines.back() != '\n') r.lines += '\n';
    // The event of an empty line numbered 0, cut around the two. Inside a string every quote stands escaped,
    // so the first `"line":"` is the member itself, and the empty text's closing quote and number follow it.
    json probe = line_value(r, "");
    probe["local_id"] = 0;
    const std::string whole = core::json::compact(probe);
    static constexpr std::string_view kLine = "\"line\":\"";
    const size_t text_at = whole.find(kLine) + kLine.size();
    r.head = whole.substr(0, text_at);
    r.tail = whole.substr(text_at + kNumberKey.size() + 1);
    return r;
}

Item run_item(LineRun r) {
    Item i;
    i.events = static_cast<size_t>(std::count(r.lines.begin(), r.lines.end(), '\n'));
    i.weight = r.lines.size() + r.session_id.size() + r.at.size() + kRunOverhead;
    i.body = std::move(r);
    return i;
}

}  // namespace

struct CloudMirrorClient::State {
    std::string client_session_id;
    std::shared_ptr<cloud::MirrorHttpSink> sink;
    MirrorTiming timing;
    // Held from numbering an entry to its place in the buffer: the numbers follow the buffer's order.
    core::AsyncMutex intake;
    uint64_t next_local_id = 0;  // under `intake`
    std::optional<core::Sender<Item>> items_tx;
    // One post of the session at a time, held from taking the batch to its last attempt: batches reach the
    // cloud in the order they were taken, a retried one before any later one. The receiver and the item
    // taken from it in part are the holder's.
    core::AsyncMutex sending;
    std::optional<core::Receiver<Item>> items_rx;
    std::optional<Item> partial;
    std::optional<core::Sender<FlushSignal>> flush_tx;
    std::atomic<size_t> waiting_events{0};  // taken in, not yet in a batch
    std::atomic<size_t> held_bytes{0};
    std::atomic<size_t> peak_held_bytes{0};
    std::atomic<uint64_t> taken{0};
    core::CancellationToken abort;     // ends the flusher at once
    core::CancellationToken finished;  // cancelled by the flusher as it ends
    std::atomic<bool> finalized{false};
    // Batches given up one after another since the last post that went through. From the second on the cloud
    // is taken to be down: a full buffer then drops what comes (counted) rather than holding the session's
    // output back for three attempts of every batch before it.
    std::atomic<uint32_t> given_up_in_a_row{0};
    std::atomic<uint64_t> dropped_while_down{0};
    std::atomic<uint64_t> dropped_in_all{0};
    bool cloud_down() const { return given_up_in_a_row >= 2; }

    void hold(size_t bytes) {
        const size_t now = held_bytes.fetch_add(bytes) + bytes;
        size_t peak = peak_held_bytes.load();
        while (now > peak && !peak_held_bytes.compare_exchange_weak(peak, now)) {
        }
    }
};

namespace {

using State = CloudMirrorClient::State;

// The batch being made, written straight into the text of its post.
struct Batch {
    cloud::MirrorBatchWriter body;
    size_t release = 0;  // the held bytes it stands for
};

// Takes lines off the front of the run into the batch while it has room. True once the run is used up.
bool take_lines(LineRun& r, Batch& b, const std::string& client_session_id) {
    while (r.offset < r.lines.size()) {
        const std::string_view rest = std::string_view(r.lines).substr(r.offset);
        std::string& out = b.body.begin_event();
        const size_t start = out.size();
        out += r.head;
        const size_t len = core::json::append_escaped_line(out, rest);
        const uint64_t id = r.next_id;
        if (out.size() - start + 1 + r.tail.size() > kMirrorSizeCap) {
            // A line over the cap is cut as any event is, on its value.
            b.body.drop_event();
            json capped = mirror_detail::cap_event_size(line_value(r, rest.substr(0, len)), client_session_id);
            capped["local_id"] = id;
            b.body.begin_event() += core::json::compact(capped);
        } else {
            out += kNumberKey;
            char digits[24];
            const auto written = std::to_chars(std::begin(digits), std::end(digits), id);
            out.append(digits, written.ptr);
            out += r.tail;
        }
        if (b.body.events() > 0 && b.body.event_bytes() > kMirrorBatchBytes) {
            b.body.drop_event();
            return false;
        }
        b.body.end_event();
        b.release += len + 1;
        r.offset += len + 1;
        ++r.next_id;
    }
    return true;
}

// The next batch from what waits: at most kMirrorBatchBytes, unless one event alone is heavier. Caller holds
// `sending`.
Batch take_batch(State& s) {
    // Room for a whole batch when that much may wait, so that its text is not moved as it grows; a line's event
    // is near eight times its text when the lines are short.
    const size_t room = std::min(kMirrorBatchBytes, 8 * s.held_bytes.load()) + 1024;
    Batch b{cloud::MirrorBatchWriter(s.client_session_id, room)};
    for (;;) {
        if (!s.partial) {
            s.partial = s.items_rx->try_recv();
            if (!s.partial) break;
        }
        Item& item = *s.partial;
        const size_t before = b.body.events();
        bool used_up = false;
        if (auto* text = std::get_if<std::string>(&item.body)) {
            if (before > 0 && b.body.event_bytes() + 1 + text->size() > kMirrorBatchBytes) break;
            b.body.begin_event() += *text;
            b.body.end_event();
            b.release += item.weight;
            used_up = true;
        } else {
            auto& run = std::get<LineRun>(item.body);
            used_up = take_lines(run, b, s.client_session_id);
            if (used_up) b.release += item.weight - run.lines.size();
        }
        s.waiting_events -= b.body.events() - before;
        if (used_up) s.partial.reset();
        else break;
    }
    return b;
}

// Signed out: nothing can be posted, and what waits is in the session's log already.
size_t drop_waiting(State& s, Batch& b) {
    size_t dropped = b.body.events();
    size_t bytes = b.release;
    for (;;) {
        if (!s.partial) s.partial = s.items_rx->try_recv();
        if (!s.partial) break;
        const Item& item = *s.partial;
        if (const auto* run = std::get_if<LineRun>(&item.body)) {
            const size_t left = static_cast<size_t>(
                std::count(run->lines.begin() + static_cast<std::ptrdiff_t>(run->offset), run->lines.end(), '\n'));
            dropped += left;
            s.waiting_events -= left;
            bytes += item.weight - run->offset;
        } else {
            dropped += 1;
            s.waiting_events -= 1;
            bytes += item.weight;
        }
        s.partial.reset();
    }
    s.held_bytes -= bytes;
    return dropped;
}

asio::awaitable<void> post_batch(std::shared_ptr<State> s, Batch b) {
    const size_t release = b.release;
    // Written once; every attempt sends the same text.
    const cloud::MirrorBatch batch = b.body.finish();
    const size_t count = batch.events;
    for (uint32_t attempt = 1;; ++attempt) {
        auto r = co_await s->sink->post_events(batch);
        if (r) {
            s->given_up_in_a_row = 0;
            if (const uint64_t dropped = s->dropped_while_down.exchange(0))
                spdlog::warn("cloud_mirror: posting again; events dropped while the cloud was down{}{}",
                             core::kv("client_session_id", s->client_session_id), core::kv("count", dropped));
            break;
        }
        if (attempt == 3) {
            ++s->given_up_in_a_row;
            spdlog::warn("cloud_mirror: giving up on batch after retries{}{}{}",
                         core::kv("client_session_id", s->client_session_id), core::kv("error", r.error().full()),
                         core::kv("count", count));
            break;
        }
        spdlog::warn("cloud_mirror: POST failed, retrying{}{}{}", core::kv("client_session_id", s->client_session_id),
                     core::kv("attempt", attempt), core::kv("error", r.error().full()));
        co_await core::sleep_for(s->timing.retry_waits[attempt - 1]);
    }
    s->held_bytes -= release;
}

// Posts what waits, one bounded batch after another, until nothing is left.
asio::awaitable<void> flush_batch(std::shared_ptr<State> s) {
    auto turn = co_await s->sending.lock();
    for (;;) {
        Batch b = take_batch(*s);
        if (b.body.events() == 0) co_return;
        const bool can_post = co_await s->sink->signed_in();
        if (!can_post) {
            const size_t dropped = drop_waiting(*s, b);
            spdlog::info("cloud_mirror: signed out; buffered events not mirrored{}{}",
                         core::kv("client_session_id", s->client_session_id), core::kv("count", dropped));
            co_return;
        }
        co_await post_batch(s, std::move(b));
    }
}

// The period's ticks go into the flusher's one inbox; a full inbox drops the tick.
asio::awaitable<void> run_ticker(core::Sender<FlushSignal> tx, core::CancellationToken stop, core::Duration period) {
    auto ex = co_await asio::this_coro::executor;
    core::Interval interval(ex, period);
    co_await interval.tick();
    for (;;) {
        auto which = co_await (stop.cancelled() || interval.tick());
        if (which.index() == 0 || stop.is_cancelled()) co_return;
        if (tx.try_send(FlushSignal::tick) == core::TrySend::closed) co_return;
    }
}

asio::awaitable<void> run_flusher(std::shared_ptr<State> s, core::Receiver<FlushSignal> rx) {
    for (;;) {
        auto got = co_await (s->abort.cancelled() || rx.recv());
        if (got.index() == 0 || s->abort.is_cancelled()) break;
        auto signal = std::get<1>(got);
        if (!signal) {  // every sender gone
            co_await flush_batch(s);
            break;
        }
        co_await flush_batch(s);
        if (*signal == FlushSignal::stop) break;
    }
    s->finished.cancel();
}

asio::awaitable<void> flusher_main(std::shared_ptr<State> s, core::Receiver<FlushSignal> rx,
                                   core::Sender<FlushSignal> ticks) {
    auto ex = co_await asio::this_coro::executor;
    core::CancellationToken stop_ticker;
    core::spawn_detached(ex, run_ticker(std::move(ticks), stop_ticker, s->timing.period), "cloud_mirror_ticker");
    co_await run_flusher(s, std::move(rx));
    stop_ticker.cancel();
}

// Puts an item in the buffer, waiting while it is full. Once the flusher is gone nothing drains the buffer:
// what does not fit is dropped; so are lines of output (`lines`) while the cloud is down, where nothing leaves
// the buffer but by giving up. The other events, few, wait their turn. Caller holds `intake`.
asio::awaitable<void> put(State& s, Item item, bool lines) {
    const size_t weight = item.weight;
    const size_t events = item.events;
    s.hold(weight);
    s.waiting_events += events;
    s.taken += events;
    bool in = false;
    if (s.finalized || (lines && s.cloud_down())) {
        in = s.items_tx->try_send(std::move(item)) == core::TrySend::ok;
        if (!in && !s.finalized) {
            s.dropped_while_down += events;
            s.dropped_in_all += events;
        }
    } else {
        in = co_await s.items_tx->send(std::move(item));
    }
    if (!in) {
        s.held_bytes -= weight;
        s.waiting_events -= events;
        co_return;
    }
    if ((s.waiting_events >= kMirrorFlushEvents || s.held_bytes >= kMirrorBatchBytes) && s.flush_tx)
        (void)s.flush_tx->try_send(FlushSignal::now);
}

// An event other than a line of output, in its value form: redacted, capped, numbered. Caller holds `intake`.
Item event_item(State& s, const model::SessionEvent& event) {
    json v = mirror_detail::cap_event_size(mirror_detail::redact_value(model::to_value(event)), s.client_session_id);
    if (v.is_object()) v["local_id"] = s.next_local_id;
    ++s.next_local_id;
    Item i;
    std::string text = core::json::compact(v);
    i.weight = text.size();
    i.events = 1;
    i.body = std::move(text);
    return i;
}

// A line given as its own event, unless its text holds a line end or is not UTF-8 (it is then sent as the event
// it is).
std::optional<LineRun> line_run(const model::SessionEvent& event) {
    const std::string* line = nullptr;
    bool is_stderr = false;
    if (const auto* o = std::get_if<model::Stdout>(&event.kinds())) line = &o->line;
    if (const auto* e = std::get_if<model::Stderr>(&event.kinds())) {
        line = &e->line;
        is_stderr = true;
    }
    if (!line || line->find('\n') != std::string::npos || !core::is_valid_utf8(*line)) return std::nullopt;
    std::string text = automation::post_session::redact_secrets(*line);
    text += '\n';
    return make_run(event.session_id(), event.at(), is_stderr, std::move(text));
}

}  // namespace

std::shared_ptr<CloudMirrorClient> CloudMirrorClient::create(asio::any_io_executor ex,
                                                             std::shared_ptr<cloud::MirrorHttpSink> sink,
                                                             std::string client_session_id, MirrorTiming timing) {
    std::shared_ptr<CloudMirrorClient> m(new CloudMirrorClient());
    m->state_ = std::make_shared<State>();
    auto& s = *m->state_;
    s.client_session_id = std::move(client_session_id);
    s.sink = std::move(sink);
    s.timing = timing;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    s.next_local_id = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    auto [items_tx, items_rx] = core::make_channel<Item>(
        4096, core::ChannelBudget<Item>{.bytes = kMirrorBufferBytes, .weigh = &item_weight});
    s.items_tx = std::move(items_tx);
    s.items_rx = std::move(items_rx);
    auto [tx, rx] = core::make_channel<FlushSignal>(64);
    s.flush_tx = tx;
    core::spawn_detached(ex, flusher_main(m->state_, std::move(rx), std::move(tx)), "cloud_mirror_flusher");
    return m;
}

// A mirror dropped without a terminal event stops its flusher; what is still buffered may be lost.
CloudMirrorClient::~CloudMirrorClient() {
    state_->abort.cancel();
    state_->flush_tx.reset();
}

CloudMirrorClient::Stats CloudMirrorClient::stats() const {
    return {state_->taken.load(), state_->held_bytes.load(), state_->peak_held_bytes.load(),
            state_->dropped_in_all.load()};
}

asio::awaitable<void> CloudMirrorClient::handle(const model::SessionEvent& event) {
    auto& s = *state_;
    const bool can_post = co_await s.sink->signed_in();
    if (can_post) {
        std::optional<LineRun> run = line_run(event);
        auto turn = co_await s.intake.lock();
        Item item;
        if (run) {
            run->next_id = s.next_local_id;
            item = run_item(std::move(*run));
            s.next_local_id += item.events;
        } else {
            item = event_item(s, event);
        }
        const bool lines = run.has_value();
        co_await put(s, std::move(item), lines);
    }
    if (event.is_terminal()) co_await finalize();
}

asio::awaitable<void> CloudMirrorClient::handle_output(const std::vector<model::LogEntry>& entries) {
    auto& s = *state_;
    const bool can_post = co_await s.sink->signed_in();
    bool terminal = false;
    if (can_post) {
        // The redaction, the costly part, before the turn: the other stream's output is not held up by it.
        std::vector<std::optional<LineRun>> runs;
        runs.reserve(entries.size());
        for (const auto& entry : entries) {
            const auto* o = std::get_if<model::OutputLines>(&entry);
            if (!o || o->lines.empty()) {
                runs.emplace_back();
                continue;
            }
            runs.push_back(make_run(o->session_id, o->at, o->is_stderr, redact_lines(o->lines)));
        }
        auto turn = co_await s.intake.lock();
        for (size_t i = 0; i < entries.size(); ++i) {
            Item item;
            const bool lines = runs[i].has_value();
            if (runs[i]) {
                runs[i]->next_id = s.next_local_id;
                item = run_item(std::move(*runs[i]));
                s.next_local_id += item.events;
            } else if (const auto* e = std::get_if<model::SessionEvent>(&entries[i])) {
                item = event_item(s, *e);
                terminal = terminal || e->is_terminal();
            } else {
                continue;
            }
            co_await put(s, std::move(item), lines);
        }
    } else {
        for (const auto& entry : entries)
            if (const auto* e = std::get_if<model::SessionEvent>(&entry)) terminal = terminal || e->is_terminal();
    }
    if (terminal) co_await finalize();
}

asio::awaitable<void> CloudMirrorClient::finalize() {
    auto s = state_;
    co_await flush_batch(s);
    if (s->finalized.exchange(true)) co_return;  // the flusher is gone: a later terminal event flushed above
    if (s->flush_tx) (void)co_await s->flush_tx->send(FlushSignal::stop);
    auto ended = co_await (s->finished.cancelled() || core::sleep_for(s->timing.flusher_exit_wait));
    if (ended.index() == 1 && !s->finished.is_cancelled()) {
        spdlog::warn("cloud_mirror: flusher did not exit within 2s; aborting{}",
                     core::kv("client_session_id", s->client_session_id));
        s->abort.cancel();
    }
}

model::SessionEventSinkPtr MirrorFactory::make(const std::string& session_id) {
    return CloudMirrorClient::create(ex_, sink_, session_id, timing_);
}

}  // namespace velmora::tasks
