/*
 * Runs shells on pseudo-terminals and carries bytes between them and the pages. Each session has
 * two detached threads: one drains its input queue into the terminal, the other reads output,
 * keeps a bounded tail and emits each chunk as an event. A table maps ids to shared sessions, and
 * threads and calls hold their own pointer, so a session outlives its table entry for as long as
 * someone uses it. When the output ends, the reader announces the exit, removes the entry, stops
 * the writer, waits for a pending kill and reaps the shell. Separate mutexes guard the table,
 * input, output tail, child and window size, so a stalled program does not block the other calls.
 */
#include "workbench/pty.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/process_pty.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "shell/bridge.hpp"

namespace velmora::workbench {

namespace fs = std::filesystem;

namespace {


void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

// Whether `bytes` are nothing but keys the terminal turns into signals (interrupt, quit, suspend) as it
// receives them; then whether it drops its input queue on them, as it does unless NOFLSH is set.
std::optional<bool> signal_keys(int master, std::string_view bytes) {
    // Longer input is taken as ordinary text without a look at the terminal. If interrupt is byte
    // 3 and NOFLSH is clear, "\x03" gives true, while "\x03" followed by "a" gives nothing and
    // stays in the normal queue.
    if (bytes.empty() || bytes.size() > 16) return std::nullopt;
    struct termios t{};
    // The master answers with the terminal's settings, which its program may change at any time.
    if (::tcgetattr(master, &t) != 0 || !(t.c_lflag & ISIG)) return std::nullopt;
    for (const char ch : bytes) {
        const auto c = static_cast<cc_t>(ch);
        // A slot holding _POSIX_VDISABLE has its key switched off. Without this test, an input
        // byte of that value would match the slot and be taken for a signal key.
        const bool key = c != _POSIX_VDISABLE && (c == t.c_cc[VINTR] || c == t.c_cc[VQUIT] || c == t.c_cc[VSUSP]);
        if (!key) return std::nullopt;
    }
    return !(t.c_lflag & NOFLSH);
}

}  // namespace

// Runs when the last shared pointer goes, so a thread or call that still holds the session cannot
// end up using a descriptor number the system has given to something else.
PtySession::~PtySession() { close_fd(master_); }

// The manager must be owned by a shared pointer, because `spawn` calls `shared_from_this` to keep
// it alive for the reader thread.
std::shared_ptr<PtyManager> PtyManager::create() { return std::shared_ptr<PtyManager>(new PtyManager()); }

std::string default_shell() {
    if (const char* s = std::getenv("SHELL"); s && *s) return s;
    std::array<char, 4096> buf{};
    struct passwd pw{};
    struct passwd* found = nullptr;
    // The call returns 0 with a null `found` when the user has no entry, so both are tested.
    // `pw_shell` points into `buf`, and the returned string copies it before the buffer goes. An
    // entry too large for the buffer falls through to /bin/sh.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell &&
        *found->pw_shell)
        return found->pw_shell;
    return "/bin/sh";
}

