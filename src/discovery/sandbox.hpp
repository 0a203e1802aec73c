#pragma once
// Runs an agent's command under an operating-system sandbox program, chosen by a profile name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/process.hpp"

namespace velmora::discovery::sandbox {

// One entry of a tool's folder: a folder or a file; `placeholder` is what a missing file starts as when it
// is made so that it can be bound read-only (none: a missing file is left missing).
struct ToolEntry {
    std::string name;
    bool folder = false;
    std::optional<std::string> placeholder;
};

// A folder (or file) under the home folder where an agent tool keeps its state and configuration. In the
// "linux-bwrap" profile a `writable` one stays writable with its `entries` (its configuration) read-only;
// any other is read-only with its `entries` (its state) writable.
struct ToolHome {
    std::string root;
    bool writable = false;
    std::vector<ToolEntry> entries;
};
const std::vector<ToolHome>& tool_homes();

// Caches under the home folder that the user's own programs run code from later (npm runs the packages kept in
// "~/.npm/_npx"; under "~/.cache" lie opencode's packages, pre-commit's environments and the like). The
// "linux-bwrap" profile gives the sandbox a writable copy of its own of each, kept between sessions under the
// configuration folder ("sandbox/.cache", "sandbox/.npm"), so what an agent leaves there runs nowhere outside.
const std::vector<std::string>& private_caches();

// What under the home folder holds the user's keys, tokens and sign-ins (ours among them); the "linux-bwrap"
// profile puts an empty mount over each that exists, over the configuration folder it is given, the
// session's runtime folder (the bus, the display, the agents' sockets) and the sockets and files that the
// variables of `hidden_environment` name.
const std::vector<std::string>& hidden_entries();

// The variables that lead to the user's key agent, session bus and display; the profile unsets them.
const std::vector<std::string>& hidden_environment();

// Applies the profile to `command` in place and answers the name of the profile applied. On an error
// the command is as it was. "linux-bwrap" first makes the missing state folders and configuration
// placeholders of the tools' folders that exist (see `tool_homes`).
core::Result<std::string> wrap(core::Command& command, std::string_view profile, const std::filesystem::path& workspace,
                               std::string_view session_id, const std::filesystem::path& config_dir);
std::string build_macos_profile(const std::filesystem::path& workspace);
// A new command that runs `wrapper` with `wrapper_args`, then the old program and arguments; the
// working folder and the environment changes carry over, the stream settings do not.
void rewrite_with_wrapper(core::Command& command, std::string wrapper, const std::vector<std::string>& wrapper_args);
void apply_windows_noop();

}  // namespace velmora::discovery::sandbox
