#pragma once
// The event sink of a cloud-task session: page events on topic "task", output lines and notes as task
// messages, the agent tool's own session id bound once, the final report, and the task's heartbeat.
//
// Messages leave through one ordered sender per bridge, so that a slow or unreachable cloud never
// holds up the session's fan-out (and with it the agent's output pipes). The final report waits until
// every message before it has been sent or given up.
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/sinks.hpp"
#include "core/async.hpp"
#include "model/events.hpp"
#include "model/session_handle.hpp"

namespace velmora::tasks {

struct BridgeTiming {
    core::Duration heartbeat = std::chrono::seconds(30);
    // After a failed first and second attempt of a message.
    std::array<core::Duration, 2> retry_waits{std::chrono::milliseconds(100), std::chrono::milliseconds(400)};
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

    const std::string& task_id() const { return task_id_; }

    struct Shared;
    struct Outgoing;

private:
    TaskHttpBridge() = default;
    void enqueue(Outgoing item);
    // Completes once everything queued before it has gone out (or was dropped).
    boost::asio::awaitable<void> drain();
    boost::asio::awaitable<void> final_report(std::string status, std::optional<std::string> summary,
                                              std::optional<int32_t> exit_code);

    boost::asio::any_io_executor ex_;
    model::AppHandlePtr app_;
    std::string task_id_, runtime_id_, provider_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<core::Sender<Outgoing>> queue_;
    mutable std::mutex heartbeat_mu_;  // only to swap the token
    std::optional<core::CancellationToken> heartbeat_;
};

}  // namespace velmora::tasks
