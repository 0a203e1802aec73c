/*
 * Loads, checks and saves the settings record, kept as JSON in config.json under the configuration
 * folder. Loading starts from the defaults, replaces them with the file's record if there is a
 * file, then puts this device's id in and warns about a server URL the check refuses. Saving first
 * moves an unreadable file aside, using the same reader as loading, and then replaces the file
 * whole. The URL check demands a loopback host for plain http and ws. The awaitable forms run the
 * same load and save through run_blocking.
 */
#include "shell/config.hpp"

#include <cstdlib>

#include <boost/url.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/log_format.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "shell/device_id.hpp"

namespace velmora::shell {

namespace json = core::json;

namespace {

// False for an empty string and for any sign or space, so callers can convert what passes without
// further checks of its form.
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of a WHATWG IPv4 part: decimal, 0x hex, or 0-prefixed octal.
std::optional<uint64_t> ipv4_part(std::string_view p) {
    int base = 10;
    // The prefix needs two characters, so a lone "0" stays decimal. "0x" with nothing after it
    // counts as 0, and "010" is octal 8.
    if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p.remove_prefix(2);
        if (p.empty()) return 0;
    } else if (p.size() >= 2 && p[0] == '0') {
        base = 8;
        p.remove_prefix(1);
    }
    // Sixteen digits fit in 64 bits even in hex, so the sum below cannot overflow. The empty case
    // catches two dots in a row, as in "1..2".
    if (p.empty() || p.size() > 16) return std::nullopt;
    uint64_t v = 0;
    for (char c : p) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        // A digit too large for the base makes the whole host no address: "08" is octal by its
        // prefix and fails at the 8.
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
    // The bound includes host.size() so that an empty last part, or an empty host, is still looked
    // at and refused by ipv4_part.
    while (i <= host.size()) {
        size_t j = host.find('.', i);
        if (j == std::string_view::npos) j = host.size();
        auto v = ipv4_part(host.substr(i, j - i));
        if (!v) return std::nullopt;
        parts.push_back(*v);
        i = j + 1;
    }
    if (parts.empty() || parts.size() > 4) return std::nullopt;
    // A single number is the whole 32-bit address, so its first byte is the top one: 2130706433 is
    // 0x7f000001, which gives 127.
    if (parts.size() == 1) return parts[0] > 0xffffffffu ? std::nullopt : std::optional<unsigned>(unsigned(parts[0] >> 24));
    // With two to four parts the first one stands for a single byte, so "127.1" gives 127 and
    // "256.1" is no address.
    if (parts[0] > 255) return std::nullopt;
    return static_cast<unsigned>(parts[0]);
}

}  // namespace

// ---- The description of the settings records ----

constexpr auto describe(const ProxyMode*) { return json::unit_enum<ProxyMode>("none", "system", "custom"); }

std::string_view proxy_mode_name(ProxyMode m) { return json::enum_name(m); }

VELMORA_RECORD(RuntimeConsumptionLimit, field(enabled), field(max_units_per_5h))

// A missing key takes the value of a default-constructed record.
VELMORA_RECORD(AppConfig, field(server_url), field(frontend_url), field(daemon_id), field(poll_interval_secs),
               field(heartbeat_interval_secs), field(max_concurrent_tasks), field(auto_launch_on_boot),
               field(auto_start_daemon), field(runtime_consumption_limits), field(task_timeout_secs),
               field(max_concurrent_sessions_per_kind), field(proxy_mode), field(proxy_url), field(default_ide),
               fields_default)

}  // namespace velmora::shell

VELMORA_DECLARE_READERS(velmora::shell, RuntimeConsumptionLimit)
VELMORA_DEFINE_READERS(velmora::shell, RuntimeConsumptionLimit)