core::Result<std::string> PtyManager::spawn(AppHandlePtr app, std::optional<std::string> shell_arg,
                                            const std::string& cwd, const std::map<std::string, std::string>& env) {
    const std::string shell = shell_arg ? *shell_arg : default_shell();
    auto spawn_failed = [&](const std::string& cause) {
        return core::failf("failed to spawn pty shell '{}': {}", shell, cause);
    };

    core::Command cmd(shell);
    cmd.env("TERM", "xterm-256color");
    for (const auto& [k, v] : env) cmd.env(k, v);

    // The folder: `cwd` when it is a folder, else the child's HOME, else ours.
    std::error_code ec;
    if (!cwd.empty() && fs::is_directory(cwd, ec)) {
        cmd.cwd(cwd);
    } else if (!cwd.empty()) {
        // Searches the environment the child will get, so a HOME given in `env` is taken into
        // account. "HOME=" is five characters long, and the size test passes over an empty value.
        for (const auto& e : cmd.environment()) {
            if (e.starts_with("HOME=") && e.size() > 5 && fs::is_directory(e.substr(5), ec)) cmd.cwd(e.substr(5));
        }
    }

    auto pty = core::open_pty(kPtyStartRows, kPtyStartCols);
    if (!pty) return core::failf("failed to allocate pty: {}", pty.error().full());
    auto child = core::spawn_on_pty(cmd, *pty);
    if (!child) return spawn_failed(child.error().full());
    // Only the master is ours from here on; the shell holds the slave.
    auto session = std::make_shared<PtySession>(pty->release_master(), std::move(*child));
    // The reader gets its own descriptor, which it closes by itself when the output ends.
    // Close-on-exec keeps the copy out of shells started later, which would otherwise hold this
    // terminal open.
    const int reader = ::fcntl(session->master_, F_DUPFD_CLOEXEC, 0);
    if (reader < 0) return core::failf("failed to clone pty reader: {}", core::Error::from_errno(errno).outermost());

    try {
        // The session is not in the table yet, so if this thread cannot start, only the reader
        // descriptor has to be closed by hand.
        std::thread(&PtyManager::write_loop, session).detach();
    } catch (const std::system_error& e) {
        close_fd(reader);
        return core::failf("failed to start pty writer: {}", e.what());
    }

    std::string id = core::uuid_v4();
    {
        // The entry must exist before the reader starts. Otherwise the first output would find no
        // session and miss the tail, and a shell that exits at once could be cleaned up before it
        // was added, leaving an entry nobody removes.
        std::unique_lock lock(table_mu_);
        table_[id] = session;
    }
    try {
        // The thread owns a pointer to the manager, which therefore lives at least until its last
        // reader has finished.
        std::thread(&PtyManager::read_loop, shared_from_this(), id, reader, std::move(app)).detach();
    } catch (const std::system_error& e) {
        {
            std::unique_lock lock(table_mu_);
            table_.erase(id);
        }
        close_fd(reader);
        // The writer is already running and holds the session. Without this wake-up it would wait
        // forever and keep the master open.
        close_input(*session);
        return core::failf("failed to start pty reader: {}", e.what());
    }
    return id;
}

void PtyManager::append_output(const std::string& id, std::string_view bytes) {
    // A shared lock is enough, since the table itself does not change; `output_mu_` guards the
    // tail. The order is table first, then output.
    std::shared_lock lock(table_mu_);
    auto it = table_.find(id);
    if (it == table_.end()) return;
    std::lock_guard out_lock(it->second->output_mu_);
    std::string& tail = it->second->output_;
    tail.append(bytes);
    // Drops the oldest bytes: a tail 10 bytes over the limit loses its first 10. The cut counts
    // bytes, so the tail may begin inside a character or an escape sequence.
    if (tail.size() > kPtyTailLimit) tail.erase(0, tail.size() - kPtyTailLimit);
}

void PtyManager::read_loop(std::string id, int reader, AppHandlePtr app) {
    std::vector<char> buf(kPtyReadSize);
    for (;;) {
        const ssize_t n = ::read(reader, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // EIO: every slave descriptor is closed, which is how a Linux pty says the output has ended.
            if (errno != EIO)
                spdlog::warn("pty read loop error{}{}", core::kv("error", core::Error::from_errno(errno).outermost()), core::kv("pty_id", id));
            break;
        }
        if (n == 0) break;
        const std::string_view chunk(buf.data(), static_cast<size_t>(n));
        // Stored before it is emitted, so a snapshot taken in answer to an event already covers
        // that chunk.
        append_output(id, chunk);
        if (app) {
            shell::BridgeBatch batch;
            add_data_envelope(batch, id, chunk, core::now_unix_millis());
            // A failed emit is logged and reading goes on; if it stopped, the shell would block
            // once the terminal's output buffer was full.
            if (auto r = app->emit_bridge(batch); !r)
                spdlog::warn("bridge emit failed{}{}{}", core::kv("error", r.error().outermost()), core::kv("topic", "pty"),
                             core::kv("action", "data"));
        }
    }
    close_fd(reader);
    // Sent from the thread that sends the data, after the last chunk, so no data event for this id
    // follows it. The table entry goes only afterwards, so a call made on seeing the event may
    // still find the id.
    if (app) shell::bridge::emit_native(app.get(), "pty", "exit", nlohmann::json{{"ptyId", id}});
    PtySessionPtr session;
    {
        std::unique_lock lock(table_mu_);
        auto it = table_.find(id);
        if (it != table_.end()) {
            session = std::move(it->second);
            table_.erase(it);
        }
    }
    if (!session) return;
    close_input(*session);
    // The shell has closed the terminal; reap it so it leaves no zombie, once a pending kill is done
    // with its id.
    std::unique_lock lock(session->child_mu_);
    // Reaping frees the process id for reuse, and `finish_kill` could then signal a stranger.
    session->kill_done_.wait(lock, [&] { return !session->kill_pending_; });
    // Released before the blocking wait, which lasts as long as a shell that closed its terminal
    // but still runs.
    lock.unlock();
    session->child_.wait_blocking();
}

