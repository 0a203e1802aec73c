#include "model/session_handle.hpp"

#include <exception>
#include <system_error>

#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "shell/bridge.hpp"

namespace velmora::model {

namespace {

void broadcast(const EventBroadcastPtr& events_tx, const SessionEvent& event) {
    // With nobody subscribed the send reports 0 and keeps nothing; that is the normal case.
    if (events_tx) events_tx->send(event);
}

bool is_cancellation(const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
}

}  // namespace

void emit_to_pages(shell::AppHandle* app, const SessionEvent& event) {
    if (!app) return;
    nlohmann::json value;
    try {
        value = to_value(event);
    } catch (const std::exception&) {
        return;  // no value form: this event does not reach the pages
    }
    shell::bridge::emit_native(app, kRuntimeSessionTopic, event.type_name(), std::move(value));
}

namespace {

void warn_log_closed() { spdlog::warn("runtime: log channel send failed{}", core::kv("error", "channel closed")); }

}  // namespace

boost::asio::awaitable<void> emit_event_with_sink(AppHandlePtr app, EventBroadcastPtr events_tx,
                                                  LogSender log_tx, SessionEventSinkPtr sink,
                                                  SessionEvent event) {
    broadcast(events_tx, event);

    // Waits while the channel is full: a slow log writer slows the session, it never loses events.
    if (!co_await log_tx.send(LogEntry(event))) warn_log_closed();

    emit_to_pages(app.get(), event);

    if (sink) {
        try {
            co_await sink->handle(event);
        } catch (const boost::system::system_error& e) {
            if (is_cancellation(e)) throw;
            spdlog::warn("runtime: session sink failed{}", core::kv("error", e.what()));
        } catch (const std::exception& e) {
            // A sink deals with its own failures; one that throws all the same must not end the session.
            spdlog::warn("runtime: session sink failed{}", core::kv("error", e.what()));
        }
    }
}

bool SessionHandle::wants_line_events() const {
    return app || sink || (events_tx && events_tx->has_subscribers());
}

boost::asio::awaitable<void> SessionHandle::emit_batch(std::vector<SessionEvent> events) const {
    // Without pages or sink the log takes the batch itself; otherwise a copy.
    std::vector<LogEntry> to_log;
    to_log.reserve(events.size());
    const bool keep = app || sink;
    for (auto& e : events) {
        if (keep) to_log.emplace_back(e);
        else to_log.emplace_back(std::move(e));
    }
    if (!keep) {
        for (const auto& e : to_log) broadcast(events_tx, std::get<SessionEvent>(e));
        events.clear();
    }
    co_await emit_output(std::move(to_log), std::move(events));
}

boost::asio::awaitable<void> SessionHandle::emit_output(std::vector<LogEntry> to_log,
                                                        std::vector<SessionEvent> to_others) const {
    for (const auto& e : to_others) broadcast(events_tx, e);
    const size_t n = to_log.size();
    const size_t sent = co_await log_tx.send_all(std::move(to_log));
    for (size_t k = sent; k < n; ++k) warn_log_closed();
    if (!app && !sink) co_return;
    for (const auto& e : to_others) {
        emit_to_pages(app.get(), e);
        if (!sink) continue;
        try {
            co_await sink->handle(e);
        } catch (const boost::system::system_error& x) {
            if (is_cancellation(x)) throw;
            spdlog::warn("runtime: session sink failed{}", core::kv("error", x.what()));
        } catch (const std::exception& x) {
            spdlog::warn("runtime: session sink failed{}", core::kv("error", x.what()));
        }
    }
}

boost::asio::awaitable<void> emit_without_sink(AppHandlePtr app, EventBroadcastPtr events_tx,
                                               LogSender log_tx, SessionEvent event) {
    broadcast(events_tx, event);
    co_await log_tx.send(LogEntry(event));  // a closed channel: the copy is dropped
    emit_to_pages(app.get(), event);
}

boost::asio::awaitable<void> SessionHandle::emit_full(SessionEvent event) const {
    // Copies of the pieces, taken before the first suspension.
    co_await emit_event_with_sink(app, events_tx, log_tx, sink, std::move(event));
}

SessionHandleParts make_session_handle(SharedSession session, AppHandlePtr app, SessionEventSinkPtr sink) {
    auto [stdin_tx, stdin_rx] = core::make_channel<InputBytes>(kStdinCapacity);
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
