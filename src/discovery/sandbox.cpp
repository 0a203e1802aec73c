#include "discovery/sandbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace velmora::discovery::sandbox {

namespace {

std::string literal(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The user's secrets and control sockets that exist, links resolved (a link then leads into the hidden
// mount): those under the home folder, our configuration folder, the session's runtime folder and what the
// environment names (the agent socket, the X cookie).
std::vector<std::filesystem::path> secret_paths(const std::filesystem::path& config_dir) {
    std::vector<std::filesystem::path> candidates;
    if (auto home = core::home_from_env())
        for (const auto& entry : hidden_entries()) candidates.push_back(*home / entry);
    if (!config_dir.empty()) candidates.push_back(config_dir);
    // The private /tmp hides the display's sockets already, unless the workspace brings them back.
    candidates.push_back(fmt::format("/run/user/{}", ::getuid()));
    candidates.push_back("/tmp/.X11-unix");
    for (const char* name : {"XDG_RUNTIME_DIR", "SSH_AUTH_SOCK", "XAUTHORITY"})
        if (const char* v = std::getenv(name); v && *v == '/') candidates.emplace_back(v);
    // Never what holds the home folder, whatever a variable says.
    std::error_code ec;
    std::optional<std::filesystem::path> home;
    if (auto h = core::home_from_env())
        if (auto real = std::filesystem::canonical(*h, ec); !ec) home = real;
    std::vector<std::filesystem::path> out;
    for (const auto& c : candidates) {
        const auto real = std::filesystem::canonical(c, ec);
        if (ec || (home && core::path_within(*home, real))) continue;
        if (std::find(out.begin(), out.end(), real) == out.end()) out.push_back(real);
    }
    return out;
}

// An empty folder over a folder, the empty device over anything else (a file, a socket).
void hide(std::vector<std::string>& a, const std::filesystem::path& p) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec))
        a.insert(a.end(), {"--tmpfs", p.string()});
    else
        a.insert(a.end(), {"--ro-bind", "/dev/null", p.string()});
}

// The real path of `p` when it lies inside `root` (real already), else nothing: a state entry linked
// elsewhere is not made writable.
std::optional<std::filesystem::path> real_inside(const std::filesystem::path& p, const std::filesystem::path& root) {
    std::error_code ec;
    auto real = std::filesystem::canonical(p, ec);
    if (ec || !core::path_within(real, root)) return std::nullopt;
    return real;
}

// A missing configuration entry of a tool whose folder stays writable, made before the sandbox starts so
// that it can be bound read-only: a folder, or a file with the placeholder (never through a link).
bool make_placeholder(const std::filesystem::path& p, const ToolEntry& e) {
    std::error_code ec;
    if (e.folder) return std::filesystem::create_directory(p, ec) || std::filesystem::is_directory(p, ec);
    if (!e.placeholder) return false;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string_view text = *e.placeholder;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// What of the tools' folders the sandbox may write, as bwrap arguments after the rest of the file system is
// read-only. A folder kept read-only gets its state entries bound writable (missing state folders are made
// first); a folder that stays writable gets its configuration entries bound read-only over it (missing ones
// made first, where an empty one is harmless). A bind on a file or folder is pinned: inside, it can be neither
// renamed nor removed, so nothing can be put in its place.
void tool_binds(std::vector<std::string>& a, const std::filesystem::path& home, const std::filesystem::path& workspace) {
    for (const auto& tool : tool_homes()) {
        std::error_code ec;
        const auto root = std::filesystem::canonical(home / tool.root, ec);
        if (ec) continue;
        const bool folder = std::filesystem::is_directory(root, ec);
        // A tool folder inside the workspace would be writable through it: read-only again first.
        if (!tool.writable && core::path_within(root, workspace)) a.insert(a.end(), {"--ro-bind", root.string(), root.string()});
        if (tool.writable) a.insert(a.end(), {"--bind", root.string(), root.string()});
        if (!folder) continue;
        for (const auto& e : tool.entries) {
            const auto p = root / e.name;
            if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec)) &&
                (tool.writable ? !make_placeholder(p, e) : !(e.folder && std::filesystem::create_directory(p, ec))))
                continue;
            if (tool.writable) {
                // A link can be replaced in a writable folder, as no mount pins it: its target at least is read-only.
                const auto real = std::filesystem::canonical(p, ec);
                if (ec) continue;
                if (real != p)
                    spdlog::warn("sandbox: {} is a link; the agent can replace the link, though not its target",
                                 p.string());
                a.insert(a.end(), {"--ro-bind", real.string(), real.string()});
            } else if (const auto real = real_inside(p, root)) {
                a.insert(a.end(), {"--bind", real->string(), real->string()});
            }
        }
    }
}

