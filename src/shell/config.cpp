#include "shell/config.hpp"

#include <cstdlib>

#include <boost/url.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/device_id.hpp"

namespace velmora::shell {

namespace json = core::json;

namespace {

constexpr std::string_view kProxyModes[] = {"none", "system", "custom"};

constexpr std::string_view kFields[] = {
    "server_url",        "frontend_url",
    "daemon_id",         "poll_interval_secs",
    "heartbeat_interval_secs", "max_concurrent_tasks",
    "auto_launch_on_boot",     "auto_start_daemon",
    "runtime_consumption_limits", "task_timeout_secs",
    "max_concurrent_sessions_per_kind", "proxy_mode",
    "proxy_url",         "default_ide",
};

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of a WHATWG IPv4 part: decimal, 0x hex, or 0-prefixed octal.
std::optional<uint64_t> ipv4_part(std::string_view p) {
    int base = 10;
    if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p.remove_prefix(2);
        if (p.empty()) return 0;
    } else if (p.size() >= 2 && p[0] == '0') {
        base = 8;
        p.remove_prefix(1);
    }
    if (p.empty() || p.size() > 16) return std::nullopt;
    uint64_t v = 0;
    for (char c : p) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        if (d >= base) return std::nullopt;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return v;
}

// A host name that a browser reads as an IPv4 address ("127.1", "0x7f.0.0.1"): its first byte.
std::optional<unsigned> ipv4_first_byte(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::vector<uint64_t> parts;
    size_t i = 0;
    while (i <= host.size()) {
        size_t j = host.find('.', i);
        if (j == std::string_view::npos) j = host.size();
        auto v = ipv4_part(host.substr(i, j - i));
        if (!v) return std::nullopt;
        parts.push_back(*v);
        i = j + 1;
    }
    if (parts.empty() || parts.size() > 4) return std::nullopt;
    if (parts.size() == 1) return parts[0] > 0xffffffffu ? std::nullopt : std::optional<unsigned>(unsigned(parts[0] >> 24));
    if (parts[0] > 255) return std::nullopt;
    return static_cast<unsigned>(parts[0]);
}

}  // namespace

std::string_view proxy_mode_name(ProxyMode m) { return kProxyModes[static_cast<size_t>(m)]; }

uint64_t task_timeout_from_env(const char* value) {
    if (!value) return 1800;
    std::string_view s(value);
    if (!core::is_valid_utf8(s)) return 1800;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (!is_digits(s)) return 1800;
    uint64_t v = 0;
    for (char c : s) {
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 1800;
        v = v * 10 + d;
    }
    return v;
}

namespace config {

std::expected<void, std::string> validate_server_url_tls(std::string_view url) {
    const std::string_view trimmed = core::trim_unicode(url);
    auto invalid = [&](std::string_view reason) {
        return std::unexpected(fmt::format("invalid server URL '{}': {}", url, reason));
    };
    auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(trimmed.data(), trimmed.size()));
    if (!parsed) {
        // No "scheme:" in front: a browser calls that a relative URL.
        const size_t colon = trimmed.find(':');
        const bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                                std::isalpha(static_cast<unsigned char>(trimmed[0])) &&
                                std::all_of(trimmed.begin(), trimmed.begin() + static_cast<long>(colon), [](char c) {
                                    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                                           c == '.';
                                });
        if (!has_scheme) return invalid("relative URL without a base");
        return invalid(parsed.error().message());
    }
    const auto& u = *parsed;
    if (u.has_port() && !u.port().empty()) {
        const std::string_view port(u.port().data(), u.port().size());
        if (!is_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535)
            return invalid("invalid port number");
    }
    const std::string scheme = core::ascii_lower(std::string_view(u.scheme().data(), u.scheme().size()));
    if (scheme != "http" && scheme != "ws") return {};
    if (!u.has_authority() || u.host().empty()) return invalid("empty host");

