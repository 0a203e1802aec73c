/*
 * Answers whether a built-in tool is installed from a shared, short-lived copy of the last scan. A
 * lookup takes the cached rows, or scans under the refresh lock when they are too old, and then
 * picks the provider's row.
 */
#include "adapters/detection.hpp"

#include <fmt/format.h>

namespace velmora::adapters {

namespace {

boost::asio::awaitable<std::vector<discovery::DetectedRuntime>> full_scan() { co_return co_await discovery::scan_runtimes(); }

}  // namespace

DetectionCache::DetectionCache(Scan scan, Now now)
    : scan_(scan ? std::move(scan) : Scan(full_scan)), now_(now ? std::move(now) : Now(&Clock::now)) {}

DetectionCache& DetectionCache::process() {
    static DetectionCache cache;
    return cache;
}

std::optional<std::vector<discovery::DetectedRuntime>> DetectionCache::fresh() {
    std::lock_guard lk(mu_);
    if (!cached_) return std::nullopt;
    // The cast drops fractions: 29.9 s counts as 29 and is still fresh, 30.0 s is not.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now_() - cached_->first).count();
    if (age > 29) return std::nullopt;
    return cached_->second;
}

boost::asio::awaitable<std::vector<discovery::DetectedRuntime>> DetectionCache::rows() {
    if (auto hit = fresh()) co_return std::move(*hit);
    // Taken only on a miss, so fresh rows are served without waiting for a running scan.
    auto guard = co_await refresh_.lock();
    // Whoever held the lock before us may have just scanned.
    if (auto hit = fresh()) co_return std::move(*hit);
    auto list = co_await scan_();
    {
        // mu_ is a thread mutex and must not be held across a co_await, so it is locked only after
        // the scan. The age counts from the scan's end.
        std::lock_guard lk(mu_);
        cached_.emplace(now_(), list);
    }
    co_return list;
}

AdapterDetection detection_from_rows(const std::vector<discovery::DetectedRuntime>& rows, std::string_view provider) {
    for (const auto& r : rows) {
        // The first matching row decides: if it is offline or has no path, later rows of the same
        // provider are not tried.
        if (r.provider != provider) continue;
        if (r.status == "online" && !r.path.empty()) {
            AdapterDetection d = AdapterDetection::found(r.path);
            d.version = r.version;
            d.account = r.account;
            return d;
        }
        return AdapterDetection::unavailable(fmt::format("{} binary not found on PATH", provider));
    }
    return AdapterDetection::unavailable(fmt::format("{} not registered in scanner", provider));
}

boost::asio::awaitable<AdapterDetection> detect_by_provider(DetectionCache& cache, std::string provider) {
    auto rows = co_await cache.rows();
    co_return detection_from_rows(rows, provider);
}

boost::asio::awaitable<AdapterDetection> detect_by_provider(std::string provider) {
    co_return co_await detect_by_provider(DetectionCache::process(), std::move(provider));
}

}  // namespace velmora::adapters
