#pragma once
// The cloud mirror of a session that runs no cloud task: every event redacted, size-capped, numbered and
// buffered; a background flusher posts what is buffered every period or once 50 events wait, in batches of at
// most kMirrorBatchBytes, each written once as its post's text, one after another while more waits; the terminal event flushes a last
// time, after the post in flight, and stops the flusher. A session's posts go one at a time. The buffer holds
// at most kMirrorBufferBytes: a session that outruns the cloud waits for room. Signed out, the mirror takes
// nothing (the events are in the session's log).
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/sinks.hpp"
#include "core/async.hpp"
#include "model/events.hpp"
#include "runtime/services.hpp"

namespace velmora::tasks {

inline constexpr size_t kMirrorSizeCap = 131072;
inline constexpr size_t kMirrorStringCut = 8192;
inline constexpr std::string_view kCutMarker = "...[truncated]";
// The events waiting that flush at once.
inline constexpr size_t kMirrorFlushEvents = 50;
// The compact JSON of one batch's events; an event alone may be heavier (up to kMirrorSizeCap and its number).
inline constexpr size_t kMirrorBatchBytes = 256 * 1024;
// What the buffer may hold, weighed by the text it keeps; the output a session hands over while it is full waits.
inline constexpr size_t kMirrorBufferBytes = 1024 * 1024;

struct MirrorTiming {
    core::Duration period = std::chrono::milliseconds(500);
    // After a failed first and second post of a batch.
    std::array<core::Duration, 2> retry_waits{std::chrono::milliseconds(200), std::chrono::milliseconds(800)};
    core::Duration flusher_exit_wait = std::chrono::seconds(2);
};

namespace mirror_detail {
// Every string through the secret redaction; keys kept.
nlohmann::json redact_value(const nlohmann::json& v);
// At most kMirrorSizeCap bytes of compact JSON: the longest strings over kMirrorStringCut cut on a
// character boundary, one at a time, else the elision marker.
nlohmann::json cap_event_size(nlohmann::json v, const std::string& client_session_id);
}  // namespace mirror_detail

class CloudMirrorClient final : public model::SessionEventSink {
public:
    static std::shared_ptr<CloudMirrorClient> create(boost::asio::any_io_executor ex,
                                                     std::shared_ptr<cloud::MirrorHttpSink> sink,
                                                     std::string client_session_id, MirrorTiming timing = {});
    ~CloudMirrorClient() override;

    boost::asio::awaitable<void> handle(const model::SessionEvent& event) override;
    // A run of lines is redacted as one text and kept as text until its batch is made.
    boost::asio::awaitable<void> handle_output(const std::vector<model::LogEntry>& entries) override;

    struct Stats {
        uint64_t taken = 0;       // events accepted for the cloud
        size_t held_bytes = 0;    // buffered, in the batch being made or in flight
        size_t peak_held_bytes = 0;
        uint64_t dropped = 0;     // lines dropped while the cloud was down
    };
    Stats stats() const;

    struct State;

private:
    CloudMirrorClient() = default;
    boost::asio::awaitable<void> finalize();

    std::shared_ptr<State> state_;
};

// What start-up hands the runtime: one mirror per session, posting through the API client.
class MirrorFactory final : public runtime::CloudMirrorFactory {
public:
    MirrorFactory(boost::asio::any_io_executor ex, std::shared_ptr<cloud::MirrorHttpSink> sink, MirrorTiming timing = {})
        : ex_(std::move(ex)), sink_(std::move(sink)), timing_(timing) {}
    model::SessionEventSinkPtr make(const std::string& session_id) override;

private:
    boost::asio::any_io_executor ex_;
    std::shared_ptr<cloud::MirrorHttpSink> sink_;
    MirrorTiming timing_;
};

}  // namespace velmora::tasks
