/*
 * Finds the account text for a tool's sign-in by reading the files the tool itself keeps.
 * detect_account picks the reader for a provider id and hands it a folder; the readers of JSON
 * files go through read_json and string_at, while Copilot's passes each hosts file to
 * github_hosts_user, a small line scanner. A missing file and one of an unexpected shape end the
 * same way, in nullopt, so a caller cannot tell them apart. Nothing is cached: environment and
 * files are read afresh on each call.
 */
#include "discovery/accounts.hpp"

#include <cstdlib>
#include <vector>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace velmora::discovery {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// The GitHub CLI files its default public host under this key.
constexpr std::string_view github_host = "github.com";

// The pointer leads into `v` and is good only while that value lives, so the readers copy the
// string before their parsed file goes out of scope.
const std::string* string_at(const Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    const Value* m = v.find(key);
    if (!m || !m->is_string()) return nullptr;
    return &m->as_string();
}

// Prefers the token's email, then its subject, and falls back to the file's auth_mode when the
// payload parses but has neither.
std::optional<std::string> codex_account(const fs::path& dir) {
    auto file = read_json(dir / "auth.json");
    if (!file || !file->is_object()) return std::nullopt;
    const Value* tokens = file->find("tokens");
    if (!tokens) return std::nullopt;
    const std::string* token = string_at(*tokens, "id_token");
    if (!token) return std::nullopt;
    std::vector<std::string_view> parts;
    std::string_view rest = *token;
    // Splits at each dot and keeps empty pieces: "a.b.c" gives three parts, "a." gives "a" and "".
    // The last piece is pushed before the break, as substr(0, npos) takes all that is left.
    for (;;) {
        size_t dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // A signed JWT is header, payload and signature; the check also makes parts[1] a valid index.
    if (parts.size() != 3) return std::nullopt;
    // The payload is base64url without padding.
    auto bytes = core::decode_base64(parts[1], core::Base64::url_unpadded);
    if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
    auto payload = core::json::parse(*bytes);
    if (!payload) return std::nullopt;
    if (auto* email = string_at(*payload, "email")) return *email;
    if (auto* sub = string_at(*payload, "sub")) return *sub;
    // The parentheses set a sign-in mode apart from an account name.
    if (auto* mode = string_at(*file, "auth_mode")) return "(" + *mode + ")";
    return std::nullopt;
}

std::optional<std::string> gemini_account(const fs::path& h) {
    auto file = read_json(h / ".gemini" / "google_accounts.json");
    if (!file) return std::nullopt;
    auto* active = string_at(*file, "active");
    if (active && !active->empty()) return *active;
    return std::nullopt;
}

std::optional<std::string> hermes_account(const fs::path& h) {
    auto file = read_json(h / ".hermes" / "auth.json");
    if (!file) return std::nullopt;
    auto* active = string_at(*file, "active_provider");
    if (active && !active->empty()) return *active;
    // With no active provider named, a sole entry is unambiguous and its key is the answer; with
    // two or more there is no telling which is in use.
    const Value* providers = file->is_object() ? file->find("providers") : nullptr;
    if (providers && providers->is_object() && providers->members().size() == 1) return providers->members()[0].key;
    return std::nullopt;
}

// Gives a device instead of a user: deviceId "0123456789ab" becomes "device:01234567".
std::optional<std::string> openclaw_account(const fs::path& h) {
    auto file = read_json(h / ".openclaw" / "identity" / "device.json");
    if (!file) return std::nullopt;
    auto* id = string_at(*file, "deviceId");
    if (!id) return std::nullopt;
    // Cut on a character boundary so that the text stays valid UTF-8.
    return "device:" + std::string(core::utf8_prefix(*id, 8));
}

// The GitHub CLI's folders on Linux, in the order it picks them: GH_CONFIG_DIR, $XDG_CONFIG_HOME/gh, then
// ~/.config/gh.
std::vector<fs::path> github_hosts_files(const fs::path& h) {
    std::vector<fs::path> files;
    // A variable set to the empty string counts as unset, here and for XDG_CONFIG_HOME.
    if (const char* d = std::getenv("GH_CONFIG_DIR"); d && *d) files.push_back(fs::path(d) / "hosts.yml");
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) files.push_back(fs::path(x) / "gh" / "hosts.yml");
    files.push_back(h / ".config" / "gh" / "hosts.yml");
    return files;
}

// The tools' account files lie in folders their agents write; a planted FIFO or device is not read.
constexpr size_t kAccountFileLimit = 16 * 1024 * 1024;

std::optional<std::string> copilot_account(const fs::path& h) {
    for (const auto& f : github_hosts_files(h)) {
        auto text = core::read_file_bounded(f, kAccountFileLimit);
        // A file that cannot be used does not end the search; the next folder may still name a
        // user.
        if (!text || !core::is_valid_utf8(*text)) continue;
        if (auto user = github_hosts_user(*text)) return user;
    }
    return std::nullopt;
}

std::string_view strip_all(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

// Double quotes go first, then single ones, paired or not: "'x'" in double quotes becomes x, while
// '"x"' in single quotes keeps its inner double quotes.
std::string_view unquote(std::string_view s) { return strip_all(strip_all(s, '"'), '\''); }

// Unlike std::isspace, this ignores the locale and is defined for negative char values, which
// UTF-8 bytes can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<Value> read_json(const fs::path& path) {
    auto text = core::read_file_bounded(path, kAccountFileLimit);
    if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
    auto v = core::json::parse(*text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

// Follows only the layout it needs, not YAML in full. For "github.com:" followed by an indented
// "user: octo", the first line sets `inside` and the second returns "octo". A nested "users:" key
// does not match "user:".
std::optional<std::string> github_hosts_user(std::string_view text) {
    bool inside = false;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may lack a newline. npos + 1 wraps to 0, so without this case the same
        // text would be scanned forever.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Taken from the raw line, since trimming removes the indent that tells a host key from
        // the keys below it.
        bool indented = !line.empty() && is_space(line.front());
        std::string_view t = core::trim_unicode(line);
        if (t.empty() || t.front() == '#') continue;
        if (!indented && t.back() == ':') {
            std::string_view host = t;
            while (!host.empty() && host.back() == ':') host.remove_suffix(1);
            // Another host's key turns `inside` off again, so its user is not returned.
            inside = unquote(core::trim_unicode(host)) == github_host;
            continue;
        }
        if (inside && t.starts_with("user:")) {
            std::string_view user = unquote(core::trim_unicode(t.substr(5)));
            // An empty user does not stop the scan.
            if (!user.empty()) return std::string(user);
        }
    }
    return std::nullopt;
}

std::optional<fs::path> codex_home(const std::optional<fs::path>& home) {
    if (const char* dir = std::getenv("CODEX_HOME"); dir && *dir) return fs::path(dir);
    if (!home) return std::nullopt;
    return *home / ".codex";
}

std::optional<std::string> detect_account(std::string_view provider) {
    auto h = core::home_from_env();
    try {
        // Comes before the check of `h`, because CODEX_HOME can name the folder even when HOME is
        // unset.
        if (provider == "codex") {
            auto dir = codex_home(h);
            return dir ? codex_account(*dir) : std::nullopt;
        }
        if (!h) return std::nullopt;
        if (provider == "gemini") return gemini_account(*h);
        if (provider == "hermes") return hermes_account(*h);
        if (provider == "copilot") return copilot_account(*h);
        if (provider == "openclaw") return openclaw_account(*h);
    } catch (const std::exception&) {
        // A path that the file system refuses is one more way of having no account.
    }
    return std::nullopt;
}

}  // namespace velmora::discovery
