#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace velmora::sandbox {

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
std::vector<std::filesystem::path> secret_paths(const std::filesystem::path& config_dir, std::string_view tool) {
    std::vector<std::filesystem::path> candidates;
    if (auto home = core::home_from_env())
        for (const auto& entry : hidden_entries(tool)) candidates.push_back(*home / entry);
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

namespace fs = std::filesystem;

// What stands at `p` itself: "" nothing, "-> target" a link, "present" anything else.
std::string entry_state(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return "";
    if (fs::is_symlink(st)) return "-> " + fs::read_symlink(p, ec).string();
    return "present";
}

// Makes a missing file with `text`, never through a link.
bool make_file(const fs::path& p, std::string_view text) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A missing entry made as the table says, before the sandbox starts: a folder, or a file with its text.
void make_entry(const fs::path& p, const ToolEntry& e) {
    std::error_code ec;
    if (!entry_state(p).empty() || !e.made) return;
    if (e.folder)
        fs::create_directory(p, ec);
    else
        make_file(p, *e.made);
}

bool matches(const ToolEntry& e, std::string_view name) {
    if (e.name.starts_with('*')) return std::string_view(name).ends_with(std::string_view(e.name).substr(1));
    return e.name == name;
}

// Claude Code's folder of a project under "projects": the project's path with every character but a letter or
// a digit made "-".
std::string project_folder_name(const fs::path& workspace) {
    std::string out = workspace.string();
    for (char& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return out;
}

// The folder of the tool that runs: a folder in memory holding the real state entries writable and every other
// real entry read-only, links recreated as links (a bind would follow one into a hidden folder). Missing state
// folders and the companions of its databases are made on the disk first, missing configuration entries are
// empty and read-only inside.
void running_tool_binds(std::vector<std::string>& a, const ToolHome& tool, const fs::path& root,
                        const fs::path& workspace) {
    std::error_code ec;
    for (const auto& e : tool.state) {
        if (e.name.starts_with('*')) continue;
        make_entry(root / e.name, e);
        if (e.per_project && fs::is_directory(root / e.name, ec) && !fs::is_symlink(root / e.name, ec))
            fs::create_directory(root / e.name / project_folder_name(workspace), ec);
    }
    for (const auto& e : tool.config) make_entry(root / e.name, e);
    const auto listed = [](const fs::path& dir) {
        std::vector<fs::directory_entry> out;
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            out.push_back(*it);
        return out;
    };
    const auto state_of = [&tool](const fs::path& p) {
        const auto name = p.filename().string();
        return std::find_if(tool.state.begin(), tool.state.end(), [&](const auto& e) { return matches(e, name); });
    };
    for (const auto& entry : listed(root))
        if (const auto it = state_of(entry.path()); it != tool.state.end() && it->database && !entry.is_symlink(ec))
            for (const char* suffix : {"-wal", "-shm"}) make_file(entry.path().string() + suffix, "");
    // A folder in memory with the real entries of `dir` read-only, links as links.
    const auto in_memory = [&a, &listed](const fs::path& dir) {
        auto inside = listed(dir);
        a.insert(a.end(), {"--tmpfs", dir.string()});
        return inside;
    };
    for (const auto& entry : in_memory(root)) {
        const auto& p = entry.path();
        if (entry.is_symlink(ec)) {
            a.insert(a.end(), {"--symlink", fs::read_symlink(p, ec).string(), p.string()});
            continue;
        }
        const auto it = state_of(p);
        const bool layered = std::find(tool.layered.begin(), tool.layered.end(), p.filename().string()) != tool.layered.end();
        if (layered && entry.is_directory(ec)) {
            for (const auto& inner : in_memory(p)) {
                if (inner.is_symlink(ec))
                    a.insert(a.end(), {"--symlink", fs::read_symlink(inner.path(), ec).string(), inner.path().string()});
                else
                    a.insert(a.end(), {"--ro-bind", inner.path().string(), inner.path().string()});
            }
        } else if (it == tool.state.end()) {
            a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
        } else if (it->per_project) {
            a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
            const auto own = p / project_folder_name(workspace);
            if (fs::is_directory(fs::symlink_status(own, ec))) a.insert(a.end(), {"--bind", own.string(), own.string()});
        } else {
            a.insert(a.end(), {"--bind", p.string(), p.string()});
        }
    }
    for (const auto& e : tool.config) {
        const auto p = root / e.name;
        if (!entry_state(p).empty()) continue;
        if (e.folder)
            a.insert(a.end(), {"--tmpfs", p.string(), "--remount-ro", p.string()});
        else
            a.insert(a.end(), {"--ro-bind", "/dev/null", p.string()});
    }
}

// The tools' folders, after the rest of the file system is read-only: the running tool's as above; any other
// stays read-only, also where the workspace holds it. A bind on a file or folder is pinned: inside, it can be
// neither renamed nor removed, so nothing can be put in its place. Answers the running tool's folder.
std::optional<fs::path> tool_binds(std::vector<std::string>& a, const fs::path& home, const fs::path& workspace,
                                   std::string_view running) {
    std::optional<fs::path> own;
    for (const auto& tool : tool_homes()) {
        std::error_code ec;
        const bool runs = !running.empty() && tool.tool == running && !tool.state.empty();
        if (runs && entry_state(home / tool.root).empty()) (void)core::create_dirs(home / tool.root, 0700);
        const auto root = fs::canonical(home / tool.root, ec);
        if (ec) continue;
        if (runs && fs::is_directory(root, ec)) {
            running_tool_binds(a, tool, root, workspace);
            own = root;
        } else if (core::path_within(root, workspace)) {
            a.insert(a.end(), {"--ro-bind", root.string(), root.string()});
        }
    }
    return own;
}

// A git folder: one git takes as a repository, with its HEAD.
bool is_git_dir(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(dir / "HEAD", ec));
}

// The path a file of git's holds (a gitdir: file's, "commondir", a linked worktree's "gitdir"), resolved against
// `base` when relative, with its links resolved; empty when it names nothing that exists.
fs::path read_path(const fs::path& file, const fs::path& base, std::string_view prefix = {}) {
    auto text = core::read_file_bounded(file, 4096);
    if (!text || !text->starts_with(prefix)) return {};
    const fs::path named = core::trim_ascii(std::string_view(*text).substr(prefix.size()));
    if (named.empty()) return {};
    std::error_code ec;
    auto real = fs::canonical(named.is_absolute() ? named : base / named, ec);
    return ec ? fs::path() : real;
}

// The git folder a "gitdir:" file names.
std::optional<fs::path> gitfile_target(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
    auto dir = read_path(file, file.parent_path(), "gitdir: ");
    if (dir.empty()) return std::nullopt;
    return dir;
}

// A submodule's work tree: the core.worktree its git folder's configuration names, as git writes it there (a
// path relative to that folder); empty when there is none.
fs::path submodule_work_tree(const fs::path& git_dir) {
    auto text = core::read_file_bounded(git_dir / "config", 1 << 20);
    if (!text) return {};
    bool core_section = false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto line = core::trim_ascii(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with('[')) {
            core_section = core::ascii_lower(line) == "[core]";
            continue;
        }
        const auto eq = line.find('=');
        if (!core_section || eq == std::string_view::npos || core::ascii_lower(core::trim_ascii(line.substr(0, eq))) != "worktree")
            continue;
        fs::path named = core::trim_ascii(line.substr(eq + 1));
        std::error_code ec;
        auto real = fs::weakly_canonical(named.is_absolute() ? named : git_dir / named, ec);
        return ec ? fs::path() : real;
    }
    return {};
}