// The sandbox's own copy of each of the user's caches that exists, as (copy, cache) pairs: writable, kept between
// sessions under our configuration folder, and read by nothing outside the sandbox. The copies are made before
// the configuration folder is looked for among the secrets, so that a new one is hidden too. A cache that holds
// the workspace keeps its place (read-only around the workspace), as does every cache when there is no
// configuration folder to keep the copies in.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> private_cache_copies(
    const std::filesystem::path& workspace, const std::filesystem::path& config_dir) {
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> out;
    const auto home = core::home_from_env();
    if (!home || config_dir.empty()) return out;
    for (const auto& name : private_caches()) {
        std::error_code ec;
        const auto real = std::filesystem::canonical(*home / name, ec);
        if (ec || !std::filesystem::is_directory(real, ec) || core::path_within(workspace, real)) continue;
        const auto own = config_dir / "sandbox" / name;
        if (auto made = core::create_dirs(own, 0700); !made) {
            spdlog::warn("sandbox: no copy of {} for the sandbox ({}); it stays read-only", real.string(),
                         made.error().full());
            continue;
        }
        const auto own_real = std::filesystem::canonical(own, ec);
        if (!ec) out.emplace_back(own_real, real);
    }
    return out;
}

std::vector<std::string> bwrap_args(const std::filesystem::path& workspace, const std::filesystem::path& config_dir) {
    // Everything read-only, a private /tmp, its own process ids (it sees and signals nothing outside), no
    // controlling terminal to push input into, and it ends with us; no variable that leads to the user's
    // agent, bus or display. The user's secrets lie behind empty mounts. Then what the tool may write: the
    // workspace and its own state under the home folder, never its configuration, which programs outside
    // the sandbox load later. The workspace comes after the secrets so that one under /tmp, the home folder
    // or our own folder is still the real folder; the tools' folders come after the workspace so that a
    // workspace holding them does not make their configuration writable, and a secret inside the workspace or
    // a tool folder is hidden again last. The user's caches are the sandbox's own copies (see private_caches).
    std::vector<std::string> a{"--ro-bind", "/",       "/",          "--dev",        "/dev",
                               "--proc",    "/proc",   "--tmpfs",    "/tmp",         "--unshare-pid",
                               "--new-session", "--die-with-parent"};
    for (const auto& name : hidden_environment()) a.insert(a.end(), {"--unsetenv", name});
    std::error_code ec;
    auto real_ws = std::filesystem::canonical(workspace, ec);
    if (ec) real_ws = workspace.lexically_normal();
    const auto caches = private_cache_copies(real_ws, config_dir);
    const auto secrets = secret_paths(config_dir);
    for (const auto& s : secrets) hide(a, s);
    const auto w = workspace.string();
    a.insert(a.end(), {"--bind", w, w});
    std::vector<std::filesystem::path> writable{real_ws};
    if (auto home = core::home_from_env()) {
        tool_binds(a, *home, real_ws);
        for (const auto& tool : tool_homes())
            if (tool.writable)
                if (auto r = std::filesystem::canonical(*home / tool.root, ec); !ec) writable.push_back(r);
    }
    for (const auto& [copy, cache] : caches) a.insert(a.end(), {"--bind", copy.string(), cache.string()});
    for (const auto& s : secrets)
        if (std::any_of(writable.begin(), writable.end(), [&](const auto& w) { return core::path_within(s, w); })) hide(a, s);
    a.push_back("--");
    return a;
}

}  // namespace

const std::vector<std::string>& hidden_entries() {
    // ~/.velmora holds the cloud token and the agent-hooks folder with the hook secret; the rest are keys,
    // tokens and sign-ins of other programs.
    static const std::vector<std::string> entries{
        ".ssh",        ".gnupg",          ".velmora",     ".aws",        ".config/gh", ".git-credentials",
        ".netrc",      ".docker",         ".kube",        ".config/gcloud", ".Xauthority"};
    return entries;
}

const std::vector<std::string>& hidden_environment() {
    static const std::vector<std::string> names{"SSH_AUTH_SOCK", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                                                "WAYLAND_DISPLAY", "XAUTHORITY"};
    return names;
}

