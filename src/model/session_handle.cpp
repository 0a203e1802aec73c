/*
 * Fans what a running session produces out to broadcast subscribers, the log channel, the pages
 * and an optional sink. Both emit overloads wrap their events as log entries and pass them to
 * emit_output, which runs the steps in a fixed order. Page envelopes come from page_envelope, for
 * single events as for blocks of lines, so both have one form. make_session_handle creates the
 * channels, keeps the sending ends in the handle and returns the receiving ends for input and log
 * beside it.
 */
#include "model/session_handle.hpp"

#include <exception>
#include <optional>
#include <system_error>

#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "shell/bridge.hpp"

namespace velmora::model {

namespace {

void broadcast(const EventBroadcastPtr& events_tx, const SessionEvent& event) {
    // With nobody subscribed the send reports 0 and keeps nothing; that is the normal case.
    if (events_tx) events_tx->send(event);
}

// Asio reports a cancelled operation with this code; emit_output uses the test to tell a cancelled
// wait from a failure of the sink itself.
bool is_cancellation(const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
}

// The envelope of one event, as emit_native writes it; nothing when the event has no value form.
std::optional<shell::BridgeEnvelope> page_envelope(const SessionEvent& event, uint64_t timestamp) {
    nlohmann::json value;
    try {
        value = to_value(event);
    } catch (const std::exception&) {
        return std::nullopt;  // no value form: this event does not reach the pages
    }
    auto env = shell::BridgeEnvelope::native(kRuntimeSessionTopic, event.type_name(), std::move(value));
    env.timestamp = timestamp;
    return env;
}

// The envelope becomes JSON text here, so the batch no longer depends on the event once
// emit_output moves the entries into the log channel.
void add_event(shell::BridgeBatch& batch, const SessionEvent& event, uint64_t timestamp) {
    if (auto env = page_envelope(event, timestamp)) batch.add(kRuntimeSessionTopic, core::json::compact(env->to_json()));
}

void warn_log_closed() { spdlog::warn("runtime: log channel send failed{}", core::kv("error", "channel closed")); }

// A sink deals with its own failures; one that throws all the same must not end the session.
void warn_sink_failed(const std::exception& e) { spdlog::warn("runtime: session sink failed{}", core::kv("error", e.what())); }

// Each line of the block as its event, for the broadcast's subscribers.
void broadcast_lines(EventBroadcast& events_tx, const OutputLines& o) {
    std::string_view rest = o.lines;
    while (!rest.empty()) {
        // Without a further line feed, find gives npos and substr takes all that is left. "a\n\nb"
        // yields "a", "" and "b", while "a\n" yields only "a", because the loop stops as soon as
        // nothing remains after the line feed.
        const size_t end = rest.find('\n');
        std::string line(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (o.is_stderr) events_tx.send(Stderr{o.session_id, std::move(line), o.at});
        else events_tx.send(Stdout{o.session_id, std::move(line), o.at});
    }
}

}  // namespace

void emit_to_pages(shell::AppHandle* app, const SessionEvent& event) {
    if (!app) return;
    if (auto env = page_envelope(event, core::now_unix_millis()))
        shell::bridge::emit_native(app, env->topic, env->action, std::move(env->payload));
}

void add_to_pages(shell::BridgeBatch& batch, const std::vector<LogEntry>& output, uint64_t timestamp) {
    for (const auto& entry : output) {
        if (const auto* e = std::get_if<SessionEvent>(&entry)) {
            add_event(batch, *e, timestamp);
            continue;
        }
        const auto& o = std::get<OutputLines>(entry);
        if (o.lines.empty()) continue;
        // An event with empty text serves as the template for the whole block, so the value form
        // is built once and not for each line. LineEnvelopes then writes the block's lines into
        // the batch from it.
        const SessionEvent probe = o.is_stderr ? SessionEvent(Stderr{o.session_id, "", o.at})
                                               : SessionEvent(Stdout{o.session_id, "", o.at});
        if (auto env = page_envelope(probe, timestamp)) shell::bridge::LineEnvelopes(*env).add_to(batch, o.lines);
    }
}

boost::asio::awaitable<void> SessionHandle::emit(SessionEvent event) const {
    std::vector<LogEntry> output;
    output.emplace_back(std::move(event));
    co_await emit_output(std::move(output));
}

boost::asio::awaitable<void> SessionHandle::emit(std::vector<SessionEvent> events) const {
    std::vector<LogEntry> output;
    output.reserve(events.size());
    for (auto& e : events) output.emplace_back(std::move(e));
    co_await emit_output(std::move(output));
}

boost::asio::awaitable<void> SessionHandle::emit_output(std::vector<LogEntry> output) const {
    // Asked once, ahead of the loop: splitting blocks into an event for each line is work that
    // only subscribers need.
    const bool lines_wanted = events_tx && events_tx->has_subscribers();
    for (const auto& entry : output) {
        if (const auto* e = std::get_if<SessionEvent>(&entry)) broadcast(events_tx, *e);
        else if (lines_wanted) broadcast_lines(*events_tx, std::get<OutputLines>(entry));
    }
    // Written before the log takes the output, handed over after it.
    shell::BridgeBatch pages;
    if (app) add_to_pages(pages, output, core::now_unix_millis());
    std::vector<LogEntry> kept;
    // The next step moves the output into the log channel, so the sink needs its own copy, paid
    // for only when there is a sink.
    if (sink) kept = output;
    // Taken before the move, since the vector's size can't be relied on afterwards.
    const size_t n = output.size();
    const size_t sent = co_await log_tx.send_all(std::move(output));
    // One warning for each entry the channel did not take: 5 entries with 3 sent give two
    // warnings.
    for (size_t k = sent; k < n; ++k) warn_log_closed();
    shell::bridge::emit_batch(app.get(), pages);
    if (!sink) co_return;
    try {
        co_await sink->handle_output(kept);
    } catch (const boost::system::system_error& x) {
        // A cancellation has to reach the awaiting coroutine. Other failures are logged and end
        // here. This handler stands before the std::exception one, which would otherwise catch the
        // same type first.
        if (is_cancellation(x)) throw;
        warn_sink_failed(x);
    } catch (const std::exception& x) {
        warn_sink_failed(x);
    }
}

// The pointers and the sender are taken by value, so the coroutine holds them itself while it
// waits for the log channel. The log gets a copy of the event because the pages step still needs
// it.
boost::asio::awaitable<void> emit_without_sink(AppHandlePtr app, EventBroadcastPtr events_tx,
                                               LogSender log_tx, SessionEvent event) {
    broadcast(events_tx, event);
    co_await log_tx.send(LogEntry(event));  // a closed channel: the copy is dropped
    emit_to_pages(app.get(), event);
}

SessionHandleParts make_session_handle(SharedSession session, AppHandlePtr app, SessionEventSinkPtr sink) {
    auto [stdin_tx, stdin_rx] = core::make_channel<InputBytes>(kStdinCapacity);
    // The log channel is bounded twice, by the number of entries and by their summed weight, so a
    // few large blocks can fill it as well as many small events.
    const core::ChannelBudget<LogEntry> log_budget{.bytes = kLogBytes,
                                                   .weigh = [](const LogEntry& e) { return approx_size(e); }};
    auto [log_tx, log_rx] = core::make_channel<LogEntry>(kLogCapacity, log_budget);
    auto handle = std::make_shared<SessionHandle>(SessionHandle{
        .cancel = core::CancellationToken(),
        .stdin_tx = std::move(stdin_tx),
        .events_tx = std::make_shared<EventBroadcast>(kBroadcastCapacity),
        .session = std::move(session),
        .log_tx = std::move(log_tx),
        .app = std::move(app),
        .sink = std::move(sink),
    });
    return SessionHandleParts{std::move(handle), std::move(stdin_rx), std::move(log_rx)};
}

}  // namespace velmora::model
