#pragma once
// The event sink of a cloud-task session: page events on topic "task", output lines and notes as task
// messages, the agent tool's own session id bound once, the final report, and the task's heartbeat.
//
// Messages leave through one ordered sender per bridge, so that a slow or unreachable cloud never
// holds up the session's fan-out (and with it the agent's output pipes). What waits for the sender is
// bounded: past the bounds the oldest messages are dropped, and one note in their place says how many.
// Binds and the init line that carries one are never dropped. The final report waits for the messages
// before it, but only so long.
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/sinks.hpp"
#include "core/async.hpp"
#include "model/events.hpp"
#include "model/session_handle.hpp"

namespace velmora::tasks {

inline constexpr std::string_view kTaskTopic = "task";

struct BridgeTiming {
    core::Duration heartbeat = std::chrono::seconds(30);
    // After a failed first and second attempt of a message.
    std::array<core::Duration, 2> retry_waits{std::chrono::milliseconds(100), std::chrono::milliseconds(400)};
    // How long a final report waits for the messages queued before it; then it goes out ahead of them.
    core::Duration report_wait = std::chrono::seconds(30);
    // The messages waiting for the cloud, by count and by the bytes of their content.
    size_t max_queued = 10'000;
    size_t max_queued_bytes = size_t{8} << 20;
};

class TaskHttpBridge final : public model::SessionEventSink, public std::enable_shared_from_this<TaskHttpBridge> {
public:
    static std::shared_ptr<TaskHttpBridge> create(boost::asio::any_io_executor ex,
                                                  std::shared_ptr<cloud::TaskHttpSink> sink, std::string task_id,
                                                  std::string runtime_id, std::string provider,
                                                  model::AppHandlePtr app, BridgeTiming timing = {});
    ~TaskHttpBridge() override;

    // Starts the heartbeat (first beat one period from now), replacing one already running.
    void spawn_heartbeat();
    void cancel_heartbeat();
    bool heartbeat_running() const;

    // A session that could not be started: heartbeat stopped, report "failed" with the reason, page
    // event "failed" with reason "start_failed".
    boost::asio::awaitable<void> report_failed(std::string reason);

    // One "task" bridge event: the payload's members over task_id, runtime_id and provider.
    void emit_task_bridge(std::string_view kind, nlohmann::json payload) const;

    boost::asio::awaitable<void> handle(const model::SessionEvent& event) override;
    // The lines of a block as handle() takes each line's event; their page events in one hand-over.
    boost::asio::awaitable<void> handle_output(const std::vector<model::LogEntry>& entries) override;

    const std::string& task_id() const { return task_id_; }

    // Messages waiting for the cloud (binds and markers not counted).
    size_t queued_messages() const;

    struct Shared;
    struct Outgoing;
    struct Queue;

private:
    TaskHttpBridge() = default;
    // The members of a page event: the payload's over task_id, runtime_id and provider.
    nlohmann::json page_payload(nlohmann::json payload) const;
    // One output line as its task message; the init line that names the tool's session binds it first.
    void take_line(bool is_stderr, std::string_view text);
    void enqueue(Outgoing item);
    // Waits, at most `limit`, until everything queued before it has gone out (or was given up); false
    // when the time ran out.
    boost::asio::awaitable<bool> drain(core::Duration limit);
    // Before a report: the queue drained, or the report wait over.
    boost::asio::awaitable<void> wait_for_queue();
    boost::asio::awaitable<void> final_report(std::string status, std::optional<std::string> summary,
                                              std::optional<int32_t> exit_code);

    boost::asio::any_io_executor ex_;
    model::AppHandlePtr app_;
    std::string task_id_, runtime_id_, provider_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Queue> queue_;
    // Wakes the sender; dropped with the bridge, which lets the sender end once the queue is empty.
    std::unique_ptr<core::Sender<bool>> wake_;
    mutable std::mutex heartbeat_mu_;  // only to swap the token
    std::optional<core::CancellationToken> heartbeat_;
};

}  // namespace velmora::tasks
