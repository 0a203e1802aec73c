/*
 * Writes wall-clock times as UTC text, reads such text into its parts and gives Unix milliseconds.
 * Writing splits a time into a whole second, whose text each thread caches, and a rest in
 * nanoseconds. Reading goes by fixed positions up to the seconds and then by what follows them; it
 * keeps the offset as written and converts nothing to UTC.
 */
#include "core/time.hpp"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace velmora::core {

namespace {

// "YYYY-MM-DDTHH:MM:SS" of one second.
std::string second_text(std::chrono::sys_seconds sec) {
    using namespace std::chrono;
    // Rounds down rather than toward zero, so a time before 1970 falls on its own day and the time
    // of day is not negative.
    const auto day = floor<days>(sec);
    const year_month_day ymd{day};
    const hh_mm_ss hms{sec - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

// Fills from the last digit back, so short values get leading zeros: 5 at width 3 gives "005". The
// buffer limits width to 9.
void append_digits(std::string& out, int64_t v, int width) {
    char d[9];
    for (int k = width - 1; k >= 0; --k, v /= 10) d[k] = static_cast<char>('0' + v % 10);
    out.append(d, static_cast<size_t>(width));
}

}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Events come by the thousand within one second: its text is made once per thread and second.
    thread_local sys_seconds cached_second{seconds::min()};
    thread_local std::string cached_text;
    // Rounding down keeps the rest between 0 and 999,999,999 ns before 1970 too; append_digits
    // cannot write a negative value.
    const auto sec = floor<seconds>(t);
    if (sec != cached_second) {
        // The text is replaced before its second, so an exception while making it leaves the old
        // pair matching.
        cached_text = second_text(sec);
        cached_second = sec;
    }
    const int64_t ns = duration_cast<nanoseconds>(t - sec).count();

    std::string out;
    // Sixteen more bytes hold the longest ending: the point, nine digits and "+00:00".
    out.reserve(cached_text.size() + 16);
    out += cached_text;
    if (ns != 0) {
        out += '.';
        // 1,500,000 ns is not a whole number of milliseconds but is one of microseconds, so it
        // gives ".001500".
        if (ns % 1'000'000 == 0) append_digits(out, ns / 1'000'000, 3);
        else if (ns % 1'000 == 0) append_digits(out, ns / 1'000, 6);
        else append_digits(out, ns, 9);
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() { return rfc3339(std::chrono::system_clock::now()); }

std::optional<Rfc3339Parts> parse_rfc3339(std::string_view s) {
    auto num = [&](size_t at, size_t len) -> std::optional<unsigned> {
        if (at + len > s.size()) return std::nullopt;
        unsigned v = 0;
        auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + len, v);
        // from_chars stops at the first non-digit and still succeeds, so "1:" would read as 1
        // without the check of end.
        if (ec != std::errc() || end != s.data() + at + len) return std::nullopt;
        return v;
    };
    // Nineteen characters up to the seconds plus at least a "Z" make 20, so s[19] below exists.
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
        s[13] != ':' || s[16] != ':')
        return std::nullopt;
    auto year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
         second = num(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    Rfc3339Parts out{*year, *month, *day, *hour, *minute, *second};
    size_t at = 19;
    if (s[at] == '.') {
        size_t end = at + 1;
        while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
        if (end == at + 1) return std::nullopt;
        out.fraction = std::string(s.substr(at + 1, end - at - 1));
        at = end;
    }
    const auto rest = s.substr(at);
    if (rest == "Z" || rest == "z") return out;
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return std::nullopt;
    // `at` stands on the sign: the hour starts one past it, the minute four past it, after the
    // colon.
    auto oh = num(at + 1, 2), om = num(at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    out.offset_sign = rest[0];
    out.offset_hour = *oh;
    out.offset_minute = *om;
    return out;
}

uint64_t unix_millis(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t now_unix_millis() { return unix_millis(std::chrono::system_clock::now()); }

}  // namespace velmora::core
