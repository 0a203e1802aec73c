#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velmora::test_support {

// Polls a condition that another process or thread makes true. The guard only stops a hung test; it is generous so
// that a slow, busy machine never reaches it. False if the condition never held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds guard = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace velmora::test_support
