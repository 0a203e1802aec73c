#pragma once
// What the user adds to a scan: extra tools from "runtime_scanner_extras.json" and the custom runtimes of
// "runtime_custom.json".
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "discovery/scanner.hpp"

namespace velmora::discovery {

struct UserExtra {
    std::string bin;
    std::string display_name;
    std::string provider;  // normalized

    bool operator==(const UserExtra&) const = default;
};

// The extras of config_dir/"runtime_scanner_extras.json"; empty when it is missing; empty with a
// warning when it is malformed.
std::vector<UserExtra> load_user_extras(const std::filesystem::path& config_dir);

// Lower-cased, every character outside [a-z0-9:_-] a "-", "user:" in front unless it starts with "user:"
// or "custom:"; "user:unnamed" when blank.
std::string normalize_provider_id(std::string_view raw);

// An extra's row: looked up like a built-in tool, never an account.
boost::asio::awaitable<DetectedRuntime> probe_user_extra(UserExtra extra, ProbeLimits limits = {});

// The fields of a custom runtime that a scan shows.
struct CustomRuntimeEntry {
    std::string kind;
    std::string name;
    std::string command;
};

// Custom rows: the command looked up on PATH only, no version, no account.
std::vector<DetectedRuntime> synth_custom_runtimes(const std::vector<CustomRuntimeEntry>& configs);

// The custom rows of config_dir/"runtime_custom.json": none when it is absent; none with a warning when it
// cannot be read or parsed.
boost::asio::awaitable<std::vector<DetectedRuntime>> custom_runtime_rows(std::filesystem::path config_dir);

}  // namespace velmora::discovery
