#include "core/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace velmora::core {

void init_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto logger = spdlog::stdout_logger_mt("velmora");
        logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %v", spdlog::pattern_time_type::utc);
        spdlog::set_default_logger(logger);
        spdlog::set_level(spdlog::level::info);
        spdlog::cfg::load_env_levels();
        spdlog::flush_on(spdlog::level::warn);
    });
}

std::string kv(std::string_view key, std::string_view value) {
    const bool quote = value.empty() || value.find_first_of(" \t\n\"=") != std::string_view::npos;
    if (!quote) return fmt::format(" {}={}", key, value);
    std::string escaped;
    for (char c : value) {
        if (c == '"' || c == '\\') escaped += '\\';
        if (c == '\n') {
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return fmt::format(" {}=\"{}\"", key, escaped);
}

std::string mask_secret(std::string_view secret) {
    if (secret.size() <= 4) return "****";
    return "****" + std::string(secret.substr(secret.size() - 4));
}

}  // namespace velmora::core
