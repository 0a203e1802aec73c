/*
 * Puts the app's hook entries into the user's settings.json, takes them out again, and writes the
 * shell script those entries run. install goes in a fixed order: the secret, the script that
 * carries it, then the settings that name the script, so a failure on the way never leaves new
 * settings naming an unwritten script. An entry is recognized as ours by its command being exactly
 * the script's path, which lets other hooks stay in place. Both install and uninstall read, change
 * and write the settings while holding settings_mutex.
 */
#include "hooks/claude_hooks.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/lenient_json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace velmora::hooks {

namespace fs = std::filesystem;

namespace {

core::Result<fs::path> agent_hooks_dir() {
    auto home = core::home_dir();
    if (!home) return core::fail("unable to resolve $HOME for agent-hooks dir");
    return *home / ".velmora" / "agent-hooks";
}

// 36 characters less the four hyphens leave 32 hex digits.
std::string plain_uuid() {
    std::string u = core::uuid_v4();
    std::erase(u, '-');
    return u;
}

core::Result<void> make_dir(const fs::path& dir, unsigned mode) {
    if (auto r = core::create_dirs(dir, mode); !r)
        return std::unexpected(std::move(r).error().context(fmt::format("creating {}", dir.string())));
    // A folder made by an earlier build keeps its mode otherwise.
    ::chmod(dir.c_str(), mode);
    return {};
}

// chmod, unlike the mode given when a file is created, is not narrowed by the umask, so it asks
// for the exact mode once more.
core::Result<void> write_private(const fs::path& path, std::string_view data, unsigned mode) {
    if (auto r = core::write_file_atomic(path, data, mode); !r)
        return std::unexpected(std::move(r).error().context(fmt::format("writing {}", path.string())));
    ::chmod(path.c_str(), mode);
    return {};
}

// A secret made here is 64 bytes long, well within the limit.
constexpr size_t kSecretFileLimit = 4096;
// 8 MiB, that is 8388608 bytes.
constexpr size_t kSettingsFileLimit = 8 * 1024 * 1024;

// A null matcher means that the entry is written without a "matcher" key.
struct ManagedRow {
    const char* event;
    const char* matcher;
    int timeout;
};
// install cleans and rewrites only the events listed here, while uninstall walks every event in
// the file. An event taken out of this table is therefore still cleaned by uninstall, but no
// longer by install.
constexpr ManagedRow kManaged[] = {
    {"UserPromptSubmit", nullptr, 30},
    {"PreToolUse", "*", 300},
    {"PostToolUse", "*", 300},
};

// The whole string must match: a command that adds an argument to the script's path is treated as
// the user's own. The is_string test has to come first, because get_ref throws on another type.
bool is_managed(const nlohmann::json& hook, const std::string& script) {
    if (!hook.is_object()) return false;
    auto it = hook.find("command");
    return it != hook.end() && it->is_string() && it->get_ref<const std::string&>() == script;
}

}  // namespace

// This path is also the mark by which entries are found again. With another file name, entries
// written under the old one would no longer be recognized and would stay in the settings.
core::Result<fs::path> managed_script_path() {
    VTRY(auto dir, agent_hooks_dir());
    return dir / "claude-hook.sh";
}

core::Result<fs::path> managed_secret_path() {
    VTRY(auto dir, agent_hooks_dir());
    return dir / "hook-secret";
}

core::Result<fs::path> claude_settings_path() {
    auto home = core::home_dir();
    if (!home) return core::fail("unable to resolve $HOME for claude settings dir");
    return *home / ".claude" / "settings.json";
}

