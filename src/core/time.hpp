#pragma once
// The one time text of events and records, and Unix milliseconds.
#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::core {

// UTC "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": a fraction only when the second has
// one, with the fewest of 3, 6 or 9 digits that are exact.
std::string rfc3339(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

// Milliseconds since 1970 of the wall clock; 0 before 1970.
uint64_t unix_millis(std::chrono::system_clock::time_point t);
uint64_t now_unix_millis();

}  // namespace velmora::core