    bool local = false;
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            local = u.host_ipv4_address().to_bytes()[0] == 127;
            break;
        case boost::urls::host_type::ipv6:
            local = u.host_ipv6_address().is_loopback();
            break;
        case boost::urls::host_type::name: {
            const std::string host = core::ascii_lower(u.encoded_host().decode());
            if (host == "localhost") local = true;
            else if (auto first = ipv4_first_byte(host)) local = *first == 127;
            break;
        }
        default:
            break;
    }
    if (local) return {};
    return std::unexpected(fmt::format(
        "refusing plaintext server URL '{}': use https:// for remote hosts (http:// is allowed only for localhost)", url));
}

}  // namespace config

// ---- settings record ----

AppConfig::AppConfig()
    : server_url(kDefaultServerUrl),
      frontend_url(fmt::format("{}/dashboard/", kDefaultServerUrl)),
      daemon_id(device_id::device_unique_id()),
      task_timeout_secs(task_timeout_from_env(std::getenv("VELMORA_TASK_TIMEOUT_SECS"))) {}

void AppConfig::ensure_daemon_id() {
    std::string id = device_id::device_unique_id();
    if (id != daemon_id) daemon_id = std::move(id);
}

core::Result<std::filesystem::path> AppConfig::config_dir() { return core::config_dir(); }

core::Result<std::filesystem::path> AppConfig::config_path() {
    VTRY(auto dir, config_dir());
    return dir / "config.json";
}

core::Result<ProxyMode> read_proxy_mode(const json::Value& v) {
    VTRY(size_t i, json::read_variant(v, kProxyModes, json::VariantOptions{.allow_tagged_unit = true}));
    return static_cast<ProxyMode>(i);
}

core::Result<RuntimeConsumptionLimit> read_consumption_limit(const json::Value& v) {
    VTRY(auto r, json::RecordReader::open(v, "struct RuntimeConsumptionLimit", {"enabled", "max_units_per_5h"}));
    RuntimeConsumptionLimit l;
    VTRY(l.enabled, r.required<bool>("enabled"));
    VTRY(l.max_units_per_5h, r.required<uint64_t>("max_units_per_5h"));
    VTRY_VOID(r.finish());
    return l;
}

nlohmann::ordered_json to_json(const RuntimeConsumptionLimit& l) {
    nlohmann::ordered_json j;
    j["enabled"] = l.enabled;
    j["max_units_per_5h"] = l.max_units_per_5h;
    return j;
}

core::Result<AppConfig> AppConfig::parse(std::string_view text) {
    VTRY(auto doc, json::parse(text));
    VTRY(auto r, json::RecordReader::open(doc, "struct AppConfig", {std::begin(kFields), std::end(kFields)}));
    const AppConfig d;  // the defaults, built once per parse
    AppConfig c = d;
    VTRY(c.server_url, r.or_default<std::string>("server_url", d.server_url));
    VTRY(c.frontend_url, r.or_default<std::string>("frontend_url", d.frontend_url));
    VTRY(c.daemon_id, r.or_default<std::string>("daemon_id", d.daemon_id));
    VTRY(c.poll_interval_secs, r.or_default<uint64_t>("poll_interval_secs", d.poll_interval_secs));
    VTRY(c.heartbeat_interval_secs, r.or_default<uint64_t>("heartbeat_interval_secs", d.heartbeat_interval_secs));
    VTRY(c.max_concurrent_tasks, r.or_default<uint64_t>("max_concurrent_tasks", d.max_concurrent_tasks));
    VTRY(c.auto_launch_on_boot, r.or_default<bool>("auto_launch_on_boot", d.auto_launch_on_boot));
    VTRY(c.auto_start_daemon, r.or_default<bool>("auto_start_daemon", d.auto_start_daemon));
    if (const json::Value* limits = r.get("runtime_consumption_limits")) {
        VTRY(auto entries, (json::read<std::map<std::string, json::Value>>(*limits)));
        c.runtime_consumption_limits.clear();
        for (auto& [k, v] : entries) {
            VTRY(auto l, read_consumption_limit(v));
            c.runtime_consumption_limits.emplace(k, l);
        }
    }
    VTRY(c.task_timeout_secs, r.or_default<uint64_t>("task_timeout_secs", d.task_timeout_secs));
    VTRY(c.max_concurrent_sessions_per_kind,
         (r.or_default<std::map<std::string, uint32_t>>("max_concurrent_sessions_per_kind",
                                                         d.max_concurrent_sessions_per_kind)));
    if (const json::Value* mode = r.get("proxy_mode")) {
        VTRY(c.proxy_mode, read_proxy_mode(*mode));
    }
    VTRY(c.proxy_url, r.optional<std::string>("proxy_url"));
    VTRY(c.default_ide, r.optional<std::string>("default_ide"));
    VTRY_VOID(r.finish());
    return c;
}

