#pragma once
// The user's settings: "config.json" in ~/.velmora.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace velmora::core::json {
class Value;
}

namespace velmora::shell {

// The built-in origin of the cloud service.
inline constexpr std::string_view kDefaultServerUrl = "https://app.velmora.dev";

enum class ProxyMode { None, System, Custom };
std::string_view proxy_mode_name(ProxyMode m);
// "none" / "system" / "custom", or {"<name>": null}.
core::Result<ProxyMode> read_proxy_mode(const core::json::Value& v);

struct RuntimeConsumptionLimit {
    bool enabled = false;
    uint64_t max_units_per_5h = 0;

    bool operator==(const RuntimeConsumptionLimit&) const = default;
};
core::Result<RuntimeConsumptionLimit> read_consumption_limit(const core::json::Value& v);
nlohmann::ordered_json to_json(const RuntimeConsumptionLimit& l);

struct AppConfig {
    std::string server_url;
    std::string frontend_url;
    std::string daemon_id;
    uint64_t poll_interval_secs = 3;
    uint64_t heartbeat_interval_secs = 15;
    uint64_t max_concurrent_tasks = 4;
    bool auto_launch_on_boot = false;
    bool auto_start_daemon = true;
    std::map<std::string, RuntimeConsumptionLimit> runtime_consumption_limits;
    uint64_t task_timeout_secs = 1800;
    std::map<std::string, uint32_t> max_concurrent_sessions_per_kind;
    ProxyMode proxy_mode = ProxyMode::None;
    std::optional<std::string> proxy_url;
    std::optional<std::string> default_ide;

    // The defaults: built-in origin, the device id, the task time-out from VELMORA_TASK_TIMEOUT_SECS.
    AppConfig();

    bool operator==(const AppConfig&) const = default;

    static core::Result<std::filesystem::path> config_dir();
    static core::Result<std::filesystem::path> config_path();

    // Missing file: the defaults. Unreadable or malformed file: an error; nothing is written.
    static core::Result<AppConfig> load_from(const std::filesystem::path& path);
    static core::Result<AppConfig> load();
    // Writes the whole record atomically, creating the folder when missing.
    core::Result<void> save_to(const std::filesystem::path& path) const;
    core::Result<void> save() const;

    // The same on the runtime's blocking pool.
    static boost::asio::awaitable<core::Result<AppConfig>> load_async();
    boost::asio::awaitable<core::Result<void>> save_async() const;

    // The record as read from JSON text (an object, or an array of the values in key order).
    static core::Result<AppConfig> parse(std::string_view text);
    // Pretty text, the 14 keys in order, two-space indent, no final line feed.
    std::string to_text() const;

    void ensure_daemon_id();
};

// VELMORA_TASK_TIMEOUT_SECS: an optional "+" and decimal digits that fit 64 bits; else 1800.
uint64_t task_timeout_from_env(const char* value);

namespace config {
// Plaintext (http/ws) is allowed only for localhost, 127.x.x.x and ::1. The error is the message to show.
std::expected<void, std::string> validate_server_url_tls(std::string_view url);
}  // namespace config

}  // namespace velmora::shell
