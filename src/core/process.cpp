/*
 * Starts child processes with posix_spawn, tracks each through a pidfd, and collects output and
 * exit status with Asio coroutines. A Command gathers the settings; spawn checks them, makes the
 * pipes and returns a Child, which shares a ChildState with its waits and, if dropped early, with
 * the Reaper thread. Whoever reaps first records the status there under the mutex, and the others
 * read it. run_capture runs pipe transfer and exit supervision side by side, and
 * run_capture_blocking drives it on an io_context of its own. The first spawn also adjusts signal
 * handling for the whole process.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.hpp"

namespace velmora::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

// ---------------------------------------------------------------------------------------------------
// ExitStatus

ExitStatus ExitStatus::exited(int code) {
    ExitStatus s;
    s.code_ = code;
    return s;
}

ExitStatus ExitStatus::signaled(int signal) {
    ExitStatus s;
    s.signal_ = signal;
    return s;
}

// A status with neither field set is what try_reap stores when the exit could not be learnt, and
// it reads as unknown. Signal 9 gives "signal: 9 (SIGKILL)"; a signal without an abbreviation
// gives the bare number.
std::string ExitStatus::to_string() const {
    if (code_) return fmt::format("exit status: {}", *code_);
    if (signal_) {
        if (const char* abbrev = ::sigabbrev_np(*signal_)) return fmt::format("signal: {} (SIG{})", *signal_, abbrev);
        return fmt::format("signal: {}", *signal_);
    }
    return "exit status: unknown";
}

// ---------------------------------------------------------------------------------------------------
// Command

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
}

Command& Command::args(std::initializer_list<std::string_view> values) {
    for (auto v : values) args_.emplace_back(v);
    return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
    args_.insert(args_.end(), values.begin(), values.end());
    return *this;
}

Command& Command::env(std::string name, std::string value) {
    env_changes_.insert_or_assign(std::move(name), std::move(value));
    return *this;
}

// Stored as a name without a value rather than erased, because environment() must see the name to
// leave out the inherited entry.
Command& Command::env_remove(std::string name) {
    env_changes_.insert_or_assign(std::move(name), std::nullopt);
    return *this;
}

// Also forgets the changes made so far, so env() calls meant for the child have to come after it.
Command& Command::env_clear() {
    inherit_env_ = false;
    env_changes_.clear();
    return *this;
}

Command& Command::cwd(fs::path dir) {
    cwd_ = std::move(dir);
    return *this;
}

Command& Command::stdin_mode(Stdio mode) {
    stdin_ = mode;
    return *this;
}

Command& Command::stdout_mode(Stdio mode) {
    stdout_ = mode;
    return *this;
}

Command& Command::stderr_mode(Stdio mode) {
    stderr_ = mode;
    return *this;
}

Command& Command::new_session(bool on) {
    new_session_ = on;
    return *this;
}

// Inherited entries come first, without those named in env_changes_, then the changes that have a
// value. With FOO=old inherited and FOO set to new, the result holds only FOO=new.
std::vector<std::string> Command::environment() const {
    std::vector<std::string> out;
    if (inherit_env_ && environ != nullptr) {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            // Malformed inherited entries are dropped rather than passed on.
            if (eq == 0 || eq == std::string_view::npos) continue;
            if (env_changes_.contains(entry.substr(0, eq))) continue;
            out.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : env_changes_) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

// The PATH the child will have, by which its program is looked up. A change to PATH decides first,
// so a removed one gives nullopt even if this process has a PATH.
std::optional<std::string> Command::child_path() const {
    if (auto it = env_changes_.find("PATH"); it != env_changes_.end()) return it->second;
    if (!inherit_env_) return std::nullopt;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    return std::string(path);
}

namespace {
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
}  // namespace

// The strings are passed on as C strings, so an embedded NUL would silently cut them short. An =
// in a name would move the boundary: name A=B with value c would reach the child as A with value
// B=c.
Result<void> Command::check() const {
    if (has_nul(program_)) return fail("program name contains a NUL byte");
    for (size_t i = 0; i < args_.size(); ++i) {
        if (has_nul(args_[i])) return failf("argument {} contains a NUL byte", i + 1);
    }
    for (const auto& [name, value] : env_changes_) {
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
            return failf("invalid environment variable name: \"{}\"", name);
        if (value && has_nul(*value)) return failf("environment variable {}: value contains a NUL byte", name);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------
// Executable lookup

namespace {

// stat follows links, and the regular-file test rules out folders, which can have the x bit too.
// AT_EACCESS asks for the effective ids, which exec goes by.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::optional<fs::path> find_executable(std::string_view name, const std::optional<std::string>& path_var) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        if (is_executable_file(path)) return fs::path(path);
        return std::nullopt;
    }
    if (!path_var) return std::nullopt;
    std::string_view rest = *path_var;
    for (;;) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        // Empty entries, as in /bin::/usr/bin or after a trailing colon, are skipped rather than
        // read as the current folder. For the last entry colon is npos and substr takes all that
        // is left.
        if (!dir.empty()) {
            auto candidate = fs::path(dir) / name;
            if (is_executable_file(candidate.string())) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::optional<fs::path> find_executable(std::string_view name) {
    const char* path = std::getenv("PATH");
    return find_executable(name, path ? std::optional<std::string>(path) : std::nullopt);
}

// ---------------------------------------------------------------------------------------------------
// Signals

void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

namespace {

void prepare_process_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // With SIGPIPE ignored, writing to a pipe whose reader is gone fails with EPIPE instead of
        // ending the process; feed() depends on this.
        ignore_sigpipe();
        // With SIGCHLD ignored (it may be inherited so) the kernel reaps children itself and their
        // statuses are lost; the default disposition does nothing else, so restore it.
        struct sigaction old {};
        if (::sigaction(SIGCHLD, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
            old.sa_handler == SIG_IGN) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            ::sigaction(SIGCHLD, &dfl, nullptr);
        }
    });
}

// ---------------------------------------------------------------------------------------------------
// Descriptors

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Our descriptors stay above 0-2, so that the dup2 of one stream in the child cannot overwrite
// the source of another (possible when this process runs with a standard stream closed).
Result<Fd> above_stdio(Fd fd) {
    if (fd.get() > 2) return fd;
    // Takes the lowest free number from 3 up, close-on-exec. The low original is closed when fd
    // goes out of scope, also on failure.
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(Error::from_errno(errno));
    return Fd(moved);
}

// [read end, write end], both close-on-exec.
Result<std::pair<Fd, Fd>> make_pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
    Fd r(p[0]), w(p[1]);
    VTRY(Fd r2, above_stdio(std::move(r)));
    VTRY(Fd w2, above_stdio(std::move(w)));
    return std::pair{std::move(r2), std::move(w2)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Child state, reaping

namespace {

// Plain system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

namespace detail {

// What a Child, its running waits and the Reaper share about one child. pid and pidfd stay fixed;
// status is set once and is read and written under the mutex. The pidfd closes when the last
// holder lets go, so a wait can outlast its Child.
struct ChildState {
    ChildState(pid_t p, int fd) : pid(p), pidfd(fd) {}
    ~ChildState() {
        if (pidfd >= 0) ::close(pidfd);
    }
    ChildState(const ChildState&) = delete;
    ChildState& operator=(const ChildState&) = delete;

    std::optional<ExitStatus> reaped() {
        std::lock_guard lock(mutex);
        return status;
    }

    // Reaps the child if it has exited. Reaping and signalling by pid both happen under the lock, so
    // a signal never reaches a pid that was reaped and given to another process.
    std::optional<ExitStatus> try_reap() {
        std::lock_guard lock(mutex);
        if (status) return status;
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0) {
                // With WNOHANG waitid also returns 0 while the child is still running. si_pid then
                // stays 0, which works because info is zeroed before the call.
                if (info.si_pid == 0) return std::nullopt;
                status = info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status)
                                                    : ExitStatus::signaled(info.si_status);
                return status;
            }
            if (errno == EINTR) continue;
            spdlog::warn("process: cannot reap child{}{}", kv("pid", pid), kv("error", std::strerror(errno)));
            // A failure such as ECHILD, when something else has already collected the child, is
            // stored as an unknown status. Left empty, callers that loop until there is a status
            // would never end.
            status = ExitStatus{};
            return status;
        }
    }

    const pid_t pid;
    const int pidfd;
    std::mutex mutex;
    std::optional<ExitStatus> status;
};

}  // namespace detail

namespace {

using detail::ChildState;

// Reaps the children whose Child was dropped before they were reaped. One thread for the whole
// process, blocked in poll() on their pidfds, so that no destructor has to wait for an exit and no
// io_context has to outlive its children.
class Reaper {
public:
    static Reaper& instance() {
        // Never destroyed: its thread runs until the process ends.
        static Reaper* reaper = new Reaper;
        return *reaper;
    }

    void adopt(std::shared_ptr<ChildState> state) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(state));
        }
        // The state is in the list before the wake-up is sent. The eventfd counter stays non-zero
        // until loop() reads it, so an arrival between the copying of the list and poll() makes
        // that poll() return at once.
        if (wake_ >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        }
    }

private:
    Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        try {
            std::thread([this] { loop(); }).detach();
        } catch (const std::system_error& e) {
            spdlog::error("process: cannot start the reaper thread{}", kv("error", e.what()));
        }
    }

    void loop() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            std::vector<std::shared_ptr<ChildState>> list;
            {
                std::lock_guard lock(mutex_);
                // A copy, so that adopt() is not held up during poll(). Its shared_ptrs keep the
                // pidfds open while they are polled and the raw pointers in done valid.
                list = pending_;
            }
            std::vector<pollfd> fds;
            if (wake_ >= 0) fds.push_back({wake_, POLLIN, 0});
            for (const auto& s : list) fds.push_back({s->pidfd, POLLIN, 0});
            // Without a wake-up descriptor new arrivals are picked up on a short period instead.
            if (::poll(fds.data(), fds.size(), wake_ >= 0 ? -1 : 100) < 0 && errno != EINTR)
                std::this_thread::sleep_for(10ms);  // e.g. out of memory: do not spin
            // Resets the counter, or the next poll() would return at once. The descriptor is
            // non-blocking, so after a wake-up caused by an exit this read simply finds nothing.
            if (wake_ >= 0) {
                uint64_t n;
                [[maybe_unused]] auto r = ::read(wake_, &n, sizeof n);
            }
            std::vector<ChildState*> done;
            // Tries the whole list without looking at revents: try_reap does not block, and a
            // child still running gives nullopt.
            for (const auto& s : list) {
                if (s->try_reap()) done.push_back(s.get());
            }
            if (!done.empty()) {
                std::lock_guard lock(mutex_);
                std::erase_if(pending_, [&](const auto& s) {
                    return std::find(done.begin(), done.end(), s.get()) != done.end();
                });
            }
        }
    }

    const int wake_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<ChildState>> pending_;
};

// A descriptor of its own for each wait, so that waits on several threads never share an Asio object.
bool open_exit_watch(Child::Stream& watch, int pidfd) {
    int fd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return false;
    boost::system::error_code ec;
    watch.assign(fd, ec);
    // After a successful assign the stream closes the copy itself; on failure it is still ours to
    // close.
    if (ec) ::close(fd);
    return !ec;
}

// Holds the state by value, so it stays alive even if the Child is destroyed meanwhile. The status
// remains in the state, so several waits get the same answer and a cancelled wait can be repeated
// without losing it.
awaitable<ExitStatus> wait_for_exit(std::shared_ptr<ChildState> state) {
    if (!state) co_return ExitStatus{};
    if (auto s = state->try_reap()) co_return *s;
    auto ex = co_await asio::this_coro::executor;
    Child::Stream watch(ex);
    if (open_exit_watch(watch, state->pidfd)) {
        for (;;) {
            auto [ec] = co_await watch.async_wait(Child::Stream::wait_read, asio::as_tuple(use_awaitable));
            // Tried before ec is looked at, so an exit that coincides with cancellation is still
            // reported. Without an exit, cancellation throws, another error falls through to the
            // timer, and a plain wake-up waits again.
            if (auto s = state->try_reap()) co_return *s;
            if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
            if (ec) break;
        }
    }
    // No descriptor to watch (descriptors exhausted): look now and then.
    spdlog::debug("process: waiting by polling{}", kv("pid", state->pid));
    asio::steady_timer timer(ex);
    // The pauses run 1, 2, 4, 8, 16, 32, 64 and then 100 ms, so a short-lived child is noticed
    // soon and a long one costs about ten looks a second.
    auto delay = 1ms;
    for (;;) {
        timer.expires_after(delay);
        co_await timer.async_wait(use_awaitable);
        if (auto s = state->try_reap()) co_return *s;
        delay = std::min<std::chrono::milliseconds>(delay * 2, 100ms);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Child

Child::Child(std::shared_ptr<detail::ChildState> state, std::optional<Stream> in, std::optional<Stream> out,
             std::optional<Stream> err)
    : state_(std::move(state)), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

// A moved-from optional still holds a value, so the streams are exchanged for nullopt. Otherwise
// the old Child would go on offering emptied streams through take_stdin() and its siblings.
Child::Child(Child&& o) noexcept
    : state_(std::move(o.state_)),
      stdin_(std::exchange(o.stdin_, std::nullopt)),
      stdout_(std::exchange(o.stdout_, std::nullopt)),
      stderr_(std::exchange(o.stderr_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        release();
        state_ = std::move(o.state_);
        stdin_ = std::exchange(o.stdin_, std::nullopt);
        stdout_ = std::exchange(o.stdout_, std::nullopt);
        stderr_ = std::exchange(o.stderr_, std::nullopt);
    }
    return *this;
}

Child::~Child() { release(); }

// Closes the streams still held, kills the group unless the child was already reaped, and hands a
// child whose exit is not there yet to the Reaper. Nothing waits for the exit, so the destructor
// does not hang on a slow child. Streams handed out by the take_ methods belong to the caller and
// stay open.
void Child::release() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (!state_) return;
    if (!state_->reaped()) {
        if (auto r = kill_group(SIGKILL); !r) spdlog::warn("process: {}", r.error().full());
        if (!state_->try_reap()) Reaper::instance().adopt(state_);
    }
    state_.reset();
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

std::optional<Child::Stream> Child::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<Child::Stream> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<Child::Stream> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }

awaitable<ExitStatus> Child::wait() { return wait_for_exit(state_); }

std::optional<ExitStatus> Child::try_wait() {
    if (!state_) return std::nullopt;
    return state_->try_reap();
}

// Signals the group whose id is the child's pid, as set up by spawn_checked. ESRCH counts as
// success, since nobody was left to signal. The lock keeps a concurrent try_reap from collecting
// the child between the steps.
Result<void> Child::kill_group(int sig) {
    if (!state_) return fail("no child process");
    std::lock_guard lock(state_->mutex);
    const pid_t pid = state_->pid;
    int err = 0;
    if (::kill(-pid, sig) != 0 && errno != ESRCH) err = errno;
    if (!state_->status) {
        // A child that moved to another group is not reached through its old one.
        pid_t group = ::getpgid(pid);
        if (group >= 0 && group != pid && pidfd_send_signal(state_->pidfd, sig) != 0 &&
            errno != ESRCH)
            err = errno;
    }
    if (err != 0) return fail(Error::from_errno(err).context(fmt::format("signalling process group {}", pid)));
    return {};
}

Result<void> Child::signal(int sig) {
    if (!state_) return fail("no child process");
    std::lock_guard lock(state_->mutex);
    if (state_->status) return {};
    if (pidfd_send_signal(state_->pidfd, sig) != 0 && errno != ESRCH)
        return fail(Error::from_errno(errno).context(fmt::format("signalling process {}", state_->pid)));
    return {};
}

// ---------------------------------------------------------------------------------------------------
// spawn

namespace {

// The flags record which init succeeded: spawn_checked can return between the two, and destroying
// an object that was never initialised is undefined.
struct SpawnAttr {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool attr_ok = false, actions_ok = false;
    ~SpawnAttr() {
        if (attr_ok) posix_spawnattr_destroy(&attr);
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    }
};

// posix_spawn reports errors as return values.
Result<void> check(int rc) {
    if (rc != 0) return fail(Error::from_errno(rc));
    return {};
}

// fd lets go only after assign has succeeded and the stream owns the descriptor. Until then an
// early return closes it through fd's destructor.
Result<Child::Stream> wrap(const asio::any_io_executor& ex, Fd fd) {
    Child::Stream stream(ex);
    boost::system::error_code ec;
    stream.assign(fd.get(), ec);
    if (ec) return fail(ec.message());
    fd.release();
    return stream;
}

// Finds the file to run by the child's PATH, not this process's. posix_spawn does no search of its
// own, so it needs the full path; argv[0] remains the name the caller gave.
Result<fs::path> resolve_program(const Command& cmd) {
    const std::string& name = cmd.program();
    fs::path path;
    if (name.find('/') != std::string::npos) {
        path = name;
    } else {
        auto found = find_executable(name, cmd.child_path());
        if (!found) return failf("program not found: {}", name);
        path = std::move(*found);
    }
    // The child changes folder before exec; a relative path means this process's folder.
    std::error_code ec;
    auto absolute = fs::absolute(path, ec);
    if (ec) return fail(Error(ec.message()));
    return absolute;
}

// Gives an error that names the folder. A chdir that fails inside posix_spawn comes back as a bare
// errno, not to be told from one about the program.
Result<void> check_dir(const fs::path& dir) {
    struct stat st {};
    int err = 0;
    if (::stat(dir.c_str(), &st) != 0)
        err = errno;
    else if (!S_ISDIR(st.st_mode))
        err = ENOTDIR;
    if (err != 0) return fail(Error::from_errno(err).context("working folder " + dir.string()));
    return {};
}

struct Spawned {
    std::shared_ptr<ChildState> state;
    std::optional<Child::Stream> ends[3];
};

Result<Spawned> spawn_checked(const asio::any_io_executor& ex, const Command& cmd) {
    VTRY_VOID(cmd.check());
    VTRY(fs::path program, resolve_program(cmd));
    if (cmd.cwd()) {
        VTRY_VOID(check_dir(*cmd.cwd()));
    }

    const Stdio modes[3] = {cmd.stdin_mode(), cmd.stdout_mode(), cmd.stderr_mode()};
    Fd child_ends[3];
    std::optional<Child::Stream> parent_ends[3];
    for (int i = 0; i < 3; ++i) {
        if (modes[i] != Stdio::pipe) continue;
        VTRY(auto ends, make_pipe());
        auto& [read_end, write_end] = ends;
        // Input flows to the child, so there this process keeps the write end; for the two outputs
        // it keeps the read end.
        Fd& parent = i == 0 ? write_end : read_end;
        child_ends[i] = std::move(i == 0 ? read_end : write_end);
        VTRY(auto stream, wrap(ex, std::move(parent)));
        parent_ends[i] = std::move(stream);
    }

    SpawnAttr sa;
    VTRY_VOID(check(posix_spawnattr_init(&sa.attr)));
    sa.attr_ok = true;
    VTRY_VOID(check(posix_spawn_file_actions_init(&sa.actions)));
    sa.actions_ok = true;

    // A session leader already leads its own group; asking for both fails in the child.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    flags |= cmd.new_session() ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    VTRY_VOID(check(posix_spawnattr_setflags(&sa.attr, flags)));
    // Group 0 asks for a new group with the child's own pid as its id, and a new session gives the
    // same id. kill_group relies on this when it signals -pid.
    VTRY_VOID(check(posix_spawnattr_setpgroup(&sa.attr, 0)));
    // The child starts with nothing blocked, whatever this thread blocks, and with the default
    // SIGPIPE that this process ignores.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    VTRY_VOID(check(posix_spawnattr_setsigmask(&sa.attr, &none)));
    VTRY_VOID(check(posix_spawnattr_setsigdefault(&sa.attr, &defaults)));

    if (cmd.cwd()) {
        VTRY_VOID(check(posix_spawn_file_actions_addchdir_np(&sa.actions, cmd.cwd()->c_str())));
    }
    // The child performs these actions in the order they are added. dup2 leaves the standard
    // stream without close-on-exec, so it survives the exec. A mode other than pipe or null adds
    // no action, and the child keeps this process's stream.
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::pipe) {
            VTRY_VOID(check(posix_spawn_file_actions_adddup2(&sa.actions, child_ends[i].get(), i)));
        } else if (modes[i] == Stdio::null) {
            VTRY_VOID(check(
                posix_spawn_file_actions_addopen(&sa.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0)));
        }
    }
    // Has to come last, because the pipe ends that dup2 copies from are themselves numbered 3 or
    // higher. It also closes descriptors that were opened without close-on-exec.
    VTRY_VOID(check(posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3)));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(cmd.program().c_str()));
    for (const auto& a : cmd.arguments()) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Owns the text envp points into, so it must live until posix_spawn returns.
    auto env = cmd.environment();
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    VTRY_VOID(check(::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data())));
    // As long as this process holds a copy of an output's write end, reading that output never
    // reaches its end.
    for (auto& fd : child_ends) fd.reset();

    int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        int err = errno;
        // Without a pidfd the child cannot be watched; it has only just started, so it dies at once.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(Error::from_errno(err).context("watching the child"));
    }
    spdlog::debug("process: started{}{}", kv("program", cmd.program()), kv("pid", pid));
    Spawned spawned;
    spawned.state = std::make_shared<ChildState>(pid, pidfd);
    for (int i = 0; i < 3; ++i) spawned.ends[i] = std::move(parent_ends[i]);
    return spawned;
}

}  // namespace

Result<Child> spawn(const asio::any_io_executor& ex, const Command& cmd) {
    // Comes before the child exists, since with SIGCHLD ignored the status of one that exits at
    // once would be lost.
    prepare_process_once();
    if (cmd.program().empty()) return fail("spawning: empty program name");
    auto spawned = spawn_checked(ex, cmd);
    if (!spawned) return fail(std::move(spawned.error()).context("spawning " + cmd.program()));
    auto& [state, ends] = *spawned;
    return Child(std::move(state), std::move(ends[0]), std::move(ends[1]), std::move(ends[2]));
}

// ---------------------------------------------------------------------------------------------------
// run_capture

namespace {

using namespace asio::experimental::awaitable_operators;

// How long output is still read after the exit: time for what is left in the pipes, and a bound
// when a descendant holds them open.
constexpr auto kExitGrace = 200ms;
constexpr size_t kReadChunk = 64 * 1024;

// Keeps the last max bytes of what is appended.
class Tail {
public:
    explicit Tail(size_t max) : max_(max) {}

    // With max_ at 1000 the excess must reach 65536, so the buffer is cut back to 1000 once it
    // holds 66536 bytes or more; with max_ at 1 MiB that happens from 2 MiB on.
    void append(const char* data, size_t n) {
        buf_.append(data, n);
        // Trim only once the excess is as large as what is kept, so that long output is not moved on
        // every read.
        if (buf_.size() > max_ && buf_.size() - max_ >= std::max(max_, kReadChunk)) trim();
    }

    // To be called before truncated(): the excess append left in place is cut here, and the flag
    // may be set only now.
    std::string take() {
        trim();
        return std::move(buf_);
    }
    bool truncated() const { return truncated_; }

private:
    void trim() {
        if (buf_.size() <= max_) return;
        buf_.erase(0, buf_.size() - max_);
        truncated_ = true;
    }

    std::string buf_;
    size_t max_;
    bool truncated_ = false;
};

// Reads to the end of the stream (or its error, or cancellation).
awaitable<void> pump(Child::Stream& stream, Tail& tail) {
    std::vector<char> buf(kReadChunk);
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        // Bytes are kept before ec is acted on. as_tuple delivers end of file and cancellation in
        // ec rather than as exceptions, so the coroutine ends normally and tail keeps what was
        // read.
        if (n > 0) tail.append(buf.data(), n);
        if (ec) co_return;
    }
}

// Writes the text and closes the stream; a child that does not read it is not an error.
awaitable<void> feed(Child::Stream& stream, const std::string& text) {
    // If the child closes its input early, this write fails and the error is dropped. The close
    // below gives the child its end of input; without it, one that reads to the end would wait on.
    co_await asio::async_write(stream, asio::buffer(text), asio::as_tuple(use_awaitable));
    boost::system::error_code ignored;
    stream.close(ignored);
}

// The streams are served at the same time because a pipe holds only so much: a child blocked on a
// full stderr would never finish its stdout, and one blocked on output may not read its input.
// input must be set whenever in is.
awaitable<void> transfer(Child::Stream* in, const std::string* input, Child::Stream& out, Child::Stream& err,
                         Tail& out_tail, Tail& err_tail) {
    if (in != nullptr)
        co_await (pump(out, out_tail) && pump(err, err_tail) && feed(*in, *input));
    else
        co_await (pump(out, out_tail) && pump(err, err_tail));
}

// The exit status; past the deadline the whole group is killed first.
awaitable<ExitStatus> supervise(Child& child, std::optional<std::chrono::steady_clock::time_point> deadline,
                                bool& timed_out) {
    if (deadline) {
        // The deadline is a point in time, so a second call from run_capture continues the same
        // limit instead of starting it again.
        asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
        auto first = co_await (child.wait() || timer.async_wait(use_awaitable));
        // Index 0 is the child's exit. Otherwise the timer won and that wait was cancelled, so
        // after the kill the last line waits anew for the status.
        if (first.index() == 0) co_return std::get<0>(first);
        timed_out = true;
        if (auto r = child.kill_group(SIGKILL); !r) spdlog::warn("process: {}", r.error().full());
    }
    co_return co_await child.wait();
}

awaitable<void> exit_then_grace(Child& child, std::optional<std::chrono::steady_clock::time_point> deadline,
                                bool& timed_out, std::optional<ExitStatus>& status) {
    // Stored before the grace begins, so the status is kept when the transfer ends first and this
    // coroutine is cancelled. If the grace runs out first, its end cancels the transfer instead.
    status = co_await supervise(child, deadline, timed_out);
    asio::steady_timer grace(co_await asio::this_coro::executor, kExitGrace);
    co_await grace.async_wait(asio::as_tuple(use_awaitable));
}

}  // namespace

// Runs the command and returns the tail of each output. A non-zero exit or a passed time limit is
// not an error: it comes back as a Captured with its status and timed_out. The arguments are taken
// by value because the coroutine can outlive the caller's own. If it is abandoned while the child
// runs, the Child's destructor kills the group.
awaitable<Result<Captured>> run_capture(asio::any_io_executor ex, Command cmd, CaptureOptions opts) {
    // Replaces the modes the caller set. Without input the child reads from /dev/null and meets
    // the end at once, instead of sharing this process's input.
    cmd.stdin_mode(opts.input ? Stdio::pipe : Stdio::null).stdout_mode(Stdio::pipe).stderr_mode(Stdio::pipe);
    auto spawned = spawn(ex, cmd);
    if (!spawned) co_return std::unexpected(std::move(spawned).error());
    Child child = std::move(*spawned);
    auto in = child.take_stdin();
    auto out = child.take_stdout();
    auto err = child.take_stderr();

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (opts.time_limit) deadline = std::chrono::steady_clock::now() + *opts.time_limit;
    Tail out_tail(opts.max_bytes), err_tail(opts.max_bytes);
    bool timed_out = false;
    std::optional<ExitStatus> status;

    // Reading ends at the end of both streams, or a grace after the exit, whichever comes first.
    co_await (transfer(in ? &*in : nullptr, opts.input ? &*opts.input : nullptr, *out, *err, out_tail, err_tail) ||
              exit_then_grace(child, deadline, timed_out, status));
    // The streams may end before the child does.
    if (!status) status = co_await supervise(child, deadline, timed_out);

    Captured c;
    c.status = *status;
    c.out = out_tail.take();
    c.err = err_tail.take();
    c.out_truncated = out_tail.truncated();
    c.err_truncated = err_tail.truncated();
    c.timed_out = timed_out;
    co_return c;
}

// Runs the coroutine on the calling thread, which is blocked until it is done. The completion
// handler fills result before ctx.run() runs out of work, turning an exception from the coroutine
// into a failure that names the program.
Result<Captured> run_capture_blocking(Command cmd, CaptureOptions opts) {
    asio::io_context ctx(1);
    std::string program = cmd.program();
    std::optional<Result<Captured>> result;
    asio::co_spawn(ctx, run_capture(ctx.get_executor(), std::move(cmd), std::move(opts)),
                   [&result, &program](std::exception_ptr e, Result<Captured> r) {
                       if (!e) {
                           result = std::move(r);
                           return;
                       }
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                           result = failf("running {}: {}", program, x.what());
                       } catch (...) {
                           result = failf("running {}: unknown error", program);
                       }
                   });
    ctx.run();
    if (!result) return failf("running {}: did not finish", program);
    return std::move(*result);
}

}  // namespace velmora::core