std::string AppConfig::to_text() const {
    nlohmann::ordered_json j;
    j["server_url"] = server_url;
    j["frontend_url"] = frontend_url;
    j["daemon_id"] = daemon_id;
    j["poll_interval_secs"] = poll_interval_secs;
    j["heartbeat_interval_secs"] = heartbeat_interval_secs;
    j["max_concurrent_tasks"] = max_concurrent_tasks;
    j["auto_launch_on_boot"] = auto_launch_on_boot;
    j["auto_start_daemon"] = auto_start_daemon;
    j["runtime_consumption_limits"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : runtime_consumption_limits) j["runtime_consumption_limits"][k] = to_json(v);
    j["task_timeout_secs"] = task_timeout_secs;
    j["max_concurrent_sessions_per_kind"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : max_concurrent_sessions_per_kind) j["max_concurrent_sessions_per_kind"][k] = v;
    j["proxy_mode"] = proxy_mode_name(proxy_mode);
    j["proxy_url"] = json::or_null(proxy_url);
    j["default_ide"] = json::or_null(default_ide);
    return json::pretty(j);
}

core::Result<AppConfig> AppConfig::load_from(const std::filesystem::path& path) {
    core::remove_stale_temp_files(path);
    AppConfig cfg;
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (!ec && st.type() != std::filesystem::file_type::not_found) {
        auto bytes = core::read_file(path);
        if (!bytes) return core::fail(std::move(bytes).error().context("reading config file"));
        auto parsed = parse(*bytes);
        if (!parsed) return core::fail(std::move(parsed).error().context("parsing config file"));
        cfg = std::move(*parsed);
    }
    cfg.ensure_daemon_id();
    if (auto ok = config::validate_server_url_tls(cfg.server_url); !ok)
        spdlog::warn("{}{}", ok.error(), core::kv("server_url", cfg.server_url));
    return cfg;
}

core::Result<AppConfig> AppConfig::load() {
    VTRY(auto path, config_path());
    return load_from(path);
}

core::Result<void> AppConfig::save_to(const std::filesystem::path& path) const {
    if (path.has_parent_path()) {
        if (auto r = core::create_dirs(path.parent_path(), 0700); !r)
            return core::fail(std::move(r).error().context("creating config dir"));
    }
    // Written whole through a temporary file, so a crash never leaves a torn file that the next
    // load would refuse and the next save would replace with the defaults.
    if (auto r = core::write_file_atomic(path, to_text(), 0600); !r)
        return core::fail(std::move(r).error().context("writing config file"));
    return {};
}

core::Result<void> AppConfig::save() const {
    VTRY(auto path, config_path());
    return save_to(path);
}

boost::asio::awaitable<core::Result<AppConfig>> AppConfig::load_async() {
    co_return co_await core::run_blocking([] { return AppConfig::load(); });
}

boost::asio::awaitable<core::Result<void>> AppConfig::save_async() const {
    // The snapshot is a named local, captured by reference: g++ 12 destroys a lambda's by-value captures
    // twice when the lambda is built inside a co_await expression.
    const AppConfig copy = *this;
    co_return co_await core::run_blocking([&copy] { return copy.save(); });
}

}  // namespace velmora::shell