const std::vector<ToolHome>& tool_homes() {
    // Claude Code keeps its state in folders of its own beside its settings; Codex, Gemini CLI and Copilot
    // keep databases and lock files at the top of their folders, so those stay writable with their
    // configuration files read-only. opencode's configuration folder holds configuration alone.
    static const std::vector<ToolHome> homes{
        {".claude",
         false,
         {{"projects", true}, {"sessions", true}, {"todos", true}, {"statsig", true}, {"debug", true},
          {"file-history", true}, {"plans", true}, {"paste-cache", true}, {"tasks", true},
          {"telemetry", true}, {"history.jsonl", false}, {".credentials.json", false}}},
        {".claude.json", false, {}},
        {".codex",
         true,
         {{"config.toml", false, ""}, {"AGENTS.md"}, {"AGENTS.override.md"}, {"rules", true},
          {"prompts", true}, {"hooks.json"}}},
        {".gemini",
         true,
         {{"settings.json", false, "{}"}, {"GEMINI.md"}, {"extensions", true}, {"commands", true},
          {"policies", true}}},
        // Copilot's config.json is its own record of the machine; the user's settings are in settings.json.
        {".copilot",
         true,
         {{"settings.json", false, "{}"}, {"mcp-config.json", false, R"({"mcpServers":{}})"},
          {"installed-plugins", true}, {"agents", true}}},
        {".config/opencode", false, {}},
        {".local/share/opencode", true, {}},
        // Tools whose folders' layout we have not followed: writable as they are.
        {".cursor", true, {}},
        {".kimi", true, {}},
        {".kiro", true, {}},
        {".openclaw", true, {}},
        {".hermes", true, {}}};
    return homes;
}

const std::vector<std::string>& private_caches() {
    static const std::vector<std::string> names{".cache", ".npm"};
    return names;
}

std::string build_macos_profile(const std::filesystem::path& workspace) {
    std::string home = "/";
    if (const char* h = std::getenv("HOME"); h && core::is_valid_utf8(h)) home = h;
    std::string out;
    out += "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n";
    for (const auto& p : {workspace.string(), std::string("/tmp"), std::string("/private/tmp"), home + "/Library/Caches"})
        out += "    (subpath " + literal(p) + ")\n";
    out += ")\n";
    return out;
}

void rewrite_with_wrapper(core::Command& command, std::string wrapper, const std::vector<std::string>& wrapper_args) {
    core::Command next(std::move(wrapper));
    next.args(wrapper_args);
    next.arg(command.program());
    next.args(command.arguments());
    if (command.cwd()) next.cwd(*command.cwd());
    if (!command.inherits_env()) next.env_clear();
    for (const auto& [name, value] : command.env_changes()) {
        if (value)
            next.env(name, *value);
        else
            next.env_remove(name);
    }
    command = std::move(next);
}

void apply_windows_noop() { spdlog::warn("sandbox: windows requested noop — child runs without OS sandbox"); }

core::Result<std::string> wrap(core::Command& command, std::string_view profile, const std::filesystem::path& workspace,
                               std::string_view session_id, const std::filesystem::path& config_dir) {
    if (!workspace.is_absolute())
        return core::failf("sandbox: workspace path must be absolute, got {}", workspace.string());
    std::string resolved(profile);
    if (resolved.empty() || resolved == "auto") resolved = "windows-noop";
    if (resolved == "none") return resolved;
    if (resolved == "windows-noop") {
        apply_windows_noop();
        return resolved;
    }
    if (resolved == "macos") {
        const auto folder = config_dir / "sandbox";
        if (auto made = core::create_dirs(folder); !made)
            return std::unexpected(std::move(made.error()).context(fmt::format("sandbox: creating {}", folder.string())));
        const auto file = folder / (std::string(session_id) + ".sb");
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << build_macos_profile(workspace);
        out.close();
        if (!out)
            return std::unexpected(core::Error("could not write the file").context(fmt::format("sandbox: writing {}", file.string())));
        rewrite_with_wrapper(command, "sandbox-exec", {"-f", file.string()});
        return resolved;
    }
    if (resolved == "linux-bwrap") {
        if (!core::find_executable("bwrap"))
            return core::fail("sandbox_unavailable: bwrap binary not found on PATH (profile=linux-bwrap)");
        rewrite_with_wrapper(command, "bwrap", bwrap_args(workspace, config_dir));
        return resolved;
    }
    return core::failf("sandbox: unknown profile {}", core::debug_quoted(profile));
}

}  // namespace velmora::discovery::sandbox
