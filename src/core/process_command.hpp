#pragma once
// What to start: the program, its arguments, environment changes, working folder, standard streams and
// whether it leads a session of its own; and the PATH lookup that finds the program.
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace velmora::core {

// What a child's standard stream is connected to.
enum class Stdio {
    inherit,  // this process's own stream
    null,     // /dev/null
    pipe,     // a pipe whose other end the Child hands out
};

// What to start. A program name without a slash is looked up on the PATH the child will see; a relative
// path (with a slash) is taken from this process's working folder, not the child's.
class Command {
public:
    explicit Command(std::string program);

    Command& arg(std::string value);
    Command& args(std::initializer_list<std::string_view> values);
    Command& args(const std::vector<std::string>& values);

    // Environment: inherited from this process unless env_clear(); then each set or removal, the last
    // one for a name winning. env_clear() also drops the changes made before it.
    Command& env(std::string name, std::string value);
    Command& env_remove(std::string name);
    Command& env_clear();

    Command& cwd(std::filesystem::path dir);
    Command& stdin_mode(Stdio mode);
    Command& stdout_mode(Stdio mode);
    Command& stderr_mode(Stdio mode);
    // The child leads a new session (no controlling terminal) instead of only a new process group.
    Command& new_session(bool on);

    const std::string& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }
    const std::optional<std::filesystem::path>& cwd() const { return cwd_; }
    Stdio stdin_mode() const { return stdin_; }
    Stdio stdout_mode() const { return stdout_; }
    Stdio stderr_mode() const { return stderr_; }
    bool new_session() const { return new_session_; }
    // Whether the child starts from this process's environment, and the changes on top in name order
    // (nullopt: removed).
    bool inherits_env() const { return inherit_env_; }
    const std::map<std::string, std::optional<std::string>, std::less<>>& env_changes() const { return env_changes_; }

    // The environment the child will see, as "NAME=value" entries.
    std::vector<std::string> environment() const;
    // PATH in that environment, if set.
    std::optional<std::string> child_path() const;
    // What spawn refuses: NUL bytes in the program or an argument, bad variable names or values.
    Result<void> check() const;

private:
    std::string program_;
    std::vector<std::string> args_;
    bool inherit_env_ = true;
    std::map<std::string, std::optional<std::string>, std::less<>> env_changes_;  // nullopt: removed
    std::optional<std::filesystem::path> cwd_;
    Stdio stdin_ = Stdio::inherit;
    Stdio stdout_ = Stdio::inherit;
    Stdio stderr_ = Stdio::inherit;
    bool new_session_ = false;
};

// Looks `name` up in a PATH value: ":" separated, empty entries ignored, the first regular file that the
// current user may execute wins. No PATH finds nothing. A name with a slash is checked as it is.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     const std::optional<std::string>& path_var);
// The same with this process's PATH.
std::optional<std::filesystem::path> find_executable(std::string_view name);

}  // namespace velmora::core
