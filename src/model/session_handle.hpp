#pragma once
// The live side of a running session, and the fan-out through which its events leave it.
//
// Every event of a live session goes, in this order: a copy to the broadcast channel (never waits;
// nothing subscribed is fine), a copy to the log channel (waits while 512 events or 4 MiB are queued), the
// bridge event for the pages (topic "runtime_session", the event's type as action, its value form
// as payload) when an application handle is present, then the sink, awaited. No step stops the
// next. Post-session events take the first three steps only.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "model/events.hpp"
#include "model/session.hpp"
#include "shell/app_handle.hpp"

namespace velmora::model {

inline constexpr std::size_t kStdinCapacity = 64;
inline constexpr std::size_t kBroadcastCapacity = 256;
inline constexpr std::size_t kLogCapacity = 512;
// A stalled disk holds up at most this much of a session's output in the log channel (one entry more when
// a single entry is larger); the output reader waits while it is full.
inline constexpr std::size_t kLogBytes = 256 * 1024;

inline constexpr std::string_view kRuntimeSessionTopic = "runtime_session";

// The one record of a session, shared by the runtime manager's table and the live handle; every
// change and every write of its file happens under the lock.
using SessionCell = core::Mutexed<Session>;
using SharedSession = std::shared_ptr<SessionCell>;

using EventBroadcast = core::Broadcast<SessionEvent>;
using EventBroadcastPtr = std::shared_ptr<EventBroadcast>;
using AppHandlePtr = std::shared_ptr<shell::AppHandle>;

// Bytes for the agent's standard input.
using InputBytes = std::string;

using LogSender = core::Sender<LogEntry>;
using LogReceiver = core::Receiver<LogEntry>;

// Built once when a session starts and never changed; held by shared pointer. When the last
// reference goes, the log sender goes with it and the session log writer ends.
struct SessionHandle {
    core::CancellationToken cancel;
    core::Sender<InputBytes> stdin_tx;
    EventBroadcastPtr events_tx;
    SharedSession session;
    LogSender log_tx;
    AppHandlePtr app;          // may be null
    SessionEventSinkPtr sink;  // may be null

    // The full fan-out of one event. Never fails. The caller keeps the handle alive until it
    // completes (as every holder of a shared handle does). Cancelled while it waits for the log
    // channel or the sink, the remaining steps do not run.
    boost::asio::awaitable<void> emit_full(SessionEvent event) const;
    // The full fan-out of several events in order, each step taking them all before the next: the
    // broadcast, the log in one channel operation (as far as there is room), then the pages and the
    // sink event by event.
    boost::asio::awaitable<void> emit_batch(std::vector<SessionEvent> events) const;
    // Output as it was read: `to_log` (lines and the events read in them, in order) goes to the log in
    // one channel operation as far as there is room; `to_others` to the broadcast, the pages and the
    // sink as emit_batch does. The per-line events are needed only when wants_line_events().
    boost::asio::awaitable<void> emit_output(std::vector<LogEntry> to_log, std::vector<SessionEvent> to_others) const;
    // Someone besides the log sees each line's event: a subscriber, the pages or a sink.
    bool wants_line_events() const;
};

using SessionHandlePtr = std::shared_ptr<SessionHandle>;

// A new handle with fresh channels (input 64, broadcast 256, log 512) and a fresh token, and the
// receiving ends: the input writer takes `stdin_rx`, the session log writer `log_rx`.
struct SessionHandleParts {
    SessionHandlePtr handle;
    core::Receiver<InputBytes> stdin_rx;
    LogReceiver log_rx;
};
SessionHandleParts make_session_handle(SharedSession session, AppHandlePtr app, SessionEventSinkPtr sink);

// The full fan-out with the pieces handed over one by one. A closed
// log channel logs "runtime: log channel send failed" and the event goes on.
boost::asio::awaitable<void> emit_event_with_sink(AppHandlePtr app, EventBroadcastPtr events_tx,
                                                  LogSender log_tx, SessionEventSinkPtr sink,
                                                  SessionEvent event);

// Post-session automation's fan-out: broadcast, log (a closed channel drops the copy silently),
// pages. Never the sink, so neither the cloud mirror nor a task bridge sees these events.
boost::asio::awaitable<void> emit_without_sink(AppHandlePtr app, EventBroadcastPtr events_tx,
                                               LogSender log_tx, SessionEvent event);

// The pages step alone: the bridge event of one event; nothing when `app` is null or the value
// form cannot be built. For the events that go to the pages only (a concurrency rejection).
void emit_to_pages(shell::AppHandle* app, const SessionEvent& event);

}  // namespace velmora::model
