#pragma once
// The device daemon: one long-lived object in the process and, while it is started, one run that registers
// the device and its agent tools with the cloud, adopts or reports the tasks a previous process left running,
// keeps the control channel open, claims tasks every minute and re-registers the tools periodically.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/api_client.hpp"
#include "core/async.hpp"
#include "daemon/dedup.hpp"
#include "discovery/scanner.hpp"
#include "model/session_handle.hpp"

namespace velmora::runtime {
class RuntimeManager;
}

namespace velmora::daemon {

// A runtime registered with the service, paired with the local tool that runs its tasks.
struct RuntimeBinding {
    std::string runtime_id;
    std::string provider;
    std::filesystem::path bin_path;
};
using BindingPtr = std::shared_ptr<const RuntimeBinding>;
using Bindings = std::vector<BindingPtr>;

struct DaemonStatus {
    bool running = false;
    std::optional<std::string> last_error;
    std::vector<discovery::DetectedRuntime> runtimes;
    std::vector<std::string> registered_runtime_ids;
};

// The pages' form: {running, last_error, runtimes, registered_runtime_ids}, `running` as given.
nlohmann::ordered_json status_dto(bool running, const DaemonStatus& status);

// The notices the daemon raises; start-up turns them into desktop notifications.
enum class Notice { RuntimeNeedsAuth, RuntimeOffline, DaemonError };
using Notifier = std::function<void(Notice, std::string body)>;

// The claim slots are counted per (project id or "", agent id): a claimed task holds one until its start
// has ended, an adopted orphan until its tmux session has.
std::string slot_key(std::string_view project, std::string_view agent);

// What a claimed task's start needs.
struct TaskStart {
    model::AppHandlePtr app;
    std::shared_ptr<cloud::ApiClient> api;
    BindingPtr binding;
    cloud::ClaimedTask task;
    std::shared_ptr<runtime::RuntimeManager> manager;
};

// The task runner, as the daemon uses it.
class TaskLauncher {
public:
    virtual ~TaskLauncher() = default;
    // Runs the task as a session; returns once its start has succeeded or failed (the daemon then releases
    // the slot). Failures are the runner's to report.
    virtual boost::asio::awaitable<void> handle_task(TaskStart start) = 0;
    // The task bridge of an adopted task (no runtime id, no provider) with its heartbeat running; the
    // adopted session's terminal event goes to it.
    virtual model::SessionEventSinkPtr adopt_orphan(std::string task_id, std::shared_ptr<cloud::ApiClient> api,
                                                    model::AppHandlePtr app) = 0;
};

// Sleeps up to `ms` or until the token is cancelled.
using Sleeper = std::function<boost::asio::awaitable<void>(uint64_t ms, core::CancellationToken token)>;

struct ChannelOptions {
    Sleeper sleep;  // empty: daemon_ws::sleep_with_cancel
    core::Duration ping_period = std::chrono::seconds(60);
    // Trust only this CA bundle instead of the system's (tests).
    std::optional<std::string> ca_file;
    // Larger messages are refused and end the connection.
    size_t max_message_bytes = 16u * 1024 * 1024;
};

struct DaemonOptions {
    // empty: discovery::scan_runtimes
    std::function<boost::asio::awaitable<std::vector<discovery::DetectedRuntime>>()> scan;
    // empty: the computer's host name
    std::function<std::optional<std::string>()> host_name;
    core::Duration claim_period = std::chrono::seconds(60);
    // Set: replaces the period computed from poll_interval_secs.
    std::optional<core::Duration> rereg_period;
    core::Duration orphan_probe_period = std::chrono::seconds(2);
    // empty: tmux::tmux_task::open_terminal_attach
    std::function<boost::asio::awaitable<core::Result<void>>(std::string session_name)> open_terminal;
    ChannelOptions channel;
    // The run loop's clock and wait between ticks; empty: the steady clock and core::sleep_for (tests drive the
    // tickers through them).
    std::function<std::chrono::steady_clock::time_point()> now;
    Sleeper sleep;
    // False: the run opens no control channel (tests of the run alone).
    bool control_channel = true;
};

// max(60, 5 * max(poll, 1)) seconds, saturating.
std::chrono::seconds rereg_interval(uint64_t poll_interval_secs);

// Whether tmux knows the task's session "velmora-{id}"; an id unusable as a tmux name gives false.
boost::asio::awaitable<bool> tmux_session_alive(std::string task_id);

class Daemon : public std::enable_shared_from_this<Daemon> {
public:
    // No I/O; nothing starts. `launcher` may be null: the daemon then claims no tasks.
    static std::shared_ptr<Daemon> create(std::shared_ptr<cloud::ApiClient> api, cloud::SharedConfig config,
                                          shell::SharedAuthSession session, model::AppHandlePtr app,
                                          std::shared_ptr<runtime::RuntimeManager> manager,
                                          std::shared_ptr<TaskLauncher> launcher, Notifier notifier,
                                          DaemonOptions options = {});