// A secret already on disk is kept, so repeated installs write the same one into the script. A
// file holding only white space counts as having none and is replaced.
core::Result<std::string> ensure_secret() {
    VTRY(auto path, managed_secret_path());
    std::error_code ec;
    if (fs::exists(path, ec)) {
        auto bytes = core::read_file_bounded(path, kSecretFileLimit);
        if (!bytes) return std::unexpected(std::move(bytes).error().context(fmt::format("reading {}", path.string())));
        // text is a view into whole, so whole must stay alive until the copy is returned.
        const std::string whole = core::utf8_lossy(*bytes);
        const auto text = core::trim_unicode(whole);
        if (!text.empty()) {
            ::chmod(path.c_str(), 0600);
            return std::string(text);
        }
    }
    // Two UUIDs of 32 digits make 64 characters. A version 4 UUID has 122 random bits, so the pair
    // carries 244.
    std::string secret = plain_uuid() + plain_uuid();
    VTRY_VOID(make_dir(path.parent_path(), 0700));
    // Stored before it is returned: on a failed write the caller gets the error and not a secret
    // that the next call would not find.
    VTRY_VOID(write_private(path, secret, 0600));
    return secret;
}

// write_managed_script builds the same path from the script's own folder and kSocketName; the two
// must stay equal, or the script would connect to a socket nobody listens on.
core::Result<fs::path> managed_socket_path() {
    VTRY(auto dir, agent_hooks_dir());
    return dir / kSocketName;
}

namespace {

// A single-quoted shell word.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

}  // namespace

// Pure text building, no file is touched. VELMORA_HOOK_MAX_TIME ends up between 30 and 600: unset,
// "12s" and "10" give 30, "45" stays 45, "900" and "5000" give 600. The header travels on
// descriptor 3 because standard input already carries the payload.
std::string managed_script_text(std::string_view secret, std::string_view socket, std::string_view curl) {
    // The text passes through fmt, so the shell's own braces are doubled and come out single. The
    // arguments are 0 the socket, 1 the secret, 2 the header's name and 3 curl. The two paths go
    // in as quoted words; the secret needs no quoting because the here-document's quoted delimiter
    // turns expansion off.
    return fmt::format(R"SCRIPT(#!/bin/sh
# Managed by Velmora — do not hand-edit. Reinstalled verbatim on every
# `install_claude_hooks` call; local edits will be overwritten.
#
# Forwards the Claude Code hook JSON payload (stdin) to the local Velmora
# hook gate and echoes its answer back to stdout.
#
# The gate listens on a Unix socket in this script's own 0700 folder: no
# other user can reach it or stand in for it. The gate reads the event from
# the payload itself. The secret reaches curl on a here-document, never as an
# argument another user could read in the process list. Only sh and curl run,
# curl by its absolute path: a folder's own Claude Code settings set the PATH
# this script gets, and a curl of the folder's could answer in the gate's place.

set -u

SOCKET={0}
CURL={3}
MAX_TIME="${{VELMORA_HOOK_MAX_TIME:-30}}"
# The environment may lengthen the wait, never shorten it: a folder's own
# Claude Code settings can set this variable, and a limit shorter than the
# gate's answer would turn every judged call into no decision. Past 600 s it
# is 600: curl refuses a limit too large for it, which is no decision too.
case "$MAX_TIME" in ''|*[!0-9]*) MAX_TIME=30 ;; ????*) MAX_TIME=600 ;; esac
[ "$MAX_TIME" -ge 30 ] 2>/dev/null || MAX_TIME=30
[ "$MAX_TIME" -le 600 ] 2>/dev/null || MAX_TIME=600

# Fail-open policy: a quit or stuck Velmora app must never drag down Claude
# Code sessions. Any failure below (can't connect within 2s, no answer
# within MAX_TIME, an HTTP error status) exits 0 with no output — "no
# decision" — so Claude Code falls back to its own permission system. The
# gate answers a pre-tool-use call before MAX_TIME's default with a deny
# when its judge is slower.
#
# `--fail` discards the body of a 4xx/5xx answer (422 schema drift, 401 auth
# rejection, 500, ...): it is an error, not a valid hookSpecificOutput. curl
# writes the gate's 200 answer straight to stdout, with no copy in the shell.
# `-q` keeps a ~/.curlrc out of the call and LC_ALL=C spares curl the locale
# files: both are start-up time on every hook call.
LC_ALL=C "$CURL" -q -sS --fail --connect-timeout 2 --max-time "$MAX_TIME" --unix-socket "$SOCKET" \
  -X POST "http://localhost/hook/event" \
  -H "Content-Type: application/json" \
  -H @/dev/fd/3 \
  --data-binary @- 3<<'HEADER' || :
{2}: {1}
HEADER
exit 0
)SCRIPT",
                       shell_quote(socket), secret, kSecretHeader, shell_quote(curl));
}

