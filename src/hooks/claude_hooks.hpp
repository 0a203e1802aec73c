#pragma once
// The hook secret, the hook script that forwards Claude Code's hook calls to the gate, and the
// three managed entries in Claude Code's user settings that run it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace velmora::hooks {

// The gate's socket, beside the script in the agent-hooks folder.
inline constexpr std::string_view kSocketName = "gate.sock";
inline constexpr std::string_view kSecretHeader = "X-Velmora-Hook-Secret";

// The secret the gate checks, shared with whoever creates it later (an install after start-up).
class SecretHolder {
public:
    explicit SecretHolder(std::optional<std::string> s = std::nullopt) : secret_(std::move(s)) {}
    std::optional<std::string> get() const {
        std::lock_guard l(mu_);
        return secret_;
    }
    void set(std::string s) {
        std::lock_guard l(mu_);
        secret_ = std::move(s);
    }

private:
    mutable std::mutex mu_;
    std::optional<std::string> secret_;
};
using SharedSecret = std::shared_ptr<SecretHolder>;

core::Result<std::filesystem::path> managed_script_path();
core::Result<std::filesystem::path> managed_secret_path();
core::Result<std::filesystem::path> managed_socket_path();
core::Result<std::filesystem::path> claude_settings_path();

// Read, or made (two version-4 UUIDs without hyphens) and written 0600 in a 0700 folder.
core::Result<std::string> ensure_secret();
// The script that posts a hook call to the gate's socket at `socket` with the curl at the absolute path `curl`.
std::string managed_script_text(std::string_view secret, std::string_view socket, std::string_view curl);
// The curl the script names: found on our PATH when the script is written, else /usr/bin/curl.
std::string curl_for_script();
// Written 0700: Claude Code runs it directly.
core::Result<void> write_managed_script(const std::filesystem::path& path, std::string_view secret);

// An empty object for a missing file; an error (and no write) for a file that is not a JSON object.
core::Result<nlohmann::json> read_settings(const std::filesystem::path& path);
core::Result<void> write_settings(const std::filesystem::path& path, const nlohmann::json& value);
// Serialises read-modify-write cycles of the settings file within the process.
std::mutex& settings_mutex();

core::Result<void> apply_managed_hooks(nlohmann::json& settings, const std::string& script);
struct Stripped {
    std::vector<nlohmann::json> entries;
    bool changed = false;
};
Stripped strip_managed_entries(const std::vector<nlohmann::json>& entries, const std::string& script);
core::Result<void> remove_managed_hooks(nlohmann::json& settings, const std::string& script);

// The secret, the script and the settings entries; a running gate holding `holder` takes the
// secret it wrote.
core::Result<void> install(const SharedSecret& holder = nullptr);
core::Result<void> uninstall();

}  // namespace velmora::hooks
