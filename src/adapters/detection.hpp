#pragma once
// Detection of the built-in tools through the last installed-tool scan, kept for 30 seconds so that asking
// every adapter in a row costs one scan.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/adapter.hpp"
#include "core/async_sync.hpp"
#include "discovery/scanner.hpp"

namespace velmora::adapters {

class DetectionCache {
public:
    using Clock = std::chrono::steady_clock;
    using Scan = std::function<boost::asio::awaitable<std::vector<discovery::DetectedRuntime>>()>;
    using Now = std::function<Clock::time_point()>;

    // Empty until the first scan. `scan` defaults to the full installed-tool scan.
    explicit DetectionCache(Scan scan = {}, Now now = {});

    // The cached rows while they are younger than 30 s (whole seconds elapsed at most 29), else a new scan's.
    // Lookups that find the cache stale together share one scan.
    boost::asio::awaitable<std::vector<discovery::DetectedRuntime>> rows();

    // The one cache of the process.
    static DetectionCache& process();

private:
    std::optional<std::vector<discovery::DetectedRuntime>> fresh();

    Scan scan_;
    Now now_;
    std::mutex mu_;  // held only to read or replace the pair
    std::optional<std::pair<Clock::time_point, std::vector<discovery::DetectedRuntime>>> cached_;
    core::AsyncMutex refresh_;  // one scan at a time; waiters then find the new rows
};

// The first row of `provider` (exact comparison): online with a path gives available with path, version and
// account; else "{provider} binary not found on PATH"; no row gives "{provider} not registered in scanner".
AdapterDetection detection_from_rows(const std::vector<discovery::DetectedRuntime>& rows, std::string_view provider);

// Through the process-wide cache (or the given one). Never fails.
boost::asio::awaitable<AdapterDetection> detect_by_provider(std::string provider);
boost::asio::awaitable<AdapterDetection> detect_by_provider(DetectionCache& cache, std::string provider);

}  // namespace velmora::adapters
