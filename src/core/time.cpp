#include "core/time.hpp"

#include <fmt/format.h>

namespace velmora::core {

std::string rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch());
    const auto day = floor<days>(ns_total);
    const year_month_day ymd{sys_days{day}};
    auto rest = ns_total - day;
    const auto h = duration_cast<hours>(rest);
    rest -= h;
    const auto m = duration_cast<minutes>(rest);
    rest -= m;
    const auto s = duration_cast<seconds>(rest);
    rest -= s;
    const int64_t ns = rest.count();

    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                  m.count(), s.count());
    if (ns != 0) {
        if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1'000 == 0) out += fmt::format(".{:06}", ns / 1'000);
        else out += fmt::format(".{:09}", ns);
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
