#pragma once
// A started child and the ways to start one: it leads its own process group (or session), its exit is
// awaited without blocking a thread, it is signalled through its pidfd, and one reaper thread collects
// every child nobody waits for any more.
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/error.hpp"
#include "core/process_command.hpp"

namespace velmora::core {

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

class Pty;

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
    // Signals every live process of the session the child leads, background jobs in groups of their own
    // included, and answers how many it reached (signal 0 only counts them). Only while the child is not
    // reaped: until then no other session can carry its id, and each member is signalled through a pidfd
    // checked to be in the session, so a reused id is never hit. Once it is reaped nothing is sent.
    Result<size_t> signal_session(int sig);

    // Blocks the calling thread until the child exits, and reaps it. For threads of their own only,
    // never a runtime thread.
    ExitStatus wait_blocking();

private:
    friend Result<Child> spawn(const boost::asio::any_io_executor& ex, const Command& cmd);
    friend Result<Child> spawn_on_pty(const Command& cmd, const Pty& pty);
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

// Starts the command in a session of its own and lets it go: nothing waits for it or kills it, and the
// one reaper collects its exit, so it leaves no zombie and outlives this process. Piped streams are
// refused (nobody would read them). Answers the pid; errors read as spawn's.
Result<pid_t> spawn_detached(const Command& cmd);

namespace detail {
// The start every kind of child shares. `terminal`, when given, names the slave of a pseudo-terminal:
// the child then leads a new session, opens the slave as its controlling terminal and standard streams,
// and gets the default action back for the job-control signals. `pipe_ends` are the child's ends of
// piped streams (-1: none). Errors carry the reason alone.
Result<std::shared_ptr<ChildState>> launch(const Command& cmd, const int (&pipe_ends)[3],
                                           const std::string* terminal);
}  // namespace detail

// SIGPIPE ignored process-wide, so that writing to a closed pipe is an error, not death. Call once at
// start-up; spawn also calls it. Children get the default SIGPIPE back.
void ignore_sigpipe();

}  // namespace velmora::core
