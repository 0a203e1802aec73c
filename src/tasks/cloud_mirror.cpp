#include "tasks/cloud_mirror.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

#include "automation/redact.hpp"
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

}  // namespace

struct CloudMirrorClient::State {
    std::string client_session_id;
    std::shared_ptr<cloud::MirrorHttpSink> sink;
    MirrorTiming timing;
    core::Mutexed<std::vector<json>> buffer;
    // One post of the session at a time, held from taking the batch to its last attempt: batches reach the
    // cloud in the order they were taken, a retried one before any later one.
    core::AsyncMutex sending;
    std::optional<core::Sender<FlushSignal>> flush_tx;
    std::atomic<uint64_t> next_local_id{0};
    core::CancellationToken abort;     // ends the flusher at once
    core::CancellationToken finished;  // cancelled by the flusher as it ends
    std::atomic<bool> finalized{false};
};

namespace {

using State = CloudMirrorClient::State;

asio::awaitable<void> flush_batch(std::shared_ptr<State> s) {
    auto turn = co_await s->sending.lock();
    std::vector<json> batch;
    {
        auto g = co_await s->buffer.lock();
        if (g->empty()) co_return;
        batch.swap(*g);
    }
    for (uint32_t attempt = 1;; ++attempt) {
        auto r = co_await s->sink->post_events(s->client_session_id, batch);
        if (r) co_return;
        if (attempt == 3) {
            spdlog::warn("cloud_mirror: giving up on batch after retries{}{}{}",
                         core::kv("client_session_id", s->client_session_id), core::kv("error", r.error().full()),
                         core::kv("count", batch.size()));
            co_return;
        }
        spdlog::warn("cloud_mirror: POST failed, retrying{}{}{}", core::kv("client_session_id", s->client_session_id),
                     core::kv("attempt", attempt), core::kv("error", r.error().full()));
        co_await core::sleep_for(s->timing.retry_waits[attempt - 1]);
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

asio::awaitable<void> CloudMirrorClient::handle(const model::SessionEvent& event) {
    auto& s = *state_;
    json v = mirror_detail::cap_event_size(mirror_detail::redact_value(model::to_value(event)), s.client_session_id);
    if (v.is_object()) v["local_id"] = s.next_local_id.fetch_add(1);
    size_t before = 0;
    {
        auto g = co_await s.buffer.lock();
        before = g->size();
        g->push_back(std::move(v));
    }
    if (before + 1 >= kMirrorBatch && s.flush_tx) (void)s.flush_tx->try_send(FlushSignal::now);
    if (event.is_terminal()) co_await finalize();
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
