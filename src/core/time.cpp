#include "core/time.hpp"

#include <fmt/format.h>

namespace velmora::core {

namespace {

// "YYYY-MM-DDTHH:MM:SS" of one second.
std::string second_text(std::chrono::sys_seconds sec) {
    using namespace std::chrono;
    const auto day = floor<days>(sec);
    const year_month_day ymd{day};
    const hh_mm_ss hms{sec - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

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
    const auto sec = floor<seconds>(t);
    if (sec != cached_second) {
        cached_text = second_text(sec);
        cached_second = sec;
    }
    const int64_t ns = duration_cast<nanoseconds>(t - sec).count();

    std::string out;
    out.reserve(cached_text.size() + 16);
    out += cached_text;
    if (ns != 0) {
        out += '.';
        if (ns % 1'000'000 == 0) append_digits(out, ns / 1'000'000, 3);
        else if (ns % 1'000 == 0) append_digits(out, ns / 1'000, 6);
        else append_digits(out, ns, 9);
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() { return rfc3339(std::chrono::system_clock::now()); }

uint64_t unix_millis(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t now_unix_millis() { return unix_millis(std::chrono::system_clock::now()); }

}  // namespace velmora::core
