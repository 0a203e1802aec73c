#include "core/process_child.hpp"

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
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/process_table.hpp"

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

std::string ExitStatus::to_string() const {
    if (code_) return fmt::format("exit status: {}", *code_);
    if (signal_) {
        if (const char* abbrev = ::sigabbrev_np(*signal_)) return fmt::format("signal: {} (SIG{})", *signal_, abbrev);
        return fmt::format("signal: {}", *signal_);
    }
    return "exit status: unknown";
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
                if (info.si_pid == 0) return std::nullopt;
                status = info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status)
                                                    : ExitStatus::signaled(info.si_status);
                return status;
            }
            if (errno == EINTR) continue;
            spdlog::warn("process: cannot reap child{}{}", kv("pid", pid), kv("error", std::strerror(errno)));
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
                list = pending_;
            }
            std::vector<pollfd> fds;
            if (wake_ >= 0) fds.push_back({wake_, POLLIN, 0});
            for (const auto& s : list) fds.push_back({s->pidfd, POLLIN, 0});
            // Without a wake-up descriptor new arrivals are picked up on a short period instead.
            if (::poll(fds.data(), fds.size(), wake_ >= 0 ? -1 : 100) < 0 && errno != EINTR)
                std::this_thread::sleep_for(10ms);  // e.g. out of memory: do not spin
            if (wake_ >= 0) {
                uint64_t n;
                [[maybe_unused]] auto r = ::read(wake_, &n, sizeof n);
            }
            std::vector<ChildState*> done;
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
    if (ec) ::close(fd);
    return !ec;
}

awaitable<ExitStatus> wait_for_exit(std::shared_ptr<ChildState> state) {
    if (!state) co_return ExitStatus{};
    if (auto s = state->try_reap()) co_return *s;
    auto ex = co_await asio::this_coro::executor;
    Child::Stream watch(ex);
    if (open_exit_watch(watch, state->pidfd)) {
        for (;;) {
            auto [ec] = co_await watch.async_wait(Child::Stream::wait_read, asio::as_tuple(use_awaitable));
            if (auto s = state->try_reap()) co_return *s;
            if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
            if (ec) break;
        }
    }
    // No descriptor to watch (descriptors exhausted): look now and then.
    spdlog::debug("process: waiting by polling{}", kv("pid", state->pid));
    asio::steady_timer timer(ex);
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

namespace {

// Signals the process if, once its pidfd is held, it is a live member of `session`: a member that exits
// and whose id is reused between the listing and the signal is never reached.
bool signal_member(pid_t pid, pid_t session, int sig) {
    const int fd = pidfd_open(pid);
    if (fd < 0) return false;
    bool sent = false;
    if (auto e = process_entry(pid); e && e->session == session && e->state != 'Z') sent = pidfd_send_signal(fd, sig) == 0;
    ::close(fd);
    return sent;
}

}  // namespace

Result<size_t> Child::signal_session(int sig) {
    if (!state_) return fail("no child process");
    // Reaping takes the same lock: while it is held the leader's id, and so its session's, stays ours.
    std::lock_guard lock(state_->mutex);
    if (state_->status) return size_t{0};
    size_t reached = 0;
    for (const auto& p : process_table()) {
        if (p.session != state_->pid || p.state == 'Z') continue;
        if (signal_member(p.pid, state_->pid, sig)) ++reached;
    }
    return reached;
}

ExitStatus Child::wait_blocking() {
    if (!state_) return ExitStatus{};
    for (;;) {
        if (auto s = state_->try_reap()) return *s;
        pollfd fd{state_->pidfd, POLLIN, 0};
        if (::poll(&fd, 1, -1) < 0 && errno != EINTR) std::this_thread::sleep_for(10ms);
    }
}

// ---------------------------------------------------------------------------------------------------
// spawn

namespace {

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

Result<Child::Stream> wrap(const asio::any_io_executor& ex, Fd fd) {
    Child::Stream stream(ex);
    boost::system::error_code ec;
    stream.assign(fd.get(), ec);
    if (ec) return fail(ec.message());
    fd.release();
    return stream;
}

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

// The job-control signals a shell on a terminal expects at their default action, whatever this process
// ignores.
constexpr int kTerminalDefaultSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU};

}  // namespace

