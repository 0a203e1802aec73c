#pragma once
// Which account a tool is signed in as, read from the tool's own files under $HOME (for the GitHub CLI also
// where GH_CONFIG_DIR or XDG_CONFIG_HOME put them). Read-only; what the files hold is never logged.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace velmora::discovery {

// The account text for a provider id ("codex", "gemini", "hermes", "copilot", "openclaw"); nothing for
// any other id, when HOME is unset (for Codex: and CODEX_HOME too), or when the files do not name an
// account. Never fails.
std::optional<std::string> detect_account(std::string_view provider);

// Codex's own folder (its sessions and its account file): $CODEX_HOME when that is set and not empty, as the
// tool itself takes it, else `home`/.codex; absent when neither is known.
std::optional<std::filesystem::path> codex_home(const std::optional<std::filesystem::path>& home);

// One JSON value from a UTF-8 file; nothing on any failure.
std::optional<core::json::Value> read_json(const std::filesystem::path& path);

// The GitHub CLI's user of the public host in one hosts file's text; nothing when it names none.
std::optional<std::string> github_hosts_user(std::string_view text);

}  // namespace velmora::discovery
