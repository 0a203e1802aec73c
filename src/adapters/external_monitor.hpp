#pragma once
// A watcher of the agent tools' own threads: it lists each watched adapter's threads (discovery), polls
// every known thread for what changed (a tick) and reports the changes as session events under the
// thread's own session id "ext:{kind}:{thread id}". Releasing the last reference cancels the watcher.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/adapter.hpp"
#include "core/async_sync.hpp"
#include "core/error.hpp"
#include "model/events.hpp"

namespace velmora::adapters {

// One watched thread.
struct ThreadKey {
    std::string runtime_kind;
    std::string thread_id;

    // "ext:{runtime_kind}:{thread_id}", the same text as SessionEvent::external_thread_key.
    std::string session_id() const;

    bool operator==(const ThreadKey&) const = default;
};

struct ThreadKeyHash {
    size_t operator()(const ThreadKey& k) const noexcept;
};

// What the monitor remembers of one thread between polls.
struct ThreadWatch {
    std::string workspace;                  // the workspace it was found under; "" for none
    std::string fingerprint;                // what the last poll saw; "" before the first
    std::optional<std::string> updated_at;  // as the last discovery listed it
    uint64_t size = 0;                      // the identity's size from the last poll
    uint64_t offset = 0;                    // where the next delta starts
    std::optional<model::ThreadStatus> status;
};

// One poll waiting in the schedule; the earliest is on top.
struct HeapEntry {
    std::string runtime_kind;
    std::string thread_id;
    std::string workspace;
    std::chrono::steady_clock::time_point due;

    bool operator<(const HeapEntry& o) const { return due > o.due; }
};

struct WatchOptions {
    std::optional<std::string> workspace;  // what discovery asks each adapter for; none: every thread
    std::chrono::milliseconds discovery_every = std::chrono::seconds(30);
    std::chrono::milliseconds poll_every = std::chrono::seconds(5);
};

class ExternalMonitor {
public:
    // Idle: no adapters, threads, polls or watcher.
    explicit ExternalMonitor(std::vector<model::SessionEventSinkPtr> sinks);
    static std::shared_ptr<ExternalMonitor> create(std::vector<model::SessionEventSinkPtr> sinks);
    // Cancels the watcher's token when its lock is free at that moment; never waits.
    ~ExternalMonitor();
    ExternalMonitor(const ExternalMonitor&) = delete;
    ExternalMonitor& operator=(const ExternalMonitor&) = delete;

    // Watches `adapter` under its kind (replacing one of the same kind).
    boost::asio::awaitable<void> add_adapter(AdapterPtr adapter);

    // Lists the threads of one watched adapter and schedules a first poll of each new one. Gives the
    // number of new threads; a failure is logged at debug level and returned.
    boost::asio::awaitable<core::Result<size_t>> run_discovery(std::string runtime_kind,
                                                               std::optional<std::string> workspace);

    // Polls one thread: its delta since the last poll and its status. A changed thread gives an
    // external_thread_delta event, a changed status an external_thread_status event, and a thread that
    // turned to wait for the user an external_thread_attention event. A failure is logged at debug level
    // and returned.
    boost::asio::awaitable<core::Result<void>> tick_one(ThreadKey key);

    // The watcher: puts `token` in place, then runs discovery for every adapter each `discovery_every`
    // and the due polls, each thread again `poll_every` after its last. Ends when the token is cancelled
    // or the monitor is released; holds the monitor only while a step runs.
    static boost::asio::awaitable<void> watch(std::weak_ptr<ExternalMonitor> monitor, core::CancellationToken token,
                                              WatchOptions options);

private:
    struct Poll;
    boost::asio::awaitable<core::Result<Poll>> poll(const ThreadKey& key);
    boost::asio::awaitable<void> deliver(const model::SessionEvent& event);
    boost::asio::awaitable<AdapterPtr> adapter_for(const std::string& kind);

    core::Mutexed<std::unordered_map<std::string, AdapterPtr>> adapters_;
    std::vector<model::SessionEventSinkPtr> sinks_;
    core::Mutexed<std::unordered_map<ThreadKey, ThreadWatch, ThreadKeyHash>> threads_;
    core::Mutexed<std::priority_queue<HeapEntry>> schedule_;
    core::Mutexed<std::optional<core::CancellationToken>> cancel_;
};

}  // namespace velmora::adapters
