#pragma once
// The cloud mirror of a session that runs no cloud task: every event redacted, size-capped, numbered and
// buffered; a background flusher posts the buffer every period or once 50 events wait; the terminal event
// flushes a last time, after the post in flight, and stops the flusher. A session's posts go one at a time.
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
inline constexpr size_t kMirrorBatch = 50;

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
