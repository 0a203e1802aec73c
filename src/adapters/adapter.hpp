#pragma once
// The adapter interface: how one agent tool is detected, launched and read, split into the roles a tool
// can have. One immutable object per runtime kind, shared between the registry and every session of that
// kind, used from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/process.hpp"
#include "model/event_rules.hpp"
#include "model/thread_records.hpp"

namespace velmora::adapters {

using model::SessionEventPartial;

inline constexpr std::string_view kRuntimeBinEnv = "VELMORA_RUNTIME_BIN";

// Stream flags of parse_line.
inline constexpr uint8_t kStdout = 0;
inline constexpr uint8_t kStderr = 1;

// What detect found. `available` false always comes with a reason in `error`.
struct AdapterDetection {
    bool available = false;
    std::optional<std::string> version;
    std::optional<std::string> binary_path;
    std::optional<std::string> account;
    std::optional<std::string> error;

    static AdapterDetection unavailable(std::string reason);
    static AdapterDetection found(std::string path);
    bool operator==(const AdapterDetection&) const = default;
};

// The input of build_command, built by the session start.
struct SessionContext {
    std::string session_id;
    std::filesystem::path cwd;
    std::string prompt;  // with the memory block in front, when there is one
    std::map<std::string, std::string> env;
    std::vector<std::string> extra_args;
    std::optional<std::string> project_id;
    std::optional<std::string> issue_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> task_id;
    std::optional<std::string> resume_session_id;
    // The session runs in a tmux pane, where its prompt is typed into the tool.
    bool in_pane = false;
};

// The longest single argument the kernel passes to a program (MAX_ARG_STRLEN), its final NUL included.
inline constexpr size_t kMaxArgumentBytes = 32 * 4096;

// The command an adapter builds: program, arguments, working folder, environment changes and the
// three stream modes, as the process layer takes it.
using CommandSpec = core::Command;

// Puts a command in place under the sandbox of the session whose workspace it runs in (what that session's
// agent wrote there may run code); empty: the command runs as it is. On an error it does not run at all.
using Confine = std::function<core::Result<void>(core::Command&)>;

// ---- The roles a tool can have ----
// Every tool launches; it parses its own output, keeps its own conversations or takes further turns into
// them only where it has that role.

// Finding the tool and building the command that starts a session of it.
class Launcher {
public:
    virtual ~Launcher() = default;
    virtual boost::asio::awaitable<AdapterDetection> detect() const = 0;
    virtual core::Result<CommandSpec> build_command(const SessionContext& ctx) const = 0;
    // Whether the session's standard input ends right after the prompt when its creator left that open:
    // a tool that reads its whole input before it starts waits for that end.
    virtual bool closes_stdin_after_prompt(const SessionContext&) const { return false; }
    // Whether the built command already carries the session's prompt, so that it is not written to standard
    // input as well.
    virtual bool command_carries_prompt(const SessionContext&) const { return false; }
};

// Reading the tool's output lines beyond what the default parser sees in them.
class StreamParser {
public:
    virtual ~StreamParser() = default;
    virtual std::vector<SessionEventPartial> parse_line(uint8_t stream, std::string_view line) const = 0;
};

// The conversations the tool keeps in its own files (threads).
class ThreadStore {
public:
    virtual ~ThreadStore() = default;
    virtual boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> list_threads(
        std::optional<std::string> cwd) const = 0;
    virtual boost::asio::awaitable<core::Result<std::vector<model::ThreadItem>>> read_thread(
        std::string thread_id, std::optional<std::string> cwd) const = 0;
    // A full re-read unless the store can read from an offset: the identity and offset are not used.
    virtual boost::asio::awaitable<core::Result<model::ThreadDelta>> read_thread_delta(
        std::string thread_id, std::optional<std::string> cwd, std::optional<model::ThreadIdentity> identity,
        uint64_t from_offset) const;
    // Inferred from the thread's items.
    virtual boost::asio::awaitable<core::Result<model::ThreadStatus>> classify_thread(
        std::string thread_id, std::optional<std::string> cwd) const;
};

// Sending one more user turn into one of the tool's conversations; `confine` puts each program the turn
// starts under its sandbox.
class TurnSender {
public:
    virtual ~TurnSender() = default;
    virtual boost::asio::awaitable<core::Result<void>> send_turn(std::string thread_id, std::optional<std::string> cwd,
                                                                 std::vector<model::TurnInputItem> input,
                                                                 Confine confine = {}) const = 0;
};

// One tool as the runtime and the daemon see it: who it is, its launch, and the operations of the other
// roles, which answer as a tool without the role would (the default parser, no threads, no turns).
class RuntimeAdapter : public Launcher {
public:
    virtual std::string_view kind() const = 0;
    virtual std::string_view display_name() const = 0;
    virtual std::vector<std::string> capabilities() const = 0;
    virtual bool is_custom() const { return false; }
    virtual bool feeds_prompt_via_stdin() const = 0;

    // The roles beyond launching; null where the tool has none.
    virtual const StreamParser* stream_parser() const { return nullptr; }
    virtual const ThreadStore* thread_store() const { return nullptr; }
    virtual const TurnSender* turn_sender() const { return nullptr; }

    std::vector<SessionEventPartial> parse_line(uint8_t stream, std::string_view line) const;
    std::string encode_input(std::string_view text) const;
    std::string encode_approval_response(std::string_view request_id, std::string_view option_id) const;
    boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> list_threads(
        std::optional<std::string> cwd) const;
    boost::asio::awaitable<core::Result<std::vector<model::ThreadItem>>> read_thread(
        std::string thread_id, std::optional<std::string> cwd) const;
    // A tool takes further turns exactly when it has a turn sender.
    bool supports_app_server() const { return turn_sender() != nullptr; }
    boost::asio::awaitable<core::Result<void>> send_turn(std::string thread_id, std::optional<std::string> cwd,
                                                         std::vector<model::TurnInputItem> input,
                                                         Confine confine = {}) const;
    boost::asio::awaitable<core::Result<model::ThreadDelta>> read_thread_delta(
        std::string thread_id, std::optional<std::string> cwd, std::optional<model::ThreadIdentity> identity,
        uint64_t from_offset) const;
    boost::asio::awaitable<core::Result<model::ThreadStatus>> classify_thread(
        std::string thread_id, std::optional<std::string> cwd) const;

private:
    const ThreadStore& store() const;
};

using AdapterPtr = std::shared_ptr<const RuntimeAdapter>;

// The text plus a line feed unless it already ends with one (an empty text gives one line feed).
std::string with_line_feed(std::string_view text);

// ---- Shared helpers ----

// `VELMORA_RUNTIME_BIN` from the context when present, else `tool`; working folder `cwd`; the three
// streams piped; every env entry but `VELMORA_RUNTIME_BIN`; `extra_args` as arguments. The prompt is
// not an argument (the session writes it to standard input).
CommandSpec build_stdin_command(std::string_view tool, const SessionContext& ctx);

}  // namespace velmora::adapters
