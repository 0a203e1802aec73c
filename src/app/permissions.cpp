/*
 * Decides which pages may call the program's commands and the framework's operations, and brings
 * addresses into comparable forms for that. Operations go by wildcard patterns compiled into
 * UrlPattern, commands by exact scheme, host and port texts taken from given addresses; pages of
 * the asset scheme pass both origin tests. build checks and sorts the lists,
 * with_configured_origins returns a copy that knows the configured addresses, and refuse_operation
 * and commands_allowed query the table without changing it. An address that does not parse matches
 * nothing.
 */
#include "app/permissions.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "app/context.hpp"
#include "core/text.hpp"
#include "shell/config.hpp"

namespace velmora::app {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char above 127 can be.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// "*" matches any run of characters, dots included; everything else matches itself.
bool glob(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last "*" takes one more character and matching resumes right after
            // it; earlier stars need no second try. With "/a*c" and "/abcc" the star first takes
            // "b", the pattern then ends at the first "c" with text left over, so the star takes
            // that "c" too and the last one matches.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here. Trailing stars match an empty run, but any other pattern character
    // left over means no match.
    return p == pattern.size();
}

std::string_view default_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "http" || scheme == "ws") return "80";
    return "";
}

// A host pattern with a wildcard names a range of IPv4 addresses: leading whole octets, then ".*"
// ("192.168.*", "10.*"). It is never a glob over names: "10.*" matches 10.0.0.7, not 10.attacker.example.
bool ipv4_range_pattern(std::string_view host) {
    if (host.size() < 3 || host.substr(host.size() - 2) != ".*") return false;
    auto prefix = host.substr(0, host.size() - 2);
    size_t octets = 0;
    // The bound is <= so that a trailing dot is seen as an empty part: "10..*" leaves the prefix
    // "10.", whose second part is empty and refused.
    for (size_t pos = 0; pos <= prefix.size();) {
        auto dot = prefix.find('.', pos);
        auto part = prefix.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // The length and digit checks come before stoi, which would throw on an empty or
        // non-numeric part.
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(std::string(part)) > 255)
            return false;
        ++octets;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    // Four octets before the star would leave nothing for it to stand for, so "1.2.3.4.*" is
    // refused.
    return octets >= 1 && octets <= 3;
}

// The parser read the whole authority. It can stop inside a name that begins like an IPv4 address
// ("http://127.0.0.1.attacker.example/" read as the host 127.0.0.1 and the path ".attacker.example/"): the
// authority must be followed by the end, "/", "?" or "#", else the address matches nothing.
bool whole_host(const boost::urls::url_view& u, std::string_view text) {
    auto start = text.find("://");
    if (start == std::string_view::npos) return false;
    auto rest = text.substr(start + 3);
    std::string_view authority = u.encoded_authority();
    if (!rest.starts_with(authority)) return false;
    return rest.size() == authority.size() || std::string_view("/?#").find(rest[authority.size()]) != std::string_view::npos;
}

}  // namespace

core::Result<UrlPattern> UrlPattern::compile(std::string_view text) {
    UrlPattern p;
    p.text_ = std::string(text);
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return core::fail(fmt::format("invalid origin pattern: {}", text));
    p.scheme_ = lower(text.substr(0, sep));
    auto rest = text.substr(sep + 3);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    auto path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    auto colon = authority.rfind(':');
    std::string_view host = authority;
    if (colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        auto port = authority.substr(colon + 1);
        if (port.empty() || (port != "*" && !std::all_of(port.begin(), port.end(), [](char c) {
                                 return c >= '0' && c <= '9';
                             })))
            return core::fail(fmt::format("invalid origin pattern: {}", text));
        // port_ stays unset when the pattern names no port, which matches() treats differently
        // from "*".
        p.port_ = std::string(port);
    }
    if (host.empty() || host.find_first_of("@?#") != std::string_view::npos)
        return core::fail(fmt::format("invalid origin pattern: {}", text));
    p.host_ = lower(host);
    if (p.host_.find('*') != std::string::npos) {
        if (!ipv4_range_pattern(p.host_)) return core::fail(fmt::format("invalid origin pattern: {}", text));
        p.ipv4_prefix_ = p.host_.substr(0, p.host_.size() - 1);  // "192.168."
    }
    p.path_ = (path.empty() || path == "/" || path == "/*") ? "*" : std::string(path);
    return p;
}

