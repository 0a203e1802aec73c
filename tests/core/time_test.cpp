// Time texts.
#include <gtest/gtest.h>

#include "core/time.hpp"

#include <optional>
#include <tuple>

namespace velmora::core {
namespace {

using namespace std::chrono;

// The fraction grows in groups of three digits, not one by one: 123400us is printed as .123400 and
// not .1234, 100ms as .100, and a zero fraction drops the point as well.
TEST(Time, Rfc3339FractionUsesFewestExactDigits) {
    const sys_time<nanoseconds> base = sys_days{2026y / December / 15} + 3h + 4min + 5s;
    const struct {
        nanoseconds frac;
        const char* want;
    } cases[] = {
        {0ns, "2026-12-15T03:04:05+00:00"},
        {123ms, "2026-12-15T03:04:05.123+00:00"},
        {123400us, "2026-12-15T03:04:05.123400+00:00"},
        {1ns, "2026-12-15T03:04:05.000000001+00:00"},
        {100ms, "2026-12-15T03:04:05.100+00:00"},
        {999999999ns, "2026-12-15T03:04:05.999999999+00:00"},
    };
    // The cast brings the sum to the tick of the system clock. Where that tick is coarser than a
    // nanosecond, the 1ns row would lose its fraction here, before rfc3339 sees it.
    for (const auto& c : cases)
        EXPECT_EQ(rfc3339(time_point_cast<system_clock::duration>(base + c.frac)), c.want) << c.frac.count();
}

TEST(Time, UnixMillisAndPre1970) {
    // 1500 ms and 999 us are cut down to whole milliseconds, not rounded up to 1501. The result is
    // unsigned, so a time before 1970 comes out as 0.
    EXPECT_EQ(unix_millis(system_clock::time_point{} + 1500ms + 999us), 1500u);
    EXPECT_EQ(unix_millis(system_clock::time_point{} - 5s), 0u);
    EXPECT_EQ(rfc3339(system_clock::time_point{} - 1s), "1969-12-31T23:59:59+00:00");
}

TEST(Time, Rfc3339RightAcrossSecondsAndDaysInAnyOrder) {
    // The text of a second is kept between calls: going back and forth must never reuse a stale one.
    const sys_time<nanoseconds> a = sys_days{2026y / December / 31} + 23h + 59min + 59s + 5ms;
    // The row a - 1s + 995ms falls on 23:59:59.000, the same second as the row before it, so a
    // kept text must not bring its old fraction along. One nanosecond before the epoch belongs to
    // the last second of 1969; cutting toward zero would land in 1970.
    const struct {
        sys_time<nanoseconds> t;
        const char* want;
    } cases[] = {
        {a, "2026-12-31T23:59:59.005+00:00"},
        {a + 1s, "2027-01-01T00:00:00.005+00:00"},
        {a, "2026-12-31T23:59:59.005+00:00"},
        {a - 1s + 995ms, "2026-12-31T23:59:59+00:00"},
        {a - 24h, "2026-12-30T23:59:59.005+00:00"},
        {sys_time<nanoseconds>{} - 1ns, "1969-12-31T23:59:59.999999999+00:00"},
        {a + 1s, "2027-01-01T00:00:00.005+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339(time_point_cast<system_clock::duration>(c.t)), c.want);
}

// The fraction stays text, so trailing zeros and more than nine digits survive. A Z in either case
// is read as +00:00, -00:00 keeps its minus sign, and second 60 is accepted.
TEST(Time, Rfc3339PartsAsWritten) {
    struct Case {
        const char* text;
        std::optional<Rfc3339Parts> want;
    } cases[] = {
        {"2025-01-15T09:05:00Z", Rfc3339Parts{2025, 1, 15, 9, 5, 0, "", '+', 0, 0}},
        {"2025-01-15t09:05:00.2500z", Rfc3339Parts{2025, 1, 15, 9, 5, 0, "2500", '+', 0, 0}},
        {"2025-01-15 23:59:60.0123456789123-05:30", Rfc3339Parts{2025, 1, 15, 23, 59, 60, "0123456789123", '-', 5, 30}},
        {"2025-02-31T00:00:00-00:00", Rfc3339Parts{2025, 2, 31, 0, 0, 0, "", '-', 0, 0}},  // not checked by month
        {"2025-01-15T09:05:00", std::nullopt},
        {"2025-01-15T09:05:00.Z", std::nullopt},
        {"2025-01-15T09:05:00+0530", std::nullopt},
        {"2025-01-15T09:05:00+24:00", std::nullopt},
        {"2025-01-15T24:00:00Z", std::nullopt},
        {"2025-00-15T09:05:00Z", std::nullopt},
        {"2025-01-15T09:05:00ZZ", std::nullopt},
        {"2025-01-15X09:05:00Z", std::nullopt},
        {"+025-01-15T09:05:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parse_rfc3339(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        // Both sides are empty here, so c.want must not be dereferenced below.
        if (!got) continue;
        EXPECT_EQ(std::tie(got->year, got->month, got->day, got->hour, got->minute, got->second),
                  std::tie(c.want->year, c.want->month, c.want->day, c.want->hour, c.want->minute, c.want->second));
        EXPECT_EQ(got->fraction, c.want->fraction);
        EXPECT_EQ(std::tie(got->offset_sign, got->offset_hour, got->offset_minute),
                  std::tie(c.want->offset_sign, c.want->offset_hour, c.want->offset_minute));
    }
}

}  // namespace
}  // namespace velmora::core
