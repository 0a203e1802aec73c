#pragma once
// Runs an agent's command under an operating-system sandbox program, chosen by a profile name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/process.hpp"

namespace velmora::sandbox {

// One entry of a tool's folder, a file or a folder. A name that starts with "*" stands for every entry that
// ends with the rest ("*.sqlite"). `made`: a missing one is made before the sandbox starts, a folder empty, a
// file with this text. `database`: an SQLite file, whose "-wal" and "-shm" files belong with it (made empty
// when missing, so that a run outside and one inside share them). `per_project`: the folder stays read-only,
// only the current project's own folder under it is writable (made when missing).
struct ToolEntry {
    std::string name;
    bool folder = false;
    std::optional<std::string> made = std::nullopt;
    bool database = false;
    bool per_project = false;
};

// A folder (or file) under the home folder where an agent tool keeps its state and configuration. In the
// "linux-bwrap" profile every tool's folder is read-only. The folder of the tool the session runs (`tool`,
// a runtime kind) is a folder in memory inside, where its `state` entries are the real ones, writable; every
// other entry the real folder holds is there read-only (links as links), and what else the tool makes there
// is gone at the session's end. Its `config` entries that are missing are empty and read-only inside (or made
// first, where `made` says with what), so that the agent cannot make them. `sign_ins` (under the home
// folder) are hidden unless the tool runs.
struct ToolHome {
    std::string tool;
    std::string root;
    std::vector<ToolEntry> state;
    std::vector<ToolEntry> config;
    std::vector<std::string> sign_ins;
    // Folders the tool writes its own files into beside the user's (Codex's "skills"): in memory inside as the
    // tool's folder is, the user's entries read-only.
    std::vector<std::string> layered = {};
};
const std::vector<ToolHome>& tool_homes();

// Caches under the home folder that the user's own programs run code from later (npm runs the packages kept in
// "~/.npm/_npx"; under "~/.cache" lie opencode's packages, pre-commit's environments and the like). The
// "linux-bwrap" profile gives the sandbox a writable copy of its own of each, kept between sessions under the
// configuration folder ("sandbox/.cache", "sandbox/.npm"), so what an agent leaves there runs nowhere outside.
const std::vector<std::string>& private_caches();

// What under the home folder holds the user's keys, tokens and sign-ins (ours among them), with the sign-ins of
// every agent tool but `tool`; the "linux-bwrap" profile puts an empty mount over each that exists, over the
// configuration folder it is given, the session's runtime folder (the bus, the display, the agents' sockets)
// and the sockets and files that the variables of `hidden_environment` name.
std::vector<std::string> hidden_entries(std::string_view tool);

// The variables that lead to the user's key agent, session bus and display; the profile unsets them.
const std::vector<std::string>& hidden_environment();

// The entries of a workspace that programs run code from later (git, the agent tools, editors, direnv), as
// paths relative to the workspace. The "linux-bwrap" profile binds each that exists read-only, with the folders
// on the way to it pinned; besides them the workspace's ".git" entry, and the configuration, hooks, info and
// per-worktree configuration of the repository it names and of its submodules, and its linked worktrees'
// "commondir", "gitdir" and per-worktree configuration, with the ".git" files of their work trees in the
// workspace, while objects, refs and the index stay writable.
const std::vector<std::string>& run_later_entries();

// What the profile could not keep the agent from making in a workspace: each entry of `run_later_entries` that
// is missing (a mount over it would leave a file in the user's folder) or a link (which can be replaced), with
// what it is now ("" missing, "-> target" a link). Taken once the command is wrapped; `agent_made` answers
// those of them the agent made or changed since.
struct Unguarded {
    std::filesystem::path path;
    std::string was;
};
std::vector<Unguarded> unguarded_entries(const std::filesystem::path& workspace);
std::vector<std::filesystem::path> agent_made(const std::vector<Unguarded>& before);

// Applies the profile to `command` in place and answers the name of the profile applied. On an error
// the command is as it was. `tool`: the runtime kind of the tool the command runs (empty: none, as for our
// own git and test runs), whose folder alone gets its state writable (see `tool_homes`). The command's
// program, when the sandbox would hide it (under /tmp, a cache), is made visible read-only with the folder it
// is installed in; one under a hidden folder fails the wrap.
core::Result<std::string> wrap(core::Command& command, std::string_view profile, const std::filesystem::path& workspace,
                               std::string_view session_id, const std::filesystem::path& config_dir,
                               std::string_view tool = {});
std::string build_macos_profile(const std::filesystem::path& workspace);
// A new command that runs `wrapper` with `wrapper_args`, then the old program and arguments; the
// working folder and the environment changes carry over, the stream settings do not.
void rewrite_with_wrapper(core::Command& command, std::string wrapper, const std::vector<std::string>& wrapper_args);
void apply_windows_noop();

}  // namespace velmora::sandbox