bool UrlPattern::matches(std::string_view url) const {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    if (lower(parsed->scheme()) != scheme_) return false;
    if (!parsed->has_authority() || !whole_host(*parsed, url)) return false;
    if (ipv4_prefix_) {
        // The prefix is compared only with a host parsed as IPv4; a name that merely starts with
        // the same digits is refused before the text comparison.
        if (parsed->host_type() != boost::urls::host_type::ipv4) return false;
        if (!std::string(parsed->host_address()).starts_with(*ipv4_prefix_)) return false;
    } else if (lower(parsed->encoded_host()) != host_) {
        return false;
    }
    std::string port = parsed->has_port() ? std::string(parsed->port()) : "";
    if (port_) {
        if (*port_ != "*" && port != *port_) return false;
    } else if (!port.empty() && port != default_port(scheme_)) {
        return false;
    }
    if (path_ != "*") {
        std::string_view path = parsed->encoded_path();
        // An address with no path asks for the root, so it is compared as "/".
        if (path.empty()) path = "/";
        if (!glob(path_, path)) return false;
    }
    return true;
}

PageOrigin page_origin(std::string_view url) {
    PageOrigin o;
    o.url = std::string(url);
    auto parsed = boost::urls::parse_uri(url);
    // An address that does not parse is not local, but its text is kept in url for the later
    // checks to refuse.
    o.local = parsed && lower(parsed->scheme()) == kAssetScheme;
    return o;
}

bool same_origin(std::string_view a, std::string_view b) {
    auto key = [](std::string_view url) -> std::optional<std::string> {
        auto parsed = boost::urls::parse_uri(url);
        if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() || !whole_host(*parsed, url))
            return std::nullopt;
        const std::string scheme = lower(parsed->scheme());
        std::string port = parsed->has_port() ? std::string(parsed->port()) : "";
        if (port.empty()) port = std::string(default_port(scheme));
        return fmt::format("{}://{}:{}", scheme, lower(parsed->encoded_host()), port);
    };
    auto x = key(a);
    // x is tested first because two empty optionals compare equal: without it, two unreadable
    // addresses would count as the same origin.
    return x && x == key(b);
}

// Picks the plain http addresses whose host is loopback, private or link-local, in their given
// order and without exact repeats. Hosts are judged by their text alone; no name is looked up.
std::vector<std::string> plain_local_addresses(const std::vector<std::string>& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses) {
        auto parsed = boost::urls::parse_uri(a);
        if (!parsed || lower(parsed->scheme()) != "http" || !parsed->has_authority()) continue;
        bool local = false;
        if (parsed->host_type() == boost::urls::host_type::ipv4) {
            const auto b = parsed->host_ipv4_address().to_bytes();
            // The mask keeps the upper four bits of the second octet, so 172.16 to 172.31 count:
            // 20 & 0xf0 is 16, while 32 & 0xf0 is 32.
            local = b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
                    (b[0] == 169 && b[1] == 254);
        } else if (parsed->host_type() == boost::urls::host_type::ipv6) {
            const auto v6 = parsed->host_ipv6_address();
            const auto b = v6.to_bytes();
            // Besides loopback this takes fc00::/7, where the mask drops the lowest bit of the
            // first byte (0xfd becomes 0xfc), and fe80::/10, where the top two bits of the second
            // byte must be 10.
            local = v6.is_loopback() || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
        } else {
            const std::string host = lower(parsed->encoded_host());
            local = host == "localhost" || host.ends_with(".localhost");
        }
        if (local && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
}

core::Result<PermissionTable> PermissionTable::build(std::vector<std::string> windows, std::vector<std::string> origins,
                                                     std::vector<std::string> operations) {
    PermissionTable t;
    for (auto& w : windows) {
        // Window labels are compared for equality, so a wildcard would never work as one; it fails
        // the build instead of being kept as a dead entry.
        if (w.empty() || w.find_first_of("*?[") != std::string::npos) return core::fail(fmt::format("invalid window pattern: {}", w));
    }
    t.windows_ = std::move(windows);
    for (auto& o : origins) {
        VTRY(auto p, UrlPattern::compile(o));
        t.origins_.push_back(std::move(p));
    }
    t.operations_ = std::move(operations);
    // refuse_operation uses binary_search, which needs this order. Any later change to operations_
    // has to keep it sorted.
    std::sort(t.operations_.begin(), t.operations_.end());
    return t;
}

core::Result<PermissionTable> PermissionTable::standard() {
    // No configured origins are set here, so own_origin accepts just local pages until
    // with_configured_origins is applied to the result.
    return build({"main", "supervisor", "terminal"}, allowed_origin_patterns(), granted_operations());
}

bool PermissionTable::origin_allowed(const PageOrigin& origin) const {
    if (origin.local) return true;
    return std::any_of(origins_.begin(), origins_.end(), [&](const UrlPattern& p) { return p.matches(origin.url); });
}

// Narrower than origin_allowed: the wildcard patterns play no part, and a page on another port of
// a configured host is not the program's own.
bool PermissionTable::own_origin(const PageOrigin& origin) const {
    if (origin.local) return true;
    const auto o = origin_text(origin.url);
    return o && std::find(configured_.begin(), configured_.end(), *o) != configured_.end();
}

PermissionTable PermissionTable::with_configured_origins(const std::vector<std::string>& addresses) const {
    PermissionTable t = *this;
    // The new addresses replace the earlier ones instead of adding to them. Those without an http
    // or https origin are skipped without an error, and those that share an origin are kept once.
    t.configured_.clear();
    for (const auto& a : addresses) {
        if (auto o = origin_text(a); o && std::find(t.configured_.begin(), t.configured_.end(), *o) == t.configured_.end())
            t.configured_.push_back(*o);
    }
    return t;
}

bool PermissionTable::commands_allowed(std::string_view window, const PageOrigin& origin) const {
    return std::find(windows_.begin(), windows_.end(), window) != windows_.end() && own_origin(origin);
}

std::optional<std::string> PermissionTable::refuse_operation(std::string_view op, std::string_view window,
                                                             const PageOrigin& origin) const {
    // Operation, window and origin must all pass; the refusal text is the same whichever failed.
    bool granted = std::binary_search(operations_.begin(), operations_.end(), op) &&
                   std::find(windows_.begin(), windows_.end(), window) != windows_.end() && origin_allowed(origin);
    if (granted) return std::nullopt;
    return fmt::format("Command {} not allowed by ACL", op);
}

std::optional<std::string> origin_text(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() || !whole_host(*parsed, url)) return std::nullopt;
    const std::string scheme = lower(parsed->scheme());
    if (scheme != "https" && scheme != "http") return std::nullopt;
    std::string port = parsed->has_port() ? std::string(parsed->port()) : std::string(default_port(scheme));
    if (port.empty()) port = std::string(default_port(scheme));
    return fmt::format("{}://{}:{}", scheme, lower(parsed->encoded_host()), port);
}

