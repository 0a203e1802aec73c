#pragma once
// Runs an agent's command under an operating-system sandbox program, chosen by a profile name.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/process.hpp"

namespace velmora::discovery::sandbox {

// The folders under the home folder where the agent tools keep their own state (sessions, settings,
// caches); the "linux-bwrap" profile keeps those that exist writable.
const std::vector<std::string>& tool_state_entries();

// The folders under the home folder that hold the user's secrets (keys, our own token and hook secret); the
// "linux-bwrap" profile puts an empty folder over each that exists, and over the configuration folder it is
// given.
const std::vector<std::string>& hidden_entries();

// Applies the profile to `command` in place and answers the name of the profile applied. On an error
// the command is as it was.
core::Result<std::string> wrap(core::Command& command, std::string_view profile, const std::filesystem::path& workspace,
                               std::string_view session_id, const std::filesystem::path& config_dir);
std::string build_macos_profile(const std::filesystem::path& workspace);
// A new command that runs `wrapper` with `wrapper_args`, then the old program and arguments; the
// working folder and the environment changes carry over, the stream settings do not.
void rewrite_with_wrapper(core::Command& command, std::string wrapper, const std::vector<std::string>& wrapper_args);
void apply_windows_noop();

}  // namespace velmora::discovery::sandbox
