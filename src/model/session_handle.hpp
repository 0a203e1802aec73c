#pragma once
// The live side of a running session, and the fan-out through which its events leave it.
//
// Every event of a live session goes, in this order: a copy to the broadcast channel (never waits;
// nothing subscribed is fine), a copy to the log channel (waits while 512 events or 256 KiB are queued), the
// bridge event for the pages (topic "runtime_session", the event's type as action, its value form
// as payload) when an application handle is present, then the sink, awaited. No step stops the
// next. Post-session events take the first three steps only. Output goes the same way as blocks of lines:
// the pages get each line's envelope written straight from the block, all of a block in one hand-over, the
// sink the block itself, and only a subscriber of the broadcast an event of each line.
#include <cstddef>
#include <cstdint>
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

    // The full fan-out of events, in order, each step taking them all: the broadcast, the log in one channel
    // operation (as far as there is room), the pages in one hand-over, then the sink. Never fails. The caller
    // keeps the handle alive until it completes (as every holder of a shared handle does). Cancelled while it
    // waits for the log channel or the sink, the remaining steps do not run.
    boost::asio::awaitable<void> emit(std::vector<SessionEvent> events) const;
    boost::asio::awaitable<void> emit(SessionEvent event) const;
    // Output as it was read: blocks of lines and the events read among them, in order, through the same
    // steps: the broadcast (each line as its event only while somebody subscribes), the log, the pages
    // (every line its own envelope, what its event's would be), the sink's handle_output.
    boost::asio::awaitable<void> emit_output(std::vector<LogEntry> output) const;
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

// Post-session automation's fan-out: broadcast, log (a closed channel drops the copy silently),
// pages. Never the sink, so neither the cloud mirror nor a task bridge sees these events.
boost::asio::awaitable<void> emit_without_sink(AppHandlePtr app, EventBroadcastPtr events_tx,
                                               LogSender log_tx, SessionEvent event);

// The pages step alone: the bridge event of one event; nothing when `app` is null or the value
// form cannot be built. For the events that go to the pages only (a concurrency rejection).
void emit_to_pages(shell::AppHandle* app, const SessionEvent& event);

// The pages' envelopes of output as it was read, each one what emit_to_pages writes for its event (the lines'
// Stdout or Stderr events), all with the one `timestamp`, in order. An event with no value form has none.
void add_to_pages(shell::BridgeBatch& batch, const std::vector<LogEntry>& output, uint64_t timestamp);

}  // namespace velmora::model