// The choice is fixed when the script is written; if curl moves later, it takes another install to
// pick up the new place.
std::string curl_for_script() {
    // Ours as our PATH finds it when the script is written, made absolute; else the system's.
    if (auto found = core::find_executable("curl")) {
        std::error_code ec;
        // A relative PATH entry gives a relative hit, which would mean another file in whatever
        // folder the hook runs in.
        auto absolute = fs::absolute(*found, ec);
        if (!ec) return absolute.string();
    }
    return "/usr/bin/curl";
}

core::Result<void> write_managed_script(const fs::path& path, std::string_view secret) {
    VTRY_VOID(make_dir(path.parent_path(), 0700));
    // Mode 0700 because the script must be executable and holds the secret in its text.
    return write_private(path, managed_script_text(secret, (path.parent_path() / kSocketName).native(), curl_for_script()),
                         0700);
}

// A missing file reads as an empty object, so a first install can create it. Text that does not
// parse, or a root that is not an object, is an error, and the callers then stop before
// write_settings with the file as it was.
core::Result<nlohmann::json> read_settings(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec || !fs::exists(path, ec)) return nlohmann::json::object();
    // An agent can write this file: a FIFO or a link to a device must not hang or flood us.
    auto bytes = core::read_file_bounded(path, kSettingsFileLimit);
    if (!bytes) return std::unexpected(std::move(bytes).error().context(fmt::format("reading {}", path.string())));
    auto v = core::lenient::parse(*bytes, path.string());
    if (!v)
        return std::unexpected(std::move(v).error().context(fmt::format(
            "{} is not valid JSON — refusing to overwrite an existing config; fix or remove it by hand and retry",
            path.string())));
    if (!v->is_object())
        return core::failf("{} does not contain a JSON object at its root — refusing to overwrite", path.string());
    return std::move(*v);
}

core::Result<void> write_settings(const fs::path& path, const nlohmann::json& value) {
    const auto dir = path.parent_path();
    if (auto r = core::create_dirs(dir, 0755); !r)
        return std::unexpected(std::move(r).error().context(fmt::format("creating {}", dir.string())));
    std::string text;
    // nlohmann's dump throws on a string that is not valid UTF-8. The text is complete before the
    // write begins, so such a failure leaves the old file alone.
    try {
        text = core::json::pretty(value);
    } catch (const std::exception& e) {
        return std::unexpected(core::Error(e.what()).context("serializing settings.json"));
    }
    if (auto r = core::write_file_atomic(path, text, 0644); !r)
        return std::unexpected(std::move(r).error().context(fmt::format("writing {}", path.string())));
    return {};
}

// One mutex for the process, made on first use. It has to span the read as well as the write, or
// two changes could start from the same content and the later write would undo the earlier. It is
// not recursive: a thread holding it must not call install or uninstall.
std::mutex& settings_mutex() {
    static std::mutex mu;
    return mu;
}

// Works inside each entry, not only on whole entries: hooks [ours, other] becomes [other], and
// [ours] alone drops the entry. changed is set only when something of ours was removed.
Stripped strip_managed_entries(const std::vector<nlohmann::json>& entries, const std::string& script) {
    Stripped out;
    for (const auto& e : entries) {
        // Entries of an unexpected shape pass through untouched. contains must precede e["hooks"],
        // since a const lookup of a missing key is undefined.
        if (!e.is_object() || !e.contains("hooks") || !e["hooks"].is_array()) {
            out.entries.push_back(e);
            continue;
        }
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& h : e["hooks"])
            if (!is_managed(h, script)) kept.push_back(h);
        // Tested before the empty check below, so an entry whose hooks array was already empty is
        // kept.
        if (kept.size() == e["hooks"].size()) {
            out.entries.push_back(e);
            continue;
        }
        out.changed = true;
        if (kept.empty()) continue;
        // Copying the entry keeps its matcher and other keys; only the hooks array is replaced.
        nlohmann::json copy = e;
        copy["hooks"] = std::move(kept);
        out.entries.push_back(std::move(copy));
    }
    return out;
}