// What a repository's folder holds of other git folders, parents first, links not followed: its submodules'
// under "modules" (a name may hold "/", and a submodule has submodules and worktrees of its own), its linked
// worktrees' under "worktrees", and the folders on the way to them.
enum class Nested { way, submodule, worktree };
std::vector<std::pair<fs::path, Nested>> nested_git_dirs(const fs::path& git_dir) {
    std::vector<std::pair<fs::path, Nested>> out;
    std::vector<std::pair<fs::path, Nested>> pending;
    const auto holds = [&pending](const fs::path& dir) {
        pending.emplace_back(dir / "modules", Nested::submodule);
        pending.emplace_back(dir / "worktrees", Nested::worktree);
    };
    holds(git_dir);
    while (!pending.empty()) {
        const auto [dir, inside] = pending.back();
        pending.pop_back();
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
        out.emplace_back(dir, Nested::way);
        std::vector<fs::path> inner;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) inner.push_back(it->path());
        std::sort(inner.begin(), inner.end());
        for (const auto& p : inner) {
            if (inside == Nested::worktree || is_git_dir(p)) {
                out.emplace_back(p, inside);
                holds(p);
            } else {
                pending.emplace_back(p, inside);
            }
        }
    }
    return out;
}

// The workspace's ".git" and the entries that run code later, read-only, each folder on the way to one pinned
// (a bind on itself, which cannot be renamed away); the repository's objects, refs and index stay writable.
// What is missing or a link is left as it is: a mount over a missing path would leave a file in the user's
// folder (see unguarded_entries).
void workspace_guards(std::vector<std::string>& a, const fs::path& ws) {
    std::vector<fs::path> pinned;
    const auto pin = [&](const fs::path& d) {
        if (std::find(pinned.begin(), pinned.end(), d) != pinned.end()) return;
        pinned.push_back(d);
        a.insert(a.end(), {"--bind", d.string(), d.string()});
    };
    const auto read_only = [&](const fs::path& p) { a.insert(a.end(), {"--ro-bind", p.string(), p.string()}); };
    // An entry of the workspace, by its path there, with the folders on the way.
    const auto guard_entry = [&](const fs::path& rel) {
        fs::path at = ws;
        bool guarded = true;
        for (auto part = rel.begin(); part != rel.end() && guarded; ++part) {
            at /= *part;
            if (entry_state(at) != "present") {
                guarded = false;
            } else if (std::next(part) != rel.end()) {
                std::error_code ec;
                if (!fs::is_directory(at, ec)) guarded = false;
                else pin(at);
            }
        }
        if (guarded) read_only(at);
    };
    for (const auto& entry : run_later_entries()) guard_entry(entry);

    const auto dot_git = ws / ".git";
    std::error_code ec;
    const auto st = fs::symlink_status(dot_git, ec);
    if (ec || !fs::exists(st) || fs::is_symlink(st)) return;
    fs::path git_dir = dot_git;
    if (fs::is_directory(st)) {
        pin(dot_git);
    } else {
        // A worktree's or submodule's "gitdir:" file: itself read-only, so it names no other repository.
        read_only(dot_git);
        auto named = gitfile_target(dot_git);
        if (!named) return;
        git_dir = *named;
    }
    fs::path common = read_path(git_dir / "commondir", git_dir);
    if (common.empty()) common = git_dir;
    // Only what lies in the workspace can be written at all; missing folders and the per-worktree file are made
    // (inside the repository's own folder, where they change nothing).
    const auto guard = [&](const fs::path& p, bool folder) {
        if (!core::path_within(p, ws)) return;
        if (entry_state(p).empty()) {
            if (folder) fs::create_directory(p, ec);
            else if (p.filename() == "config.worktree") make_file(p, "");
        }
        if (entry_state(p) == "present") read_only(p);
    };
    guard(common / "config", false);
    guard(common / "hooks", true);
    guard(common / "info", true);
    guard(git_dir / "config.worktree", false);
    // The repository's other git folders in the workspace, pinned with the folders on the way: a
    // submodule's configuration, hooks and info run when git works in the submodule, and a linked worktree's
    // "commondir", "gitdir" and per-worktree file say which repository and configuration git takes there.
    for (const auto& [dir, kind] : nested_git_dirs(common)) {
        if (!core::path_within(dir, ws)) continue;
        pin(dir);
        if (kind == Nested::way) continue;
        if (kind == Nested::worktree) {
            guard(dir / "commondir", false);
            guard(dir / "gitdir", false);
        } else {
            guard(dir / "config", false);
            guard(dir / "hooks", true);
            guard(dir / "info", true);
        }
        guard(dir / "config.worktree", false);
        // The ".git" file of its work tree, where that lies in the workspace and names this folder: rewritten, it
        // would lead git there to a repository the agent made.
        const auto file = kind == Nested::worktree ? read_path(dir / "gitdir", dir) : submodule_work_tree(dir) / ".git";
        if (!file.empty() && core::path_within(file, ws) && file != dot_git && gitfile_target(file) == dir)
            guard_entry(file.lexically_relative(ws));
    }
}

