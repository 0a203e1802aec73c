#pragma once
// Logging: spdlog, plain text to standard output, level from SPDLOG_LEVEL (default info).
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace velmora::core {

// Installs the process logger once; later calls do nothing.
void init_logging();

// " key=value" for the structured fields that follow a message; values with spaces are quoted.
std::string kv(std::string_view key, std::string_view value);
template <class T>
    requires(!std::is_convertible_v<T, std::string_view>)
std::string kv(std::string_view key, const T& value) {
    return kv(key, fmt::format("{}", value));
}

// Shows only the last four characters of a secret.
std::string mask_secret(std::string_view secret);

}  // namespace velmora::core
