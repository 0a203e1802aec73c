#pragma once
// The two narrow doors through which the task bridge and the session mirror reach the cloud service.
// The task layer holds them; ApiClient implements both.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/records.hpp"
#include "core/error.hpp"

namespace velmora::cloud {

class TaskHttpSink {
public:
    virtual ~TaskHttpSink() = default;
    virtual boost::asio::awaitable<core::Result<void>> send_message(std::string task_id, TaskMessage message) = 0;
    virtual boost::asio::awaitable<core::Result<void>> report(std::string task_id, TaskReport report) = 0;
    virtual boost::asio::awaitable<core::Result<void>> heartbeat(std::string task_id) = 0;
    virtual boost::asio::awaitable<core::Result<void>> bind_session(std::string task_id,
                                                                    std::string cli_session_id) = 0;
};

// One post of the session mirror as its request's body, written once: {"client_session_id":...,"events":[...]},
// each event the compact JSON text of its value (keys sorted). Every attempt of the post sends this one text.
struct MirrorBatch {
    std::shared_ptr<const std::string> body;
    size_t events = 0;
};

// Writes a batch's body event by event, straight into its text.
class MirrorBatchWriter {
public:
    // Room for `reserve` bytes from the start.
    explicit MirrorBatchWriter(std::string_view client_session_id, size_t reserve = 0);
    // The body with the next event's separator written: the caller appends the event's compact JSON, then
    // `end_event` counts it or `drop_event` takes it back out (it did not fit).
    std::string& begin_event();
    void end_event() { ++events_; }
    void drop_event() { text_.resize(mark_); }
    size_t events() const { return events_; }
    // The events' text, separators included.
    size_t event_bytes() const { return text_.size() - head_; }
    // Closes the list; the writer is spent.
    MirrorBatch finish();

private:
    std::string text_;
    size_t head_ = 0;
    size_t mark_ = 0;
    size_t events_ = 0;
};

class MirrorHttpSink {
public:
    virtual ~MirrorHttpSink() = default;
    virtual boost::asio::awaitable<core::Result<void>> post_events(MirrorBatch batch) = 0;
    // Whether a post could be made now: a token is there. Asked for every block of output, so it must be cheap.
    virtual boost::asio::awaitable<bool> signed_in() = 0;
};

}  // namespace velmora::cloud
