#pragma once
// The one time text of events and records, the RFC 3339 texts others write, and Unix milliseconds.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

// UTC "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": a fraction only when the second has
// one, with the fewest of 3, 6 or 9 digits that are exact.
std::string rfc3339(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

// An RFC 3339 date and time as written, "YYYY-MM-DDTHH:MM:SS[.digits](Z|+HH:MM|-HH:MM)" ("t" or a blank
// may stand for "T", "z" for "Z"). Each part is range-checked on its own (a 31st of any month, a leap
// second 60), the date is not checked against its month.
struct Rfc3339Parts {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::string fraction;    // the digits after the point, as given; empty without one
    char offset_sign = '+';  // "Z": +00:00
    unsigned offset_hour = 0, offset_minute = 0;
};
std::optional<Rfc3339Parts> parse_rfc3339(std::string_view text);

// Milliseconds since 1970 of the wall clock; 0 before 1970.
uint64_t unix_millis(std::chrono::system_clock::time_point t);
uint64_t now_unix_millis();

}  // namespace velmora::core