// Where the sandbox would hide the program the command runs (a private /tmp, the caches' copies), the folder it
// is installed in is made visible read-only: the outermost "node_modules" on its path (its package and the
// packages it loads), else its own folder, for the path as found and for its real one. One that a secret's
// mount hides fails the wrap, as does a program not found.
core::Result<std::vector<fs::path>> program_folders(const core::Command& command, const std::vector<fs::path>& secrets,
                                                    const std::vector<fs::path>& caches, const fs::path& ws) {
    // The PATH bwrap looks the program up in: the command's own.
    std::optional<std::string> path_var;
    if (const auto it = command.env_changes().find("PATH"); it != command.env_changes().end())
        path_var = it->second;
    else if (const char* v = std::getenv("PATH"); v && command.inherits_env())
        path_var = v;
    const auto found = core::find_executable(command.program(), path_var);
    if (!found || !found->is_absolute())
        return core::failf("sandbox: the program {} was not found", core::debug_quoted(command.program()));
    std::error_code ec;
    const auto real = fs::canonical(*found, ec);
    if (ec) return core::failf("sandbox: the program {} was not found", found->string());
    const auto install_folder = [](const fs::path& p) {
        std::optional<fs::path> top;
        for (fs::path at = p.parent_path(); at.has_relative_path(); at = at.parent_path())
            if (at.filename() == "node_modules") top = at;
        return top.value_or(p.parent_path());
    };
    std::vector<fs::path> out;
    for (const auto& p : {found->lexically_normal(), real}) {
        const auto folder = install_folder(p);
        if (core::path_within(folder, ws) || std::find(out.begin(), out.end(), folder) != out.end()) continue;
        for (const auto& s : secrets)
            if (core::path_within(p, s))
                return core::failf("sandbox: the program {} lies in {}, which the sandbox hides; install the tool "
                                   "elsewhere or run the session without the sandbox",
                                   p.string(), s.string());
        const bool hidden = core::path_within(folder, "/tmp") ||
                            std::any_of(caches.begin(), caches.end(), [&](const auto& c) { return core::path_within(folder, c); });
        if (hidden) out.push_back(folder);
    }
    return out;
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

core::Result<std::vector<std::string>> bwrap_args(const core::Command& command, const fs::path& workspace,
                                                 const fs::path& config_dir, std::string_view tool) {
    // Everything read-only, a private /tmp, its own process ids (it sees and signals nothing outside), no
    // controlling terminal to push input into, and it ends with us; no variable that leads to the user's
    // agent, bus or display. The user's secrets lie behind empty mounts. Then what the tool may write: the
    // workspace, without its repository's settings and the files that run code later, and the running tool's
    // state under the home folder, never its configuration, which programs outside the sandbox load later. The
    // workspace comes after the secrets so that one under /tmp, the home folder or our own folder is still the
    // real folder; the tools' folders come after the workspace so that a workspace holding them does not make
    // them writable, and a secret inside the workspace, the tool's folder or its program's folder is hidden
    // again last. The user's caches are the sandbox's own copies (see private_caches).
    std::vector<std::string> a{"--ro-bind", "/",       "/",          "--dev",        "/dev",
                               "--proc",    "/proc",   "--tmpfs",    "/tmp",         "--unshare-pid",
                               "--new-session", "--die-with-parent"};
    for (const auto& name : hidden_environment()) a.insert(a.end(), {"--unsetenv", name});
    std::error_code ec;
    auto real_ws = fs::canonical(workspace, ec);
    if (ec) real_ws = workspace.lexically_normal();
    const auto caches = private_cache_copies(real_ws, config_dir);
    const auto secrets = secret_paths(config_dir, tool);
    std::vector<fs::path> cache_paths;
    for (const auto& [copy, cache] : caches) cache_paths.push_back(cache);
    VTRY(auto programs, program_folders(command, secrets, cache_paths, real_ws));
    for (const auto& s : secrets) hide(a, s);
    const auto w = workspace.string();
    a.insert(a.end(), {"--bind", w, w});
    workspace_guards(a, real_ws);
    std::vector<fs::path> exposed{real_ws};
    if (auto home = core::home_from_env()) {
        auto real_home = fs::canonical(*home, ec);
        if (ec) real_home = *home;
        if (auto own = tool_binds(a, real_home, real_ws, tool)) exposed.push_back(*own);
    }
    for (const auto& [copy, cache] : caches) a.insert(a.end(), {"--bind", copy.string(), cache.string()});
    for (const auto& p : programs) {
        a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
        exposed.push_back(p);
    }
    for (const auto& s : secrets)
        if (std::any_of(exposed.begin(), exposed.end(), [&](const auto& e) { return core::path_within(s, e); })) hide(a, s);
    a.push_back("--");
    return a;
}

}  // namespace