namespace detail {

Result<std::shared_ptr<ChildState>> launch(const Command& cmd, const int (&pipe_ends)[3], const std::string* terminal) {
    prepare_process_once();
    VTRY_VOID(cmd.check());
    VTRY(fs::path program, resolve_program(cmd));
    if (cmd.cwd()) {
        VTRY_VOID(check_dir(*cmd.cwd()));
    }

    SpawnAttr sa;
    VTRY_VOID(check(posix_spawnattr_init(&sa.attr)));
    sa.attr_ok = true;
    VTRY_VOID(check(posix_spawn_file_actions_init(&sa.actions)));
    sa.actions_ok = true;

    // A session leader already leads its own group; asking for both fails in the child. The session is
    // made before the file actions run, so a terminal opened by them becomes the controlling one.
    const bool session = cmd.new_session() || terminal != nullptr;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    flags |= session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    VTRY_VOID(check(posix_spawnattr_setflags(&sa.attr, flags)));
    VTRY_VOID(check(posix_spawnattr_setpgroup(&sa.attr, 0)));
    // The child starts with nothing blocked, whatever this thread blocks, and with the default
    // SIGPIPE that this process ignores.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (terminal != nullptr) {
        for (int sig : kTerminalDefaultSignals) sigaddset(&defaults, sig);
    }
    VTRY_VOID(check(posix_spawnattr_setsigmask(&sa.attr, &none)));
    VTRY_VOID(check(posix_spawnattr_setsigdefault(&sa.attr, &defaults)));

    if (cmd.cwd()) {
        VTRY_VOID(check(posix_spawn_file_actions_addchdir_np(&sa.actions, cmd.cwd()->c_str())));
    }
    if (terminal != nullptr) {
        // Opened without O_NOCTTY by a session leader that has no terminal: it becomes the controlling
        // terminal, as TIOCSCTTY would make it.
        VTRY_VOID(check(posix_spawn_file_actions_addopen(&sa.actions, 0, terminal->c_str(), O_RDWR, 0)));
        VTRY_VOID(check(posix_spawn_file_actions_adddup2(&sa.actions, 0, 1)));
        VTRY_VOID(check(posix_spawn_file_actions_adddup2(&sa.actions, 0, 2)));
    } else {
        const Stdio modes[3] = {cmd.stdin_mode(), cmd.stdout_mode(), cmd.stderr_mode()};
        for (int i = 0; i < 3; ++i) {
            if (modes[i] == Stdio::pipe) {
                VTRY_VOID(check(posix_spawn_file_actions_adddup2(&sa.actions, pipe_ends[i], i)));
            } else if (modes[i] == Stdio::null) {
                VTRY_VOID(check(posix_spawn_file_actions_addopen(&sa.actions, i, "/dev/null",
                                                                 i == 0 ? O_RDONLY : O_WRONLY, 0)));
            }
        }
    }
    // Nothing of ours but the standard streams reaches the child, close-on-exec or not (descriptors that
    // libraries open without the flag included).
    VTRY_VOID(check(posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3)));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(cmd.program().c_str()));
    for (const auto& a : cmd.arguments()) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto env = cmd.environment();
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    VTRY_VOID(check(::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data())));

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
    return std::make_shared<ChildState>(pid, pidfd);
}

}  // namespace detail

Result<Child> spawn(const asio::any_io_executor& ex, const Command& cmd) {
    prepare_process_once();
    if (cmd.program().empty()) return fail("spawning: empty program name");
    Fd child_ends[3];
    std::optional<Child::Stream> parent_ends[3];
    auto started = [&]() -> Result<std::shared_ptr<ChildState>> {
        const Stdio modes[3] = {cmd.stdin_mode(), cmd.stdout_mode(), cmd.stderr_mode()};
        for (int i = 0; i < 3; ++i) {
            if (modes[i] != Stdio::pipe) continue;
            VTRY(auto ends, make_pipe());
            auto& [read_end, write_end] = ends;
            Fd& parent = i == 0 ? write_end : read_end;
            child_ends[i] = std::move(i == 0 ? read_end : write_end);
            VTRY(auto stream, wrap(ex, std::move(parent)));
            parent_ends[i] = std::move(stream);
        }
        const int ends[3] = {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()};
        return detail::launch(cmd, ends, nullptr);
    }();
    for (auto& fd : child_ends) fd.reset();
    if (!started) return fail(std::move(started.error()).context("spawning " + cmd.program()));
    return Child(std::move(*started), std::move(parent_ends[0]), std::move(parent_ends[1]), std::move(parent_ends[2]));
}

Result<pid_t> spawn_detached(const Command& cmd) {
    if (cmd.program().empty()) return fail("spawning: empty program name");
    for (Stdio mode : {cmd.stdin_mode(), cmd.stdout_mode(), cmd.stderr_mode()}) {
        if (mode == Stdio::pipe) return failf("spawning {}: a detached child has no piped streams", cmd.program());
    }
    Command own = cmd;
    own.new_session(true);
    const int none[3] = {-1, -1, -1};
    auto state = detail::launch(own, none, nullptr);
    if (!state) return fail(std::move(state.error()).context("spawning " + cmd.program()));
    const pid_t pid = (*state)->pid;
    Reaper::instance().adopt(std::move(*state));
    return pid;
}

}  // namespace velmora::core
