/*
 * Watches the threads of the registered adapters and reports what changed to the sinks as session
 * events. The watch loop runs discovery at intervals, which puts new threads into the thread map
 * and the schedule, then polls the entries that are due and puts each back with a later time. A
 * poll compares the adapter's answer with the stored record, saves the new state and delivers the
 * events. Adapters, threads, schedule and cancel token each have their own async lock, released
 * before an adapter or a sink is awaited.
 */
#include "adapters/external_monitor.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/async_time.hpp"
#include "core/log.hpp"
#include "model/thread_hints.hpp"

namespace velmora::adapters {

namespace {

using Clock = std::chrono::steady_clock;

// The thread record stores "no workspace" as an empty string; this turns it back into an absent
// value for the adapter calls.
std::optional<std::string> optional_workspace(const std::string& ws) {
    if (ws.empty()) return std::nullopt;
    return ws;
}

// The default delta always carries the fallback identity; then the items themselves tell a change.
std::string fingerprint_of(const model::ThreadDelta& d) {
    if (d.identity != model::ThreadIdentity::fallback()) return d.identity.fingerprint;
    std::string text;
    for (const auto& e : d.items) model::append_json(text, e);
    // Three items give "items:3:" and 16 hex digits. std::hash promises equal results only within
    // one run of the program, so this value must not be kept beyond it.
    return fmt::format("items:{}:{:016x}", d.items.size(), std::hash<std::string>{}(text));
}

// The states from which a change to Waiting also raises an attention event.
bool busy(model::ThreadStatus s) { return s == model::ThreadStatus::Thinking || s == model::ThreadStatus::Executing; }

}  // namespace

std::string ThreadKey::session_id() const { return model::SessionEvent::external_thread_key(runtime_kind, thread_id); }

size_t ThreadKeyHash::operator()(const ThreadKey& k) const noexcept {
    // The first hash is also shifted into the mix, so the order of the parts counts; a plain xor
    // would give (a, b) and (b, a) the same value.
    size_t h = std::hash<std::string>{}(k.runtime_kind);
    return h ^ (std::hash<std::string>{}(k.thread_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

ExternalMonitor::ExternalMonitor(std::vector<model::SessionEventSinkPtr> sinks) : sinks_(std::move(sinks)) {}

std::shared_ptr<ExternalMonitor> ExternalMonitor::create(std::vector<model::SessionEventSinkPtr> sinks) {
    return std::make_shared<ExternalMonitor>(std::move(sinks));
}

ExternalMonitor::~ExternalMonitor() {
    // Only a free lock: a release must never wait.
    if (auto guard = cancel_.try_lock()) {
        // The exchange empties the slot before cancelling. Cancelling wakes the watch loop, which
        // holds no strong pointer while it sleeps.
        if (auto token = std::exchange(**guard, std::nullopt)) token->cancel();
    }
}

boost::asio::awaitable<void> ExternalMonitor::add_adapter(AdapterPtr adapter) {
    auto adapters = co_await adapters_.lock();
    // The kind is copied into a string of its own before the adapter is moved into the map; a
    // second adapter of the same kind replaces the first.
    std::string kind(adapter->kind());
    adapters->insert_or_assign(std::move(kind), std::move(adapter));
}

boost::asio::awaitable<AdapterPtr> ExternalMonitor::adapter_for(const std::string& kind) {
    auto adapters = co_await adapters_.lock();
    // The shared pointer is copied out, so the lock is free again before the adapter is used, and
    // a replaced adapter lives on until its call ends. An unknown kind gives null.
    AdapterPtr found;
    if (auto it = adapters->find(kind); it != adapters->end()) found = it->second;
    co_return found;
}

boost::asio::awaitable<void> ExternalMonitor::deliver(const model::SessionEvent& event) {
    // Sinks are served one after the other in their given order, so a slow one holds up those
    // behind it.
    for (const auto& sink : sinks_) co_await sink->handle(event);
}

// Returns how many threads were seen for the first time, not how many were listed.
boost::asio::awaitable<core::Result<size_t>> ExternalMonitor::run_discovery(std::string runtime_kind,
                                                                           std::optional<std::string> workspace) {
    AdapterPtr adapter = co_await adapter_for(runtime_kind);
    // Starts out as a failure, so a kind without an adapter takes the same logged path as a failed
    // listing.
    core::Result<std::vector<model::ThreadInfo>> listed = core::fail("adapter is not watched");
    if (adapter) listed = co_await adapter->list_threads(workspace);
    if (!listed) {
        spdlog::debug("runtime::external_monitor: discovery failed{}{}", core::kv("adapter", runtime_kind),
                      core::kv("error", listed.error().full()));
        co_return std::unexpected(std::move(listed.error()));
    }

    const std::string ws = workspace.value_or("");
    std::vector<HeapEntry> fresh;
    {
        auto threads = co_await threads_.lock();
        for (auto& t : *listed) {
            ThreadKey key{runtime_kind, t.id};
            // For a known thread try_emplace changes nothing, so its fingerprint, offset and
            // status survive; only `updated_at` is refreshed. It also keeps its first workspace
            // and is not scheduled again, which would have it polled twice as often.
            auto [it, added] = threads->try_emplace(key);
            it->second.updated_at = t.updated_at;
            if (!added) continue;
            it->second.workspace = ws;
            // Due at once, so the watch loop polls a new thread in the same round that found it.
            fresh.push_back(HeapEntry{runtime_kind, t.id, ws, Clock::now()});
        }
    }
    {
        auto schedule = co_await schedule_.lock();
        for (auto& e : fresh) schedule->push(std::move(e));
    }
    co_return fresh.size();
}

// What one poll learned, with a copy of the record as it was before, so that tick_one can compare
// old and new after the record itself is overwritten.
struct ExternalMonitor::Poll {
    ThreadWatch before;
    model::ThreadDelta delta;
    model::ThreadStatus status = model::ThreadStatus::Waiting;
};

boost::asio::awaitable<core::Result<ExternalMonitor::Poll>> ExternalMonitor::poll(const ThreadKey& key) {
    AdapterPtr adapter = co_await adapter_for(key.runtime_kind);
    if (!adapter) co_return core::fail("adapter is not watched");
    Poll p;
    {
        auto threads = co_await threads_.lock();
        auto it = threads->find(key);
        if (it == threads->end()) co_return core::fail("thread is not watched");
        p.before = it->second;
    }
    std::optional<model::ThreadIdentity> known;
    // An empty fingerprint marks a thread that was not polled successfully yet, so the adapter is
    // told of no earlier identity.
    if (!p.before.fingerprint.empty()) known = model::ThreadIdentity{p.before.fingerprint, p.before.size};
    std::optional<std::string> workspace = optional_workspace(p.before.workspace);
    VCO_TRY(p.delta, co_await adapter->read_thread_delta(key.thread_id, workspace, known, p.before.offset));
    if (p.delta.reset) {
        // The whole thread is at hand: no second read for its status.
        std::vector<model::ThreadItem> items;
        items.reserve(p.delta.items.size());
        for (const auto& e : p.delta.items) items.push_back(e.item);
        p.status = model::infer_status_from_items(items);
    } else {
        // Without a reset the delta may hold only the newest items, too few to infer a status
        // from, so the adapter is asked.
        VCO_TRY(p.status, co_await adapter->classify_thread(key.thread_id, workspace));
    }
    co_return p;
}

boost::asio::awaitable<core::Result<void>> ExternalMonitor::tick_one(ThreadKey key) {
    auto polled = co_await poll(key);
    if (!polled) {
        spdlog::debug("runtime::external_monitor: poll failed{}{}{}", core::kv("adapter", key.runtime_kind),
                      core::kv("thread_id", key.thread_id), core::kv("error", polled.error().full()));
        // The stored record is untouched on failure, so the next poll starts again from the same
        // offset.
        co_return std::unexpected(std::move(polled.error()));
    }
    const ThreadWatch& before = polled->before;
    model::ThreadDelta& delta = polled->delta;
    const model::ThreadStatus status = polled->status;

    // Must be computed before the items are moved into the event below, since the fallback
    // fingerprint is built from them.
    const std::string fp = fingerprint_of(delta);
    // Items in a delta without a reset are news even under the same fingerprint. A reset delta
    // brings the whole thread each time, so there only a different fingerprint counts as a change.
    const bool changed = fp != before.fingerprint || (!delta.reset && !delta.items.empty());
    {
        auto threads = co_await threads_.lock();
        // Looked up again because the lock was released during the poll, and an iterator from
        // before could be stale.
        if (auto it = threads->find(key); it != threads->end()) {
            it->second.fingerprint = fp;
            it->second.size = delta.identity.size;
            it->second.offset = delta.new_offset;
            it->second.status = status;
        }
    }

    const std::string session_id = key.session_id();
    std::vector<model::SessionEvent> events;
    if (changed)
        events.emplace_back(model::ExternalThreadDelta{session_id, key.runtime_kind, key.thread_id, before.workspace,
                                                       delta.identity, delta.from_offset, delta.new_offset,
                                                       std::move(delta.items), delta.reset, model::now_rfc3339()});
    // The first poll only learns the status; later ones report a change.
    if (before.status && *before.status != status) {
        // A thread that goes from Executing to Waiting gives two events, this status change and
        // then "waiting_for_user"; from any state that is not busy, only the status change is
        // sent.
        events.emplace_back(model::ExternalThreadStatus{session_id, key.runtime_kind, key.thread_id,
                                                        before.workspace, *before.status, status,
                                                        model::now_rfc3339()});
        if (busy(*before.status) && status == model::ThreadStatus::Waiting)
            events.emplace_back(model::ExternalThreadAttention{session_id, key.runtime_kind, key.thread_id,
                                                               before.workspace, "waiting_for_user",
                                                               model::now_rfc3339()});
    }
    // Delivered after the thread lock is released, in the order delta, status, attention.
    for (const auto& e : events) co_await deliver(e);
    co_return core::Result<void>{};
}

boost::asio::awaitable<void> ExternalMonitor::watch(std::weak_ptr<ExternalMonitor> monitor,
                                                    core::CancellationToken token, WatchOptions options) {
    {
        auto self = monitor.lock();
        if (!self) co_return;
        // Leaves the token where the destructor finds it; the strong pointer taken for this ends
        // with the block.
        auto slot = co_await self->cancel_.lock();
        *slot = token;
    }
    // The first discovery is due immediately.
    auto next_discovery = Clock::now();
    while (!token.is_cancelled()) {
        // Held for one round only; if the monitor is gone by then, the loop ends.
        auto self = monitor.lock();
        if (!self) co_return;

        if (Clock::now() >= next_discovery) {
            std::vector<std::string> kinds;
            {
                auto adapters = co_await self->adapters_.lock();
                // The kinds are copied so that the adapter lock is not held during the listings,
                // and sorted to give discovery a fixed order.
                for (const auto& [kind, _] : *adapters) kinds.push_back(kind);
            }
            std::sort(kinds.begin(), kinds.end());
            for (auto& kind : kinds) {
                if (token.is_cancelled()) co_return;
                (void)co_await self->run_discovery(kind, options.workspace);  // failures are logged inside
            }
            // Counted from the end of the discovery, so a slow one does not make the next one
            // start at once.
            next_discovery = Clock::now() + options.discovery_every;
        }

        while (!token.is_cancelled()) {
            std::optional<HeapEntry> due;
            {
                auto schedule = co_await self->schedule_.lock();
                if (!schedule->empty() && schedule->top().due <= Clock::now()) {
                    // The entry is off the schedule while its thread is polled and goes back
                    // whether the poll succeeded or failed, so a failing thread is tried again.
                    due = schedule->top();
                    schedule->pop();
                }
            }
            if (!due) break;
            // A named key: g++ 12 destroys a braced temporary passed to a coroutine inside co_await twice.
            ThreadKey key{due->runtime_kind, due->thread_id};
            (void)co_await self->tick_one(key);
            // Counted from the end of the poll; with 5 s between polls, one that took 2 s is
            // followed by the next about 7 s after its start.
            due->due = Clock::now() + options.poll_every;
            auto schedule = co_await self->schedule_.lock();
            schedule->push(std::move(*due));
        }

        // Sleeps until the next discovery or the first scheduled poll, whichever is earlier.
        auto wake = next_discovery;
        {
            auto schedule = co_await self->schedule_.lock();
            if (!schedule->empty()) wake = std::min(wake, schedule->top().due);
        }
        // Not held while asleep, so that releasing the monitor cancels this wait.
        self.reset();
        // The wake time may already have passed, and a negative wait is raised to zero.
        auto wait = std::max(wake - Clock::now(), Clock::duration::zero());
        if (!co_await core::sleep_for(wait, token)) co_return;
    }
}

}  // namespace velmora::adapters
