#include "discovery/sandbox.hpp"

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

// The folders of the user's secrets that exist, links resolved (a link then leads into the empty mount).
std::vector<std::filesystem::path> secret_folders(const std::filesystem::path& config_dir) {
    std::vector<std::filesystem::path> candidates;
    if (auto home = core::home_from_env())
        for (const auto& entry : hidden_entries()) candidates.push_back(*home / entry);
    if (!config_dir.empty()) candidates.push_back(config_dir);
    std::vector<std::filesystem::path> out;
    for (const auto& c : candidates) {
        std::error_code ec;
        const auto real = std::filesystem::canonical(c, ec);
        if (ec || !std::filesystem::is_directory(real, ec)) continue;
        if (std::find(out.begin(), out.end(), real) == out.end()) out.push_back(real);
    }
    return out;
}

std::vector<std::string> bwrap_args(const std::filesystem::path& workspace, const std::filesystem::path& config_dir) {
    // Everything read-only, a private /tmp, its own process ids (it sees and signals nothing outside), no
    // controlling terminal to push input into, and it ends with us. The user's secrets lie behind empty
    // folders. Then what the tool may write: its own state folders under the home folder (those that exist)
    // and the workspace. The workspace comes after the rest so that one under /tmp, the home folder or our
    // own folder is still the real folder; a secret folder inside the workspace is hidden again after it.
    std::vector<std::string> a{"--ro-bind", "/",       "/",          "--dev",        "/dev",
                               "--proc",    "/proc",   "--tmpfs",    "/tmp",         "--unshare-pid",
                               "--new-session", "--die-with-parent"};
    const auto secrets = secret_folders(config_dir);
    for (const auto& s : secrets) a.insert(a.end(), {"--tmpfs", s.string()});
    if (auto home = core::home_from_env()) {
        for (const auto& entry : tool_state_entries()) {
            const auto p = (*home / entry).string();
            a.insert(a.end(), {"--bind-try", p, p});
        }
    }
    const auto w = workspace.string();
    a.insert(a.end(), {"--bind", w, w});
    std::error_code ec;
    auto real_ws = std::filesystem::canonical(workspace, ec);
    if (ec) real_ws = workspace.lexically_normal();
    for (const auto& s : secrets)
        if (core::path_within(s, real_ws)) a.insert(a.end(), {"--tmpfs", s.string()});
    a.push_back("--");
    return a;
}

}  // namespace

const std::vector<std::string>& hidden_entries() {
    // ~/.velmora holds the cloud token and the agent-hooks folder with the hook secret.
    static const std::vector<std::string> entries{".ssh", ".gnupg", ".velmora"};
    return entries;
}

const std::vector<std::string>& tool_state_entries() {
    static const std::vector<std::string> entries{
        ".claude", ".claude.json", ".codex",  ".gemini",        ".cursor",           ".copilot", ".kimi",
        ".kiro",   ".openclaw",    ".hermes", ".config/opencode", ".local/share/opencode", ".cache", ".npm"};
    return entries;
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
