#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace velmora::commands {

// The prefix of the API tokens the cloud service issues.
inline constexpr std::string_view kApiTokenPrefix = "vlm_";

// The prefix, then more than 20 bytes in all.
std::expected<void, std::string> validate_api_token_shape(std::string_view token);

}  // namespace velmora::commands
