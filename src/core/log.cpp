/*
 * Builds and installs the spdlog logger the process writes through, and shapes values for its
 * lines. init_logging passes the colour choice to make_process_logger and makes the result
 * spdlog's default, so plain spdlog calls afterwards go through it. The value helpers keep no
 * state and return new strings.
 */
#include "core/log.hpp"
#include "core/log_format.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <cstdlib>
#include <mutex>

namespace velmora::core {

spdlog::color_mode log_colour_mode(const char* no_color) {
    return no_color && *no_color ? spdlog::color_mode::never : spdlog::color_mode::automatic;
}

std::shared_ptr<spdlog::logger> make_process_logger(FILE* out, spdlog::color_mode mode) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(out, mode);
    auto logger = std::make_shared<spdlog::logger>(std::string(kLogTarget), std::move(sink));
    // The Z is literal text and holds only because the time is formatted as UTC.
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
    return logger;
}

void init_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto logger = make_process_logger(stdout, log_colour_mode(std::getenv("NO_COLOR")));
        spdlog::set_default_logger(logger);
        // Set before load_env_levels, so that info is the default and SPDLOG_LEVEL can still
        // override it.
        spdlog::set_level(spdlog::level::info);
        spdlog::cfg::load_env_levels();
        spdlog::flush_on(spdlog::level::warn);
    });
}

namespace {

// A control character at the front of `s` (C0, DEL, or C1 in UTF-8): its length, else 0.
size_t control_at(std::string_view s) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x20 || c == 0x7F) return 1;
    if (c == 0xC2 && s.size() > 1 && static_cast<unsigned char>(s[1]) >= 0x80 && static_cast<unsigned char>(s[1]) <= 0x9F)
        return 2;
    return 0;
}

}  // namespace

std::string kv(std::string_view key, std::string_view value) {
    // A value must not end the line or start a field of its own: every control character (a
    // carriage return, an escape sequence for the terminal) is written as an escape, in quotes.
    bool quote = value.empty();
    for (size_t i = 0; i < value.size() && !quote; ++i)
        quote = value[i] == ' ' || value[i] == '"' || value[i] == '=' || control_at(value.substr(i)) != 0;
    if (!quote) return fmt::format(" {}={}", key, value);
    std::string escaped;
    escaped.reserve(value.size() + 8);
    for (size_t i = 0; i < value.size();) {
        const char c = value[i];
        const size_t n = control_at(value.substr(i));
        if (n == 0) {
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
            ++i;
            continue;
        }
        switch (c) {
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            case '\t': escaped += "\\t"; break;
            default:
                escaped += fmt::format("\\u{:04x}", n == 1 ? static_cast<unsigned char>(c)
                                                            : static_cast<unsigned char>(value[i + 1]));
        }
        i += n;
    }
    return fmt::format(" {}=\"{}\"", key, escaped);
}

std::string log_excerpt(std::string_view value, size_t max) {
    if (value.size() <= max) return std::string(value);
    // Steps back over UTF-8 continuation bytes. With max 4 and a two-byte character at indexes 3
    // and 4, cut becomes 3 and the character is left out whole. Index max exists, since the value
    // is longer than that.
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}… ({} bytes)", value.substr(0, cut), value.size());
}

std::string mask_secret(std::string_view secret) {
    if (secret.size() <= 4) return "****";
    return "****" + std::string(secret.substr(secret.size() - 4));
}

}  // namespace velmora::core