std::vector<std::string> hidden_entries(std::string_view tool) {
    // ~/.velmora holds the cloud token and the agent-hooks folder with the hook secret; the rest are keys,
    // tokens and sign-ins of other programs: git's second credential store, the package registries' tokens,
    // the browsers' profiles (their cookies and saved passwords), the keyrings, and the other agent tools'
    // sign-ins.
    std::vector<std::string> entries{".ssh",
                                     ".gnupg",
                                     ".velmora",
                                     ".aws",
                                     ".config/gh",
                                     ".git-credentials",
                                     ".config/git/credentials",
                                     ".netrc",
                                     ".docker",
                                     ".kube",
                                     ".config/gcloud",
                                     ".Xauthority",
                                     ".npmrc",
                                     ".pypirc",
                                     ".cargo/credentials",
                                     ".cargo/credentials.toml",
                                     ".mozilla",
                                     ".config/google-chrome",
                                     ".config/chromium",
                                     ".config/BraveSoftware",
                                     ".config/microsoft-edge",
                                     ".config/vivaldi",
                                     ".config/opera",
                                     ".local/share/keyrings",
                                     ".local/share/kwalletd",
                                     ".password-store"};
    for (const auto& home : tool_homes())
        if (home.tool.empty() || home.tool != tool)
            entries.insert(entries.end(), home.sign_ins.begin(), home.sign_ins.end());
    return entries;
}