    // Starts a run unless the daemon is started. Never fails.
    boost::asio::awaitable<void> start();
    // Cancels the current run, if any; the status reads not running. Does not wait for the run.
    boost::asio::awaitable<void> stop();
    boost::asio::awaitable<DaemonStatus> status();
    // Whether a run is started (the token slot holds a token).
    boost::asio::awaitable<bool> is_running();

    // ---- Registration ----
    boost::asio::awaitable<core::Result<Bindings>> register_runtimes(std::vector<discovery::DetectedRuntime> rows);
    boost::asio::awaitable<void> notify_offline_runtimes(std::vector<discovery::DetectedRuntime> rows);
    boost::asio::awaitable<core::Result<cloud::RegisterResponse>> force_rescan();

    // ---- Task claim ----
    boost::asio::awaitable<void> run_device_claim(Bindings bindings, std::string trigger);
    boost::asio::awaitable<core::Result<void>> claim_device_once(Bindings bindings);
    boost::asio::awaitable<void> trigger_claim_now(std::string trigger);

    // ---- Orphans ----
    boost::asio::awaitable<void> recover_orphaned_tasks();

    // ---- For the channel and the tests ----
    CommandDedup& dedup() { return dedup_; }
    const std::shared_ptr<cloud::ApiClient>& api() const { return api_; }
    const std::shared_ptr<runtime::RuntimeManager>& manager() const { return manager_; }
    const model::AppHandlePtr& app() const { return app_; }
    const DaemonOptions& options() const { return options_; }
    std::shared_ptr<core::Semaphore> task_slots() const { return task_slots_; }
    boost::asio::awaitable<Bindings> bindings();

private:
    Daemon(std::shared_ptr<cloud::ApiClient> api, cloud::SharedConfig config, shell::SharedAuthSession session,
           model::AppHandlePtr app, std::shared_ptr<runtime::RuntimeManager> manager,
           std::shared_ptr<TaskLauncher> launcher, Notifier notifier, DaemonOptions options);

    struct TokenSlot {
        std::optional<core::CancellationToken> token;
        uint64_t generation = 0;
    };
    static boost::asio::awaitable<void> run_task(std::shared_ptr<Daemon> self, core::CancellationToken token,
                                                 uint64_t generation);
    boost::asio::awaitable<core::Result<void>> run_loop(core::CancellationToken token);
    boost::asio::awaitable<std::vector<discovery::DetectedRuntime>> scan();
    boost::asio::awaitable<cloud::RegisterRequest> build_request(const std::vector<discovery::DetectedRuntime>& rows);
    boost::asio::awaitable<std::string> daemon_id();
    boost::asio::awaitable<void> hot_reload(core::Duration rereg);
    void notify(Notice kind, std::string body) const;
    static boost::asio::awaitable<void> watch_orphan(core::Semaphore::Permit slot, std::string task_id, model::SessionEventSinkPtr bridge,
                                                     core::Duration period);
    static boost::asio::awaitable<void> attach_terminal(
        std::function<boost::asio::awaitable<core::Result<void>>(std::string)> open, std::string session_name,
        std::string task_id);

    std::shared_ptr<cloud::ApiClient> api_;
    cloud::SharedConfig config_;
    shell::SharedAuthSession session_;
    model::AppHandlePtr app_;
    std::shared_ptr<runtime::RuntimeManager> manager_;
    std::shared_ptr<TaskLauncher> launcher_;
    Notifier notifier_;
    DaemonOptions options_;

    std::shared_ptr<core::Semaphore> task_slots_;
    core::AsyncRwLock<Bindings> bindings_;
    CommandDedup dedup_{kDedupCapacity};
    core::Mutexed<TokenSlot> cancel_token_;
    core::AsyncRwLock<DaemonStatus> status_;
    core::Mutexed<std::set<std::string>> offline_notified_;
    core::Mutexed<std::set<std::string>> auth_notified_;
};

// status_dto of the daemon's two reads, one after the other: is_running, then status.
boost::asio::awaitable<nlohmann::ordered_json> status_of(std::shared_ptr<Daemon> daemon);

}  // namespace velmora::daemon
