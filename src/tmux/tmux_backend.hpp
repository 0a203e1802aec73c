#pragma once
// The small operations around the `tmux` program for sessions that run in a detached tmux session, so
// that a person can attach to the agent: names, quoting, the pane's launch, keys, liveness and the end.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/process.hpp"

namespace velmora::tmux {

inline constexpr std::string_view kTmuxSessionPrefix = "velmora-";
inline constexpr std::string_view kPaneLogName = "pane.log";
inline constexpr std::string_view kExitCodeName = "exit_code.txt";
// The script that sets the pane's environment and starts the tool; readable by the user alone and
// removed by the pane as soon as it runs, so no value is left on disk or shown on a command line.
inline constexpr std::string_view kPaneLaunchName = "pane_launch.sh";

namespace tmux_backend {

// Non-empty, only ASCII letters, digits, "-", "." and "_".
core::Result<void> validate_name_component(std::string_view component);
// One single-quoted POSIX shell word, whatever the text.
std::string shell_quote(std::string_view text);
// "env NAME='value' … 'program' 'arg' …": the names in byte order, the values and words quoted.
core::Result<std::string> command_to_shell_string(const core::Command& cmd,
                                                  const std::map<std::string, std::string>& env);

}  // namespace tmux_backend

// A launched pane session.
struct TmuxSpawn {
    std::string session_name;
    std::filesystem::path pane_log;
    std::filesystem::path exit_code_path;
};

// Stateless: every call runs tmux (found on PATH) once and waits for it.
class TmuxBackend {
public:
    // tmux -V ran and exited 0.
    static boost::asio::awaitable<bool> is_available();
    static core::Result<std::string> session_name_for(std::string_view component);
    // Ends the tmux session; only an invalid name is reported.
    static boost::asio::awaitable<core::Result<void>> stop(std::string session_name);
    // Types the text literally, then presses Enter.
    static boost::asio::awaitable<core::Result<void>> send_keys(std::string session_name, std::string text);
    // True while the session exists, false once it is gone, nullopt when tmux cannot be run.
    static boost::asio::awaitable<std::optional<bool>> has_session(std::string session_name);
    // Creates the pane session running `cmd` with `env` in `workspace` under /bin/sh, its output piped
    // into "pane.log" from the first byte on and its exit status written to "exit_code.txt", both in
    // `session_dir`.
    static boost::asio::awaitable<core::Result<TmuxSpawn>> spawn(std::string session_id, core::Command cmd,
                                                                 std::map<std::string, std::string> env,
                                                                 std::filesystem::path workspace,
                                                                 std::filesystem::path session_dir);
};

}  // namespace velmora::tmux