const std::vector<std::string>& hidden_environment() {
    static const std::vector<std::string> names{"SSH_AUTH_SOCK", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                                                "WAYLAND_DISPLAY", "XAUTHORITY"};
    return names;
}

const std::vector<ToolHome>& tool_homes() {
    // The state entries are what the pinned tools write to run (Claude Code, Codex, Gemini CLI and Copilot, each
    // run from a fresh home folder); the configuration entries are those they read that load code or settings.
    // opencode's data folder is its state as a whole; the folders of Cursor's agent, Kimi, Kiro, OpenClaw and
    // Hermes, whose layout we have not followed, have none: what they write there is gone at the session's end.
    static const std::vector<ToolHome> homes{
        {"claude",
         ".claude",
         {{"projects", true, "", false, true}, {"sessions", true, ""}, {"todos", true, ""}, {"statsig", true, ""},
          {"debug", true, ""}, {"file-history", true, ""}, {"plans", true, ""}, {"paste-cache", true, ""},
          {"tasks", true, ""}, {"telemetry", true, ""}, {"shell-snapshots", true, ""}, {"history.jsonl", false, ""},
          {".credentials.json"}},
         {{"settings.json"}, {"settings.local.json"}, {"CLAUDE.md"}, {"agents", true}, {"commands", true},
          {"hooks", true}, {"skills", true}, {"output-styles", true}},
         {".claude/.credentials.json"}},
        // Claude Code's file beside its folder holds MCP servers and each project's allowed tools (and a key
        // signed in with).
        {"claude", ".claude.json", {}, {}, {".claude.json"}},
        {"codex",
         ".codex",
         {{"sessions", true, ""}, {"archived_sessions", true, ""}, {"log", true, ""}, {"shell_snapshots", true, ""},
          {"tmp", true, ""}, {".tmp", true, ""}, {"history.jsonl", false, ""}, {"*.sqlite", false, std::nullopt, true},
          {"*.sqlite-wal"}, {"*.sqlite-shm"}, {"installation_id"}, {"auth.json"}, {"version.json"},
          {"models_cache.json"}},
         // Codex loads ".env" (PATH included) when it starts.
         {{"config.toml", false, ""}, {".env"}, {"AGENTS.md"}, {"AGENTS.override.md"}, {"rules", true},
          {"prompts", true}, {"hooks.json"}},
         {".codex/auth.json"},
         // Codex installs its own skills into "skills/.system" at every start.
         {"skills"}},
        {"gemini",
         ".gemini",
         {{"tmp", true, ""}, {"history", true, ""}, {"projects.json"}, {"installation_id"}, {"user_id"},
          {"oauth_creds.json"}, {"google_accounts.json"}, {"mcp-oauth-tokens.json"}},
         {{"settings.json", false, "{}"}, {".env"}, {"GEMINI.md"}, {"extensions", true}, {"commands", true},
          {"policies", true}},
         {".gemini/oauth_creds.json", ".gemini/mcp-oauth-tokens.json"}},
        // Copilot's config.json is its own record of the machine, its sign-in among it; the user's settings are
        // in settings.json.
        {"copilot",
         ".copilot",
         {{"session-state", true, ""}, {"logs", true, ""}, {"config.json"}, {"command-history-state.json"}},
         {{"settings.json", false, "{}"}, {"mcp-config.json", false, R"({"mcpServers":{}})"},
          {"installed-plugins", true}, {"agents", true}},
         {".copilot/config.json"}},
        {"opencode", ".config/opencode", {}, {}, {}},
        {"opencode", ".local/share/opencode", {{"*"}}, {}, {".local/share/opencode/auth.json"}},
        {"cursor", ".cursor", {}, {}, {}},
        {"kimi", ".kimi", {}, {}, {}},
        {"", ".kiro", {}, {}, {}},
        {"openclaw", ".openclaw", {}, {}, {}},
        {"hermes", ".hermes", {}, {}, {}}};
    return homes;
}