core::Result<PtySessionPtr> PtyManager::session(const std::string& id) const {
    std::shared_lock lock(table_mu_);
    auto it = table_.find(id);
    if (it == table_.end()) return core::failf("unknown pty id: {}", id);
    // Hands out a shared pointer, so the caller can go on after the table lock is released, even
    // if the reader removes the entry meanwhile.
    return it->second;
}

size_t PtyManager::size() const {
    // A killed session still counts until its reader has seen the end of the output.
    std::shared_lock lock(table_mu_);
    return table_.size();
}

// Only queues the bytes; success means they were accepted, not that the program has read them. A
// failure of the terminal itself shows up in a later call, through `input_error_`.
core::Result<void> PtyManager::write(const std::string& id, std::string_view bytes) {
    VTRY(auto s, session(id));
    // Comes after the lookup, so an empty write to an unknown id is still an error.
    if (bytes.empty()) return {};
    const auto signal = signal_keys(s->master_, bytes);
    {
        std::lock_guard lock(s->input_mu_);
        if (!s->input_error_.empty()) return core::fail(s->input_error_);
        if (s->input_closed_) return core::fail(core::Error::from_errno(EIO).outermost());
        if (signal) {
            // Not stuck behind a paste the program may never read.
            s->urgent_.append(bytes);
            if (*signal) {
                // The terminal discards its own unread input on such a key, so what still waits
                // here goes too; otherwise the rest of a paste would arrive after the interrupt.
                s->input_.clear();
                s->input_head_ = 0;
                s->input_bytes_ = 0;
            }
        } else {
            // `input_bytes_` never exceeds the limit, so the subtraction cannot wrap, as adding
            // the sizes could. With a limit of 100 and 90 waiting, 10 bytes are taken and 11 are
            // refused whole. Signal keys are not counted.
            if (bytes.size() > kPtyInputLimit - s->input_bytes_)
                return core::failf("pty {} input is full: {} bytes wait for its program to read them", id,
                                   s->input_bytes_);
            s->input_.emplace_back(bytes);
            s->input_bytes_ += bytes.size();
        }
    }
    s->input_ready_.notify_one();
    return {};
}

// The session's input in order, a piece at a time, signal keys first. The write waits while the
// terminal's queue is full; it ends with the error once the terminal has gone.
void PtyManager::write_loop(PtySessionPtr s) {
    std::string piece;
    for (;;) {
        piece.clear();
        {
            std::unique_lock lock(s->input_mu_);
            // Closing is tested first after each wake-up, so whatever is still queued at that
            // moment is dropped, not written.
            s->input_ready_.wait(lock, [&] { return s->input_closed_ || !s->urgent_.empty() || !s->input_.empty(); });
            if (s->input_closed_) return;
            if (!s->urgent_.empty()) {
                // `piece` was cleared above, so the swap also leaves `urgent_` empty.
                piece.swap(s->urgent_);
            } else {
                const std::string& front = s->input_.front();
                // Long input goes out in pieces so that a signal key can slip in between them.
                // With a chunk of 4, a 10-byte entry yields 4, 4 and 2 bytes while `input_head_`
                // moves to 4, 8 and 10, and then the entry is popped.
                const size_t n = std::min(kPtyWriteChunk, front.size() - s->input_head_);
                piece.assign(front, s->input_head_, n);
                s->input_head_ += n;
                s->input_bytes_ -= n;
                if (s->input_head_ == front.size()) {
                    s->input_.pop_front();
                    s->input_head_ = 0;
                }
            }
        }
        // The lock is free from here on, so `write` can still queue input while the terminal makes
        // this thread wait.
        std::string_view rest(piece);
        while (!rest.empty()) {
            const ssize_t n = ::write(s->writer_, rest.data(), rest.size());
            if (n >= 0) {
                // A write may take only part of the piece; the loop sends what remains.
                rest.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (errno == EINTR) continue;
            // Saved at once, because later calls may change errno.
            const int err = errno;
            std::lock_guard lock(s->input_mu_);
            // From now on `write` returns this text instead of queueing bytes for a thread that
            // has ended.
            s->input_error_ = core::Error::from_errno(err).outermost();
            s->input_.clear();
            s->input_head_ = 0;
            s->input_bytes_ = 0;
            s->urgent_.clear();
            return;
        }
    }
}

void PtyManager::close_input(PtySession& s) {
    {
        std::lock_guard lock(s.input_mu_);
        // Set under the lock the writer's wait uses, so the wake-up cannot be missed. Later writes
        // fail with the EIO text, and input not yet taken is lost.
        s.input_closed_ = true;
        s.input_.clear();
        s.input_bytes_ = 0;
        s.urgent_.clear();
    }
    s.input_ready_.notify_all();
}

core::Result<void> PtyManager::resize(const std::string& id, uint16_t rows, uint16_t cols) {
    VTRY(auto s, session(id));
    std::lock_guard lock(s->master_mu_);
    // The pixel sizes stay zero. When the size changes, the kernel tells the terminal's foreground
    // programs with SIGWINCH.
    struct winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::ioctl(s->master_, TIOCSWINSZ, &ws) != 0) return core::failf("failed to resize pty {}: {}", id, core::Error::from_errno(errno).outermost());
    return {};
}

