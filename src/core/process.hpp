#pragma once
// The one way the program starts a child process: argv (never a shell), environment changes, a working
// folder, inherited, null or piped streams, its own process group or session, an exit wait that does not
// block a thread, a kill of the whole group, and reaping.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/error.hpp"

namespace velmora::core {

// What a child's standard stream is connected to.
enum class Stdio {
    inherit,  // this process's own stream
    null,     // /dev/null
    pipe,     // a pipe whose other end the Child hands out
};

// How a child ended: an exit code, or the signal that terminated it.
class ExitStatus {
public:
    // Neither code nor signal: the status could not be collected (the child was reaped elsewhere).
    ExitStatus() = default;
    static ExitStatus exited(int code);
    static ExitStatus signaled(int signal);

    std::optional<int> code() const { return code_; }
    std::optional<int> signal() const { return signal_; }
    // Exited with code 0.
    bool success() const { return code_ == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)", "exit status: unknown".
    std::string to_string() const;

    bool operator==(const ExitStatus&) const = default;

private:
    std::optional<int> code_;
    std::optional<int> signal_;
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

namespace detail {
struct ChildState;
}

// A started child process. It leads its own process group (and session, if asked). Destroying a Child
// that has not been reaped kills its group and reaps it in the background, so it leaves neither a
// zombie nor a stray process.
class Child {
public:
    using Stream = boost::asio::posix::stream_descriptor;

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t pid() const;

    // The parent ends of the piped streams, on the executor given to spawn; each can be taken once.
    // Empty when the stream was not piped or was already taken.
    std::optional<Stream> take_stdin();
    std::optional<Stream> take_stdout();
    std::optional<Stream> take_stderr();

    // Waits for the exit without blocking a thread and reaps the child. Any number of waits, at the same
    // time or later, give the same status. Cancellation (e.g. losing an `||`) throws operation_aborted as
    // Asio operations do. The wait holds its own reference to the child's state, so the Child may be
    // moved while it runs.
    boost::asio::awaitable<ExitStatus> wait();

    // The status if the child has exited (reaping it), else nothing; never blocks.
    std::optional<ExitStatus> try_wait();

    // Signals the child's whole process group, so that grandchildren (shims, `sh -c` chains) get it
    // too; the child itself is signalled directly when it has left its group. No process left to
    // signal is not an error.
    Result<void> kill_group(int sig = SIGKILL);
    // Signals the child alone. Nothing is sent once the child has been reaped.
    Result<void> signal(int sig);

private:
    friend Result<Child> spawn(const boost::asio::any_io_executor& ex, const Command& cmd);
    Child(std::shared_ptr<detail::ChildState> state, std::optional<Stream> in, std::optional<Stream> out,
          std::optional<Stream> err);
    void release();

    std::shared_ptr<detail::ChildState> state_;
    std::optional<Stream> stdin_;
    std::optional<Stream> stdout_;
    std::optional<Stream> stderr_;
};

// Starts the command; piped streams are bound to `ex`. Safe to call from any thread. Errors read
// "spawning NAME: <reason>", e.g. "spawning git: program not found: git".
Result<Child> spawn(const boost::asio::any_io_executor& ex, const Command& cmd);

struct CaptureOptions {
    // Written to the child's stdin, which is then closed; without it stdin is /dev/null.
    std::optional<std::string> input;
    // Each of stdout and stderr keeps only its last max_bytes.
    std::size_t max_bytes = 1024 * 1024;
    // On expiry the whole process group is killed (SIGKILL) and what was captured is returned.
    std::optional<std::chrono::milliseconds> time_limit;
};

struct Captured {
    ExitStatus status;
    std::string out, err;
    bool timed_out = false;
    bool out_truncated = false, err_truncated = false;
};

// Runs the command to its end with stdout and stderr captured (the command's own stream settings are
// replaced). Once the child has exited, reading goes on for a short grace and then stops, so a
// grandchild that keeps a pipe open cannot hold the call. Fails only when the child cannot start.
boost::asio::awaitable<Result<Captured>> run_capture(boost::asio::any_io_executor ex, Command cmd,
                                                     CaptureOptions opts = {});

// The same for callers outside the runtime: runs its own io_context on the calling thread, which it
// blocks. Never call it from a runtime thread.
Result<Captured> run_capture_blocking(Command cmd, CaptureOptions opts = {});

// Looks `name` up in a PATH value: ":" separated, empty entries ignored, the first regular file that the
// current user may execute wins. No PATH finds nothing. A name with a slash is checked as it is.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     const std::optional<std::string>& path_var);
// The same with this process's PATH.
std::optional<std::filesystem::path> find_executable(std::string_view name);

// SIGPIPE ignored process-wide, so that writing to a closed pipe is an error, not death. Call once at
// start-up; spawn also calls it. Children get the default SIGPIPE back.
void ignore_sigpipe();

}  // namespace velmora::core