const std::vector<std::string>& run_later_entries() {
    static const std::vector<std::string> entries{
        ".gitmodules",   ".mcp.json",        ".claude/settings.json", ".claude/settings.local.json", ".claude/hooks",
        ".claude/commands", ".claude/agents", ".vscode",               ".idea",                       ".envrc"};
    return entries;
}

std::vector<Unguarded> unguarded_entries(const std::filesystem::path& workspace) {
    std::error_code ec;
    const auto ws = fs::canonical(workspace, ec);
    if (ec) return {};
    std::vector<Unguarded> out;
    const auto add = [&](const fs::path& p, std::string was) {
        if (std::none_of(out.begin(), out.end(), [&](const auto& u) { return u.path == p; }))
            out.push_back({p, std::move(was)});
    };
    for (const auto& entry : run_later_entries()) {
        fs::path at = ws;
        for (const auto& part : fs::path(entry)) {
            at /= part;
            auto was = entry_state(at);
            if (was != "present") {
                // Under a missing folder each entry is watched by itself.
                add(was.empty() ? ws / entry : at, std::move(was));
                break;
            }
        }
    }
    if (auto was = entry_state(ws / ".git"); was.starts_with("->")) add(ws / ".git", std::move(was));
    return out;
}

std::vector<std::filesystem::path> agent_made(const std::vector<Unguarded>& before) {
    std::vector<fs::path> out;
    for (const auto& u : before) {
        const auto now = entry_state(u.path);
        if (!now.empty() && now != u.was) out.push_back(u.path);
    }
    return out;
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
                               std::string_view session_id, const std::filesystem::path& config_dir,
                               std::string_view tool) {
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
        VTRY(auto args, bwrap_args(command, workspace, config_dir, tool));
        rewrite_with_wrapper(command, "bwrap", args);
        return resolved;
    }
    return core::failf("sandbox: unknown profile {}", core::debug_quoted(profile));
}

}  // namespace velmora::sandbox
