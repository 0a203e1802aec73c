/*
 * Tests how scanner rows become a detection for one provider, and how a cache keeps those rows so
 * that lookups do not scan each time. The cache tests feed it a fake scan that numbers its runs
 * and puts the number in the binary path, so a result tells which scan it came from. One test
 * moves a hand-held clock across the expiry limit; the other starts many lookups at once against
 * an empty cache.
 */
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "adapters/detection.hpp"
#include "core/async.hpp"
#include "core/async_runtime.hpp"

namespace velmora::adapters {
namespace {

using discovery::DetectedRuntime;
using namespace std::chrono_literals;

// The order matters: name copies the provider before it is moved away, and bin then reads the
// moved-to field, not the emptied parameter.
DetectedRuntime row(std::string provider, std::string status, std::string path, std::optional<std::string> version = {}) {
    DetectedRuntime r;
    r.name = provider;
    r.provider = std::move(provider);
    r.bin = r.provider;
    r.status = std::move(status);
    r.path = std::move(path);
    r.version = std::move(version);
    return r;
}

// A provider is available only when its first row is online and has a path: codex lacks the path,
// gemini is offline, and cursor's later good row does not help. Names match exactly, so neither
// "user:hermes" nor "custom:hermes" answers for "hermes", and "Claude" is not "claude".
TEST(DetectionFromRows, FirstRowOfTheProviderDecides) {
    std::vector<DetectedRuntime> rows = {
        row("claude", "online", "/bin/claude", "2.1.0"), row("codex", "online", ""), row("gemini", "offline", "/x"),
        row("user:hermes", "online", "/bin/h"), row("custom:hermes", "online", "/bin/h"),
        row("cursor", "offline", ""), row("cursor", "online", "/late/cursor")};
    rows[0].account = "me@example.com";
    struct Case {
        std::string provider;
        bool available;
        std::optional<std::string> path, error;
    } cases[] = {
        {"claude", true, "/bin/claude", std::nullopt},
        {"codex", false, std::nullopt, "codex binary not found on PATH"},
        {"gemini", false, std::nullopt, "gemini binary not found on PATH"},
        {"hermes", false, std::nullopt, "hermes not registered in scanner"},
        {"cursor", false, std::nullopt, "cursor binary not found on PATH"},
        {"Claude", false, std::nullopt, "Claude not registered in scanner"},
    };
    for (const auto& c : cases) {
        auto d = detection_from_rows(rows, c.provider);
        EXPECT_EQ(d.available, c.available) << c.provider;
        EXPECT_EQ(d.binary_path, c.path) << c.provider;
        EXPECT_EQ(d.error, c.error) << c.provider;
        if (!c.available) {
            EXPECT_FALSE(d.version || d.account) << c.provider;
        }
    }
    auto d = detection_from_rows(rows, "claude");
    EXPECT_EQ(d.version, "2.1.0");
    EXPECT_EQ(d.account, "me@example.com");
}

struct ScanCounter {
    std::atomic<int> scans{0};
    std::chrono::milliseconds delay{0};
};

// The number is taken before any wait, so overlapping scans would each be counted and get
// different paths. The counter is held by reference and must outlive the scan.
boost::asio::awaitable<std::vector<DetectedRuntime>> counted_scan(ScanCounter& c) {
    int n = ++c.scans;
    if (c.delay.count() > 0) co_await core::sleep_for(c.delay);
    co_return std::vector<DetectedRuntime>{row("claude", "online", "/scan/" + std::to_string(n))};
}

TEST(DetectionCache, ReusedYoungerThanThirtySecondsAndRescannedAfter) {
    core::Runtime rt{2};
    ScanCounter counter;
    // The cache's clock lambda reads this variable by reference, so adding to it ages the cached
    // rows without sleeping.
    auto now = DetectionCache::Clock::time_point{} + 1000s;
    DetectionCache cache([&counter]() { return counted_scan(counter); }, [&now] { return now; });

    auto first = core::block_on(rt, detect_by_provider(cache, "claude"));
    EXPECT_EQ(first.binary_path, "/scan/1");
    now += 29900ms;
    EXPECT_EQ(core::block_on(rt, detect_by_provider(cache, "claude")).binary_path, "/scan/1");
    // The limit itself is already stale: 29.9 s still gives /scan/1, while 29.9 + 0.1 = 30.0 s
    // gives /scan/2.
    now += 100ms;  // 30.0 s after the scan
    EXPECT_EQ(core::block_on(rt, detect_by_provider(cache, "claude")).binary_path, "/scan/2");
    EXPECT_EQ(counter.scans, 2);
}

// Starts n lookups as separate tasks and gathers their answers in order of arrival. The lambda
// captures nothing and takes its inputs as parameters, because the lambda object is gone before
// the coroutine ends, while parameters live in the coroutine's frame.
boost::asio::awaitable<std::vector<AdapterDetection>> detect_many(DetectionCache& cache, int n) {
    auto [tx, rx] = core::make_unbounded_channel<AdapterDetection>();
    for (int i = 0; i < n; ++i)
        core::spawn_detached(co_await boost::asio::this_coro::executor,
                             [](DetectionCache& c, core::Sender<AdapterDetection> out) -> boost::asio::awaitable<void> {
                                 auto d = co_await detect_by_provider(c, "claude");
                                 co_await out.send(std::move(d));
                             }(cache, tx),
                             "detect");
    { auto done = std::move(tx); }
    // The loop ends once every sender is gone. The local one was dropped just above, and each
    // task's copy goes with its task; keeping tx alive would leave the last recv waiting forever.
    std::vector<AdapterDetection> got;
    while (auto d = co_await rx.recv()) got.push_back(std::move(*d));
    co_return got;
}

// Lookups that find the cache stale at the same moment share one scan.
TEST(DetectionCache, ConcurrentStaleLookupsShareOneScan) {
    core::Runtime rt{4};
    ScanCounter counter;
    // The delay keeps the first scan open long enough for the other lookups to arrive while it is
    // still running.
    counter.delay = 100ms;
    DetectionCache cache([&counter]() { return counted_scan(counter); });
    auto got = core::block_on(rt, detect_many(cache, 8));
    ASSERT_EQ(got.size(), 8u);
    for (const auto& d : got) EXPECT_EQ(d.binary_path, "/scan/1");
    EXPECT_EQ(counter.scans, 1);
}

}  // namespace
}  // namespace velmora::adapters
