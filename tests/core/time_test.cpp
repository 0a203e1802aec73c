// Time texts.
#include <gtest/gtest.h>

#include "core/time.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono;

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
    for (const auto& c : cases)
        EXPECT_EQ(rfc3339(time_point_cast<system_clock::duration>(base + c.frac)), c.want) << c.frac.count();
}

TEST(Time, UnixMillisAndPre1970) {
    EXPECT_EQ(unix_millis(system_clock::time_point{} + 1500ms + 999us), 1500u);
    EXPECT_EQ(unix_millis(system_clock::time_point{} - 5s), 0u);
    EXPECT_EQ(rfc3339(system_clock::time_point{} - 1s), "1969-12-31T23:59:59+00:00");
}

TEST(Time, Rfc3339RightAcrossSecondsAndDaysInAnyOrder) {
    // The text of a second is kept between calls: going back and forth must never reuse a stale one.
    const sys_time<nanoseconds> a = sys_days{2026y / December / 31} + 23h + 59min + 59s + 5ms;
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

}  // namespace
}  // namespace velmora::core
