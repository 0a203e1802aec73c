#pragma once
// Pseudo-terminal sessions of the terminal workbench: a shell on a pty, one reader thread per session that
// moves its output to a 64 KiB tail and to the pages (bridge topic "pty"), one writer thread per session
// that feeds the page's input to it, and the four page commands.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/process_child.hpp"
#include "shell/app_handle.hpp"

namespace velmora::workbench {

inline constexpr size_t kPtyReadSize = 8192;
inline constexpr size_t kPtyTailLimit = 65536;
inline constexpr uint16_t kPtyStartRows = 24;
inline constexpr uint16_t kPtyStartCols = 80;
// A terminal's input waiting for its program to read, at most; a write past it is refused.
inline constexpr size_t kPtyInputLimit = 4 << 20;
// The writer hands the terminal this much at a time, so an interrupt waits behind one piece at most.
inline constexpr size_t kPtyWriteChunk = 1024;
// How long a kill waits for the hang-up to end the shell's session before it kills what is left.
inline constexpr std::chrono::milliseconds kPtyKillGrace{2000};

using AppHandlePtr = std::shared_ptr<shell::AppHandle>;

// One shell on a pseudo-terminal. Each part has its own lock, so a write never waits for a resize, a kill
// or the reader.
class PtySession {
public:
    PtySession(int master, core::Child child) : master_(master), writer_(master), child_(std::move(child)) {}
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    pid_t child_pid() const { return child_.pid(); }

private:
    friend class PtyManager;

    std::mutex output_mu_;
    std::string output_;
    std::mutex master_mu_;
    int master_;  // owned; also the writer's descriptor
    // The input not yet taken by the terminal. A program that does not read fills the terminal's own
    // queue; its writer thread then waits there, and what comes meanwhile waits here.
    std::mutex input_mu_;
    std::condition_variable input_ready_;
    std::deque<std::string> input_;
    size_t input_head_ = 0;  // of input_.front(), already written
    size_t input_bytes_ = 0;
    std::string urgent_;  // signal keys, written before input_
    std::string input_error_;  // the writer's failure, answered to every later write
    bool input_closed_ = false;
    int writer_;
    // The shell leads the session. It is reaped only once no kill is pending, so a kill's late SIGKILL
    // still finds the session's processes by its id and nothing else can carry that id meanwhile.
    std::mutex child_mu_;
    std::condition_variable kill_done_;
    core::Child child_;
    bool kill_pending_ = false;
};

using PtySessionPtr = std::shared_ptr<PtySession>;

// The table of live sessions. Always held through a shared handle: each reader thread keeps one.
class PtyManager : public std::enable_shared_from_this<PtyManager> {
public:
    static std::shared_ptr<PtyManager> create();

    // Starts `shell` (else $SHELL, else the user's login shell, else /bin/sh) on a new 24x80 pty in `cwd`
    // (empty: this process's folder) with TERM=xterm-256color and then `env` over the inherited
    // environment. Answers the new pty id. Without `app` the tail is kept but no event is sent.
    core::Result<std::string> spawn(AppHandlePtr app, std::optional<std::string> shell, const std::string& cwd,
                                    const std::map<std::string, std::string>& env);
    // All of `bytes`, in one piece with respect to other writers, queued for the terminal's writer
    // thread: a program that does not read holds no caller. A write of the terminal's signal keys
    // alone (interrupt, quit, suspend, while it makes signals of them) goes before what is queued, and
    // the queue is dropped as the terminal drops its own on them. Refused past kPtyInputLimit waiting.
    core::Result<void> write(const std::string& id, std::string_view bytes);
    core::Result<void> resize(const std::string& id, uint16_t rows, uint16_t cols);
    // SIGHUP to every process of the shell's session (background jobs included), SIGKILL to what is left
    // kPtyKillGrace later. Only the shell's own session is reached, while the shell is not yet reaped.
    // The session leaves the table when its reader sees the end of the output.
    core::Result<void> kill(const std::string& id);
    core::Result<PtySessionPtr> session(const std::string& id) const;
    core::Result<std::string> snapshot_output(const std::string& id) const;
    size_t size() const;

private:
    PtyManager() = default;
    void read_loop(std::string id, int reader, AppHandlePtr app);
    static void finish_kill(PtySessionPtr session);
    static void write_loop(PtySessionPtr session);
    static void close_input(PtySession& session);
    void append_output(const std::string& id, std::string_view bytes);

    mutable std::shared_mutex table_mu_;
    std::unordered_map<std::string, PtySessionPtr> table_;
};

// The shell chosen when the page names none: $SHELL when set and not empty, else the password database's
// shell, else /bin/sh.
std::string default_shell();

// Strict base64 (standard alphabet, "=" padding required, no stray bits, nothing else allowed); the error
// describes the fault, e.g. "Invalid symbol 32, offset 3.".
core::Result<std::string> decode_base64_strict(std::string_view text);
using core::encode_base64;

// One read's "pty" "data" envelope added to `batch`, the text BridgeEnvelope::to_json() writes for it, written
// directly: base64 never needs escaping.
void add_data_envelope(shell::BridgeBatch& batch, std::string_view pty_id, std::string_view bytes,
                       uint64_t timestamp_ms);

// ---- Page commands ----

struct PtySpawnArgs {
    std::string cwd;
    std::optional<std::string> shell;
    std::map<std::string, std::string> env;
};
struct PtyWriteArgs {
    std::string pty_id;
    std::string data;
};
struct PtyResizeArgs {
    std::string pty_id;
    uint16_t rows = 0;
    uint16_t cols = 0;
};
struct PtyKillArgs {
    std::string pty_id;
};
struct PtySpawnResult {
    std::string pty_id;
};
nlohmann::ordered_json to_json(const PtySpawnResult& r);

// The command bodies; a failure's text is the whole chain joined by ": ".
core::Result<PtySpawnResult> pty_spawn(PtyManager& manager, AppHandlePtr app, const PtySpawnArgs& args);
core::Result<void> pty_write(PtyManager& manager, const PtyWriteArgs& args);
core::Result<void> pty_resize(PtyManager& manager, const PtyResizeArgs& args);
core::Result<void> pty_kill(PtyManager& manager, const PtyKillArgs& args);

}  // namespace velmora::workbench

VELMORA_DECLARE_READERS(velmora::workbench, PtySpawnArgs, PtyWriteArgs, PtyResizeArgs, PtyKillArgs)
