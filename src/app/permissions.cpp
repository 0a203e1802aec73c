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
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string_view default_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "http" || scheme == "ws") return "80";
    return "";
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
        p.port_ = std::string(port);
    }
    if (host.empty() || host.find_first_of("@?#") != std::string_view::npos)
        return core::fail(fmt::format("invalid origin pattern: {}", text));
    p.host_ = lower(host);
    p.path_ = (path.empty() || path == "/" || path == "/*") ? "*" : std::string(path);
    return p;
}

bool UrlPattern::matches(std::string_view url) const {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    if (lower(parsed->scheme()) != scheme_) return false;
    if (!parsed->has_authority()) return false;
    if (!glob(host_, lower(parsed->encoded_host()))) return false;
    std::string port = parsed->has_port() ? std::string(parsed->port()) : "";
    if (port_) {
        if (*port_ != "*" && port != *port_) return false;
    } else if (!port.empty() && port != default_port(scheme_)) {
        return false;
    }
    if (path_ != "*") {
        std::string_view path = parsed->encoded_path();
        if (path.empty()) path = "/";
        if (!glob(path_, path)) return false;
    }
    return true;
}

PageOrigin page_origin(std::string_view url) {
    PageOrigin o;
    o.url = std::string(url);
    auto parsed = boost::urls::parse_uri(url);
    o.local = parsed && lower(parsed->scheme()) == kAssetScheme;
    return o;
}

core::Result<PermissionTable> PermissionTable::build(std::vector<std::string> windows, std::vector<std::string> origins,
                                                     std::vector<std::string> operations) {
    PermissionTable t;
    for (auto& w : windows) {
        if (w.empty() || w.find_first_of("*?[") != std::string::npos) return core::fail(fmt::format("invalid window pattern: {}", w));
    }
    t.windows_ = std::move(windows);
    for (auto& o : origins) {
        VTRY(auto p, UrlPattern::compile(o));
        t.origins_.push_back(std::move(p));
    }
    t.operations_ = std::move(operations);
    std::sort(t.operations_.begin(), t.operations_.end());
    return t;
}

core::Result<PermissionTable> PermissionTable::standard() {
    return build({"main", "supervisor", "terminal"}, allowed_origin_patterns(), granted_operations());
}

bool PermissionTable::origin_allowed(const PageOrigin& origin) const {
    if (origin.local) return true;
    return std::any_of(origins_.begin(), origins_.end(), [&](const UrlPattern& p) { return p.matches(origin.url); });
}

bool PermissionTable::commands_allowed(std::string_view window, const PageOrigin& origin) const {
    return std::find(windows_.begin(), windows_.end(), window) != windows_.end() && origin_allowed(origin);
}

std::optional<std::string> PermissionTable::refuse_operation(std::string_view op, std::string_view window,
                                                             const PageOrigin& origin) const {
    bool granted = std::binary_search(operations_.begin(), operations_.end(), op) && commands_allowed(window, origin);
    if (granted) return std::nullopt;
    return fmt::format("Command {} not allowed by ACL", op);
}

std::vector<std::string> allowed_origin_patterns() {
    std::string service = "app.velmora.dev";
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