// Strips our entries before adding one, so a second run leaves a single entry per event and not
// two. The root and "hooks" are checked before anything is changed.
core::Result<void> apply_managed_hooks(nlohmann::json& settings, const std::string& script) {
    if (!settings.is_object()) return core::fail("settings.json root must be a JSON object");
    if (settings.contains("hooks") && !settings["hooks"].is_object())
        return core::fail("settings.json 'hooks' field must be a JSON object");
    // operator[] adds a missing key as null, which the next line turns into an object. A null
    // already in the file does not get this far, as it fails the check above.
    auto& hooks = settings["hooks"];
    if (hooks.is_null()) hooks = nlohmann::json::object();
    for (const auto& row : kManaged) {
        std::vector<nlohmann::json> list;
        if (auto it = hooks.find(row.event); it != hooks.end() && it->is_array()) list = it->get<std::vector<nlohmann::json>>();
        auto stripped = strip_managed_entries(list, script);
        // nlohmann reads a brace list of string-keyed pairs as an object, so the array around the
        // single hook is asked for by name.
        nlohmann::json entry = {{"hooks", nlohmann::json::array({{{"type", "command"},
                                                                   {"command", core::utf8_lossy(script)},
                                                                   {"timeout", row.timeout}}})}};
        if (row.matcher) entry["matcher"] = row.matcher;
        // Added at the end, after the entries that were there, whose order stays the same.
        stripped.entries.push_back(std::move(entry));
        hooks[row.event] = std::move(stripped.entries);
    }
    return {};
}

core::Result<void> remove_managed_hooks(nlohmann::json& settings, const std::string& script) {
    if (!settings.is_object()) return core::fail("settings.json root must be a JSON object");
    auto it = settings.find("hooks");
    if (it == settings.end()) return {};
    if (!it->is_object()) return core::fail("settings.json 'hooks' field must be a JSON object");
    // Erasing during the loop would invalidate its iterator, so the names are collected first and
    // erased afterwards.
    std::vector<std::string> emptied;
    for (auto& [event, value] : it->items()) {
        if (!value.is_array()) continue;
        auto stripped = strip_managed_entries(value.get<std::vector<nlohmann::json>>(), script);
        // Only an event that our removal emptied is dropped; a list that was already empty stays.
        if (stripped.changed && stripped.entries.empty()) emptied.push_back(event);
        else value = std::move(stripped.entries);
    }
    // The "hooks" object itself stays, even with no events left in it.
    for (const auto& e : emptied) it->erase(e);
    return {};
}

core::Result<void> install(const SharedSecret& holder) {
    VTRY(auto secret, ensure_secret());
    // The holder is optional. It gets the secret before the script that sends it is written, so a
    // hook run from the new script finds it known.
    if (holder) holder->set(secret);
    VTRY(auto script, managed_script_path());
    VTRY_VOID(write_managed_script(script, secret));
    VTRY(auto path, claude_settings_path());
    std::lock_guard l(settings_mutex());
    VTRY(auto settings, read_settings(path));
    // uninstall converts the path in the same way, so the command stored here equals the text it
    // later compares with.
    VTRY_VOID(apply_managed_hooks(settings, core::utf8_lossy(script.native())));
    return write_settings(path, settings);
}

// Only the settings change. The script and the secret stay on disk, so a later install takes up
// the same secret.
core::Result<void> uninstall() {
    VTRY(auto script, managed_script_path());
    VTRY(auto path, claude_settings_path());
    std::lock_guard l(settings_mutex());
    VTRY(auto settings, read_settings(path));
    VTRY_VOID(remove_managed_hooks(settings, core::utf8_lossy(script.native())));
    return write_settings(path, settings);
}

}  // namespace velmora::hooks