// Returns once the hang-up is sent, without waiting for the shell to end. The table entry is left
// to `read_loop`, which removes it when the output ends.
core::Result<void> PtyManager::kill(const std::string& id) {
    VTRY(auto s, session(id));
    std::lock_guard lock(s->child_mu_);
    // The shell leads its session; a stopped job must run again to see the hang-up.
    auto hung = s->child_.signal_session(SIGHUP);
    if (!hung) return core::failf("failed to kill pty {}: {}", id, hung.error().full());
    (void)s->child_.signal_session(SIGCONT);
    // A repeated call sends the signals again but starts no second waiting thread. Zero means the
    // signal reached no process, so there is nothing to wait for.
    if (s->kill_pending_ || *hung == 0) return {};
    s->kill_pending_ = true;
    try {
        std::thread(&PtyManager::finish_kill, s).detach();
    } catch (const std::system_error& e) {
        // Has to be reset, or `read_loop` would wait forever for a thread that never started. With
        // nobody to watch the grace period, the session is killed at once.
        s->kill_pending_ = false;
        spdlog::warn("pty kill cannot wait for the hang-up{}{}", core::kv("error", e.what()), core::kv("pty_id", id));
        (void)s->child_.signal_session(SIGKILL);
    }
    return {};
}

// What ignores the hang-up is killed a moment later, unless the whole session has gone by then. The shell
// is not reaped before this ends, so its id still names its session alone.
void PtyManager::finish_kill(PtySessionPtr s) {
    const auto until = std::chrono::steady_clock::now() + kPtyKillGrace;
    auto pause = std::chrono::milliseconds(10);
    for (;;) {
        {
            std::lock_guard lock(s->child_mu_);
            // Signal 0 delivers nothing and only tests what is left of the session. The lock is
            // held for each check but not during the sleep, so other holders of the child get
            // their turn.
            auto left = s->child_.signal_session(0);
            if (!left || *left == 0) break;
            if (std::chrono::steady_clock::now() >= until) {
                (void)s->child_.signal_session(SIGKILL);
                break;
            }
        }
        std::this_thread::sleep_for(pause);
        // The pauses run 10, 20, 40, 80 and then 100 ms, so a quick exit is noticed early and a
        // slow one costs few checks.
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    {
        std::lock_guard lock(s->child_mu_);
        // Cleared on each way out of the loop, since `read_loop` does not reap the shell before it
        // sees this.
        s->kill_pending_ = false;
    }
    s->kill_done_.notify_all();
}

core::Result<std::string> PtyManager::snapshot_output(const std::string& id) const {
    VTRY(auto s, session(id));
    // The table lock is already released, so copying a long tail holds up only this session's
    // output.
    std::lock_guard lock(s->output_mu_);
    return s->output_;
}

// ---- The pages' data event ----

void add_data_envelope(shell::BridgeBatch& batch, std::string_view pty_id, std::string_view bytes,
                       uint64_t timestamp_ms) {
    std::string& out = batch.begin("pty");
    out += R"({"version":1,"source":")";
    out += shell::kNativeSource;
    out += R"(","topic":"pty","action":"data","timestamp":)";
    out += std::to_string(timestamp_ms);
    out += R"(,"payload":{"data":")";
    // A chunk can end in the middle of a UTF-8 character, which JSON text cannot carry, hence
    // base64. Its alphabet needs no escaping, so "hi" goes straight in as "aGk=".
    out += encode_base64(bytes);
    out += R"(","ptyId":)";
    // The JSON writer adds the quotes and any escapes, which is why the literal before it ends at
    // the colon.
    out += core::json::compact(nlohmann::json(pty_id));
    out += "}}";
    batch.end();
}

