/*
 * Gives tests a time they move by hand, a fixed start plus whole seconds; the function from fn()
 * points back at the clock, which has to outlive it.
 */
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace velmora::runtime {

// A monotonic clock that moves only when told.
struct FakeClock {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<int64_t> seconds{0};
    std::chrono::steady_clock::time_point now() const { return start + std::chrono::seconds(seconds.load()); }
    std::function<std::chrono::steady_clock::time_point()> fn() {
        return [this] { return now(); };
    }
};

}  // namespace velmora::runtime