namespace velmora::shell {

// Falls back to 1800 when the variable is unset, empty, not plain digits or too large for 64 bits.
// One leading "+" is accepted, so "+90" gives 90, while "-5" gives 1800. "0" is a valid value and
// is returned as 0.
uint64_t task_timeout_from_env(const char* value) {
    if (!value) return 1800;
    std::string_view s(value);
    if (!core::is_valid_utf8(s)) return 1800;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (!is_digits(s)) return 1800;
    uint64_t v = 0;
    for (char c : s) {
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With v at
        // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 is
        // refused.
        if (v > (UINT64_MAX - d) / 10) return 1800;
        v = v * 10 + d;
    }
    return v;
}

namespace config {

// An empty expected means accepted. Parsing uses the trimmed text, while the messages quote the
// URL as it was given. Hosts are judged by their text alone; no name is looked up.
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
        // The length test comes before std::stoul, which would throw on a number out of range.
        // This runs ahead of the scheme test, so a bad port is refused for https too; a bare colon
        // with no port passes.
        if (!is_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535)
            return invalid("invalid port number");
    }
    const std::string scheme = core::ascii_lower(std::string_view(u.scheme().data(), u.scheme().size()));
    // Only http and ws go on to the host test; every other scheme is accepted at this point. The
    // scheme was lowered first, so "HTTP" is held to the same rule.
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
            // Percent escapes are decoded before comparing, so "%6cocalhost" is seen as
            // "localhost". Numeric shorthands such as "127.1" or "0x7f.0.0.1" arrive here as names
            // and go through ipv4_first_byte.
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

// The device's own id wins over whatever daemon_id holds, so a settings file copied from another
// device does not bring its id along.
void AppConfig::ensure_daemon_id() {
    std::string id = device_id::device_unique_id();
    if (id != daemon_id) daemon_id = std::move(id);
}

core::Result<std::filesystem::path> AppConfig::config_dir() { return core::config_dir(); }

core::Result<std::filesystem::path> AppConfig::config_path() {
    VTRY(auto dir, config_dir());
    return dir / "config.json";
}

core::Result<ProxyMode> read_proxy_mode(const json::Value& v) { return json::read<ProxyMode>(v); }

core::Result<RuntimeConsumptionLimit> read_consumption_limit(const json::Value& v) {
    return json::read<RuntimeConsumptionLimit>(v);
}

VELMORA_ORDERED_WRITERS(RuntimeConsumptionLimit)

core::Result<AppConfig> AppConfig::parse(std::string_view text) {
    VTRY(auto doc, json::parse(text));
    return json::read_record<AppConfig>(doc, json::ReadOptions{});
}

std::string AppConfig::to_text() const { return json::pretty(json::write_record<nlohmann::ordered_json>(*this)); }

namespace {

// Far above any settings file the pages write; a larger one is refused before it is parsed.
constexpr size_t kMaxConfigBytes = 1 << 20;

// Shared by load_from and save_to, so both agree on which files count as unreadable. The context
// added to the error tells a failed read from a failed parse.
core::Result<AppConfig> read_config(const std::filesystem::path& path) {
    auto bytes = core::read_file_bounded(path, kMaxConfigBytes);
    if (!bytes) return core::fail(std::move(bytes).error().context("reading config file"));
    auto parsed = AppConfig::parse(*bytes);
    if (!parsed) return core::fail(std::move(parsed).error().context("parsing config file"));
    return parsed;
}

}  // namespace

core::Result<AppConfig> AppConfig::load_from(const std::filesystem::path& path) {
    core::remove_stale_temp_files(path);
    AppConfig cfg;
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    // With no file the defaults stand and the load succeeds, without writing anything. A file that
    // is found but does not read or parse fails the load instead of turning into defaults.
    if (!ec && st.type() != std::filesystem::file_type::not_found) {
        VTRY(cfg, read_config(path));
    }
    // Has to follow the read, which replaces the whole record, daemon_id included.
    cfg.ensure_daemon_id();
    // A refused URL is only logged: the load still succeeds and the caller gets the record with
    // that URL in it.
    if (auto ok = config::validate_server_url_tls(cfg.server_url); !ok)
        spdlog::warn("{}{}{}", core::log_excerpt(ok.error()), core::kv("path", path.string()),
                     core::kv("server_url", core::log_excerpt(cfg.server_url)));
    return cfg;
}

core::Result<AppConfig> AppConfig::load() {
    VTRY(auto path, config_path());
    return load_from(path);
}

core::Result<void> AppConfig::save_to(const std::filesystem::path& path) const {
    // A bare file name has no parent folder to create. The modes here and below give access to the
    // owner alone.
    if (path.has_parent_path()) {
        if (auto r = core::create_dirs(path.parent_path(), 0700); !r)
            return core::fail(std::move(r).error().context("creating config dir"));
    }
    // A file the loader refuses is moved aside before the save replaces it: the user's settings stay for
    // a hand repair instead of being overwritten with what the program fell back to.
    auto kept = core::keep_aside_if_unreadable(
        path, [&path] { return read_config(path); }, "settings: unreadable config file");
    // If the unreadable file cannot be moved aside, the save ends here, before anything overwrites
    // it.
    if (!kept) return core::fail(std::move(kept).error().context("writing config file"));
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

// The body of an awaitable first runs when it is awaited, so the record must live until then. The
// copy is taken at that moment, and later changes to the record do not reach the write.
boost::asio::awaitable<core::Result<void>> AppConfig::save_async() const {
    // The snapshot is a named local, captured by reference: g++ 12 destroys a lambda's by-value captures
    // twice when the lambda is built inside a co_await expression.
    const AppConfig copy = *this;
    // The copy lives in the coroutine's frame, which outlasts the awaited call, so the reference
    // stays valid while the save runs.
    co_return co_await core::run_blocking([&copy] { return copy.save(); });
}

}  // namespace velmora::shell