// ---- base64 ----

namespace {

// The first fault of a text the decoder refused, in the words the page is given.
std::string base64_fault(std::string_view text) {
    auto value = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Without a '=' the search gives npos, and the minimum makes the whole text data. In "ab=c"
    // the data length is 2, and the "c" after the padding is reported as symbol 99 at offset 3.
    const size_t data_len = std::min(text.find('='), text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool ok = i < data_len ? value(c) >= 0 : c == '=';
        if (!ok) return fmt::format("Invalid symbol {}, offset {}.", c, i);
    }
    // Four symbols make three bytes, and a single one left over holds just 6 bits, too few for a
    // byte. "abcde" is reported with length 5.
    if (data_len % 4 == 1) return fmt::format("Invalid input length: {}", data_len);
    const size_t pad = text.size() - data_len;
    // Data lengths of 6, 7 and 8 need 2, 1 and 0 padding signs, so "YWI" without its "=" fails
    // here.
    if (pad != (4 - data_len % 4) % 4) return "Invalid padding";
    if (data_len % 4 == 0) return "Invalid input";  // not reached: the decoder takes such a text
    const auto last = static_cast<unsigned char>(text[data_len - 1]);
    // What remains is a last symbol with stray bits set. "YWI=" is "ab", but in "YWJ=" the unused
    // low bits are not zero, and the text names symbol 74 at offset 2.
    return fmt::format("Invalid last symbol {}, offset {}.", last, data_len - 1);
}

}  // namespace

core::Result<std::string> decode_base64_strict(std::string_view text) {
    // The decoder alone decides what is valid; the fault finder runs only on refused text, to
    // explain it.
    if (auto bytes = core::decode_base64(text)) return std::move(*bytes);
    return core::fail(base64_fault(text));
}

// ---- Page commands ----

namespace json = core::json;

VELMORA_RECORD(PtySpawnArgs, field(cwd).or_default(), field(shell), field(env).or_default())
VELMORA_RECORD(PtyWriteArgs, field(pty_id), field(data))
VELMORA_RECORD(PtyResizeArgs, field(pty_id), field(rows), field(cols))
VELMORA_RECORD(PtyKillArgs, field(pty_id))
VELMORA_RECORD(PtySpawnResult, field(pty_id))

VELMORA_ORDERED_WRITERS(PtySpawnResult)

core::Result<PtySpawnResult> pty_spawn(PtyManager& manager, AppHandlePtr app, const PtySpawnArgs& args) {
    VTRY(auto id, manager.spawn(std::move(app), args.shell, args.cwd, args.env));
    return PtySpawnResult{std::move(id)};
}

core::Result<void> pty_write(PtyManager& manager, const PtyWriteArgs& args) {
    // Decoded before the id is looked up, so a bad payload gives the base64 error even for an
    // unknown terminal.
    auto bytes = decode_base64_strict(args.data);
    if (!bytes) return core::failf("invalid base64 pty payload: {}", bytes.error().full());
    return manager.write(args.pty_id, *bytes);
}

core::Result<void> pty_resize(PtyManager& manager, const PtyResizeArgs& args) {
    return manager.resize(args.pty_id, args.rows, args.cols);
}

core::Result<void> pty_kill(PtyManager& manager, const PtyKillArgs& args) { return manager.kill(args.pty_id); }

}  // namespace velmora::workbench

VELMORA_DEFINE_READERS(velmora::workbench, PtySpawnArgs, PtyWriteArgs, PtyResizeArgs, PtyKillArgs)
