#pragma once
// What the code knows about each agent tool, one row per tool: how a session starts it, how a cloud task
// calls it, where it reads its project instructions and skills, what the runtime must treat differently for
// it, and the factory of its adapter. The runtime, the skills installer, the MCP files and the task runner
// ask the row instead of comparing tool names.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapter.hpp"
#include "tmux/tmux_task.hpp"

namespace velmora::adapters {

// How a cloud task calls the tool: its arguments (the agent's own with the tool's additions) and the prompt
// the session writes to standard input (empty when the prompt went into the arguments).
struct TaskLaunch {
    std::vector<std::string> args;
    std::string prompt;
};

using TaskLaunchRule = TaskLaunch (*)(const tmux::AgentToolSettings& agent, std::string_view prompt);

// The file a tool reads its project instructions from, and the folder (relative to a workspace) it reads
// skills from, when it has one.
struct SkillLayout {
    std::string_view instructions_file = "AGENTS.md";
    std::optional<std::string_view> skills_dir;
};

struct ToolProfile {
    std::string_view kind;
    std::string_view display_name;
    std::vector<std::string_view> capabilities;
    // The session writes the prompt to standard input; false when the command carries it.
    bool feeds_prompt_via_stdin = true;
    // Whether a memory block may go in front of the prompt: not where the prompt is run as a script, since
    // text learned from earlier output must never become commands.
    bool takes_memory_block = true;
    SkillLayout skills;
    // The pane checks without output after which a tmux-run session counts as stalled.
    int pane_stall_checks = 300;
    // The tool's own MCP file inside a work folder, which it reads besides ".mcp.json".
    std::optional<std::string_view> mcp_discovery_file;
    // The tool reads the project's ".mcp.json" itself, so it needs no file of its own.
    bool reads_project_mcp_json = false;
    // Null: the agent's arguments as they are, the prompt to standard input.
    TaskLaunchRule task_launch = nullptr;
    // Null for a tool that cloud tasks can name but that has no session adapter.
    AdapterPtr (*make_adapter)() = nullptr;
};

// Every known tool: first the built-in adapters in registration order (shell, claude, codex, gemini,
// openclaw, copilot, cursor, opencode, hermes, kimi), then the tools only cloud tasks call.
const std::vector<ToolProfile>& tool_profiles();

// One adapter per row that has one, in registration order.
std::vector<AdapterPtr> make_builtin_adapters();

// The row of a tool by its exact kind, or null (a custom runtime, an unknown name).
const ToolProfile* find_profile(std::string_view kind);

// The answers for any kind, with the defaults of a tool that has no row.
SkillLayout skill_layout(std::string_view kind);
TaskLaunch task_launch(std::string_view kind, const tmux::AgentToolSettings& agent, std::string_view prompt);
bool takes_memory_block(std::string_view kind);
int pane_stall_checks(std::string_view kind);

}  // namespace velmora::adapters
