#pragma once
// Signed self-updates: the release manifest fetched over https, its version compared with the running
// one, the new executable downloaded, checked against its minisign signature and put in place of the
// running program's file in one rename. The two operations behind the pages' update commands.
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/semver.hpp"

namespace velmora::updates {

inline constexpr const char* kEndpointVar = "VELMORA_UPDATER_ENDPOINT";
inline constexpr const char* kPubkeyVar = "VELMORA_UPDATER_PUBKEY";
inline constexpr const char* kAuthTokenVar = "VELMORA_UPDATER_AUTH_TOKEN";
inline constexpr const char* kAuthSchemeVar = "VELMORA_UPDATER_AUTH_SCHEME";
inline constexpr std::string_view kUnsupportedPlatform = "auto-update is not supported on this platform";

// What an update needs of the running application.
struct UpdateHost {
    std::filesystem::path executable;  // the file an installation replaces
    std::string version;               // the running version
};

struct UpdateStatus {
    bool enabled = false;
    std::string current;
    std::string latest;
    bool update_available = false;
    std::optional<std::string> endpoint;
    std::optional<std::string> target;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

struct InstallUpdateResult {
    bool enabled = false;
    bool installed = false;
    std::optional<std::string> version;
    // The program never restarts itself: the new file runs from the next start on.
    bool restart_requested = false;
};

nlohmann::ordered_json to_json(const UpdateStatus& s);
nlohmann::ordered_json to_json(const InstallUpdateResult& r);

// The values this build was made with (nullopt: none).
struct BuiltInSettings {
    std::optional<std::string> endpoint;
    std::optional<std::string> pubkey;
    std::optional<std::string> target;

    static BuiltInSettings of_this_build();
};

// The variable trimmed when it is set, valid UTF-8 and not blank; else the built-in value trimmed when
// not blank; else nothing.
std::optional<std::string> env_or_build_var(const char* name, std::optional<std::string_view> built_in);

// Read afresh from the environment for every call.
struct UpdaterSettings {
    std::string endpoint;
    std::optional<std::string> pubkey;
    std::optional<std::string> target;
    std::optional<std::string> auth_token;
    std::string auth_scheme;

    static UpdaterSettings from_environment(const BuiltInSettings& built_in);
};

struct UpdateOptions {
    BuiltInSettings built_in = BuiltInSettings::of_this_build();
    // Trust only this CA bundle instead of the system's (tests).
    std::optional<std::string> ca_file;
    // For each request, the download included.
    std::chrono::milliseconds request_limit{20'000};
};

boost::asio::awaitable<core::Result<UpdateStatus>> check_for_updates(UpdateHost host, UpdateOptions opts = {});
// One installation at a time in the process: another call while one runs is refused.
boost::asio::awaitable<core::Result<InstallUpdateResult>> install_update(UpdateHost host, UpdateOptions opts = {});

// ---- Pieces ----


// An RFC 3339 date as "2025-01-15 9:05:00.0 +00:00:00", in the offset it was given in; nullopt when it
// does not parse.
std::optional<std::string> render_pub_date(std::string_view rfc3339);

}  // namespace velmora::updates
