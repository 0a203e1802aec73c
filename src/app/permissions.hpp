#pragma once
// Which page may call what. The framework's own operations (window, event, notification, ...) follow a
// fixed table of grants per window label and page origin; the program's named commands, which read files and
// run programs, are accepted only from the program's own pages: the embedded ones and the origins of the
// addresses configured at start (exact scheme, host and port). The table's localhost and private ranges are
// anyone's on this machine or network, so they reach no command.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace velmora::shell {
struct AppConfig;
}

namespace velmora::app {

// An origin pattern such as "http://localhost:*" or "https://app.velmora.dev/*". A host is matched exactly,
// save a host of leading IPv4 octets and ".*" ("192.168.*"), which matches the IPv4 literals of that range and
// no name; a port "*" stands for any port (none included), no port for the scheme's default only, and a path
// that is absent, "/" or "/*" for any path.
class UrlPattern {
public:
    static core::Result<UrlPattern> compile(std::string_view text);
    bool matches(std::string_view url) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::string scheme_;
    std::string host_;
    std::optional<std::string> port_;  // none: the default port only
    std::optional<std::string> ipv4_prefix_;  // "192.168." for the host "192.168.*"
    std::string path_;                 // "*": any
};

struct PageOrigin {
    bool local = false;  // served from the embedded pages
    std::string url;     // the page's address
};

// The page's origin as its address tells it.
PageOrigin page_origin(std::string_view url);

// Both addresses have an authority and share scheme, host and port (the scheme's default written out).
bool same_origin(std::string_view a, std::string_view b);

// The http:// addresses among `addresses` whose host is this machine or a private network's (localhost, a
// loopback, private or link-local IP literal): whoever can serve that port there is taken for the program.
std::vector<std::string> plain_local_addresses(const std::vector<std::string>& addresses);

class PermissionTable {
public:
    // The windows and origins of every grant, and the framework operations granted ("window:hide", ...).
    static core::Result<PermissionTable> build(std::vector<std::string> windows, std::vector<std::string> origins,
                                               std::vector<std::string> operations);
    // The program's table: the three windows, the embedded pages and the thirteen origins, the operations
    // the pages may use.
    static core::Result<PermissionTable> standard();

    // A framework operation: empty when granted, else "Command {op} not allowed by ACL".
    std::optional<std::string> refuse_operation(std::string_view op, std::string_view window,
                                                const PageOrigin& origin) const;
    // The program's own commands: one of its own pages, in a window of the program.
    bool commands_allowed(std::string_view window, const PageOrigin& origin) const;
    // The embedded pages and the allowed origins: the grants of the framework operations.
    bool origin_allowed(const PageOrigin& origin) const;
    // One of the program's own pages: embedded, or at the origin of a configured address.
    bool own_origin(const PageOrigin& origin) const;

    // The same table, with the origins of these addresses (the settings' server and dashboard addresses as
    // they stood at start, a window's page set in the environment) opened to the program's own commands; the
    // framework operations keep their grants.
    PermissionTable with_configured_origins(const std::vector<std::string>& addresses) const;

private:
    std::vector<std::string> windows_;
    std::vector<UrlPattern> origins_;
    std::vector<std::string> operations_;
    std::vector<std::string> configured_;  // "scheme://host:port"
};

// "scheme://host:port" (the default port written out) of an http or https address, else nothing.
std::optional<std::string> origin_text(std::string_view url);

// The framework operations the pages are granted, module and operation joined by ":".
const std::vector<std::string>& granted_operations();
// The thirteen contexts' remote origin patterns (the embedded pages are the fourteenth, implicit).
std::vector<std::string> allowed_origin_patterns();
// The settings' server and dashboard addresses that are http or https, and the windows' pages the environment
// set to such an address.
std::vector<std::string> configured_page_addresses(const shell::AppConfig& config);

}  // namespace velmora::app
