#pragma once
// How a cloud task calls its agent tool (arguments, prompt, input), and where each tool reads its
// project instructions and skills.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tmux/tmux_task.hpp"

namespace velmora::runtime::exec {

struct ExecPlan {
    std::vector<std::string> args;
    std::string prompt;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<bool> close_stdin_after_prompt;
};

struct ProviderSkillLayout {
    std::string instructions_file;
    std::optional<std::filesystem::path> skills_dir;
};

ExecPlan plan_for(std::string_view provider, const tmux::AgentToolSettings& agent, std::string_view prompt);
ProviderSkillLayout provider_skill_layout(std::string_view provider);
std::optional<std::filesystem::path> provider_skill_path(const std::filesystem::path& root, std::string_view provider);

// An environment name that an outside party (a cloud agent's settings, a server command) may not set for an
// agent process: our own "VELMORA_" variables, PATH and HOME, the dynamic loader's variables, the start-up hooks
// of shells and interpreters, git's commands and environment configuration, the agents' API base addresses,
// proxies and TLS trust overrides. Exact (or by prefix, for the families) and case-sensitive.
bool is_env_key_blocked(std::string_view key);

}  // namespace velmora::runtime::exec