// Gathers the server and frontend addresses and the pages of the two window specs, leaving out
// those that are empty or not http(s). Whole addresses are returned; reducing them to origins and
// removing repeats is left to with_configured_origins.
std::vector<std::string> configured_page_addresses(const shell::AppConfig& config) {
    std::vector<std::string> out;
    for (const auto* a : {&config.server_url, &config.frontend_url}) {
        if (origin_text(*a)) out.push_back(*a);
    }
    for (const auto& spec : {terminal_window_spec(), supervisor_window_spec()}) {
        if (origin_text(spec.page)) out.push_back(spec.page);
    }
    return out;
}

std::vector<std::string> allowed_origin_patterns() {
    std::string service = "app.velmora.dev";
    // The host comes from the default server address, not from the user's settings; the literal
    // above stays if that address does not parse.
    if (auto u = boost::urls::parse_uri(shell::kDefaultServerUrl)) service = std::string(u->encoded_host());
    std::vector<std::string> out{"https://" + service, "https://" + service + "/*"};
    for (const char* base : {"http://localhost:*", "http://127.0.0.1:*", "http://192.168.*:*", "http://10.*:*",
                             "http://172.*:*"}) {
        out.emplace_back(base);
        out.push_back(std::string(base) + "/*");
    }
    return out;
}

const std::vector<std::string>& granted_operations() {
    // Built once, on the first call, and shared by reference afterwards. The entries have the form
    // "module:name", as in "event:listen", and must equal the requested operation exactly. Their
    // order here is free, since build sorts its own copy.
    static const std::vector<std::string> ops = [] {
        std::vector<std::string> out;
        auto add = [&](std::string_view module, std::initializer_list<std::string_view> names) {
            for (auto n : names) out.push_back(fmt::format("{}:{}", module, n));
        };
        add("app", {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener",
                    "remove_listener"});
        add("deep-link", {"get_current"});
        add("dialog", {"open"});
        add("event", {"emit", "emit_to", "listen", "unlisten"});
        add("image", {"new", "from_bytes", "from_path", "rgba", "size"});
        add("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                     "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                     "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                     "set_checked", "set_enabled", "set_icon", "set_text", "text"});
        add("notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                             "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                             "register_action_types", "register_listener", "remove_active", "request_permission",
                             "show"});
        add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                     "resolve_directory"});
        add("resources", {"close"});
        add("shell", {"open"});
        add("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                     "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
        add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
        add("window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                       "inner_position", "inner_size", "is_always_on_top", "is_closable", "is_decorated",
                       "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                       "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                       "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme", "title",
                       "internal_toggle_maximize", "close", "hide", "show", "set_focus"});
        return out;
    }();
    return ops;
}

}  // namespace velmora::app
