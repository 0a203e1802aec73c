#pragma once
// What a task in a tmux pane needs besides tmux itself: the automatic answer to y/n prompts, the exit
// status the pane wrote, and a terminal window attached to the session.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace velmora::tmux {

// The tool rules of an agent's settings that the pane answer and the task command plans read.
struct AgentToolSettings {
    std::vector<std::string> custom_args;
    bool dangerously_skip_permissions = false;
    std::vector<std::string> allowed_tools;
    std::vector<std::string> disallowed_tools;
};

namespace tmux_task {

// "y" or "n" for the last prompt in the pane text, or nothing when no rule decides.
std::optional<std::string> decide_response(std::string_view pane_text, const AgentToolSettings& agent);
// The decimal status in the exit-code file, or nothing.
boost::asio::awaitable<std::optional<int32_t>> read_exit_code(std::filesystem::path path);
// A terminal window ($TERMINAL, else x-terminal-emulator) running `tmux attach -t` the session.
boost::asio::awaitable<core::Result<void>> open_terminal_attach(std::string session_name);

}  // namespace tmux_task
}  // namespace velmora::tmux
