#pragma once
// The session event vocabulary: 32 kinds, each naming its session and the moment it was made.
//
// Two written forms: compact text with "type" first, then the kind's fields in declared order and
// `at` last (the session log, the log read-back command), and a generic JSON value with sorted
// keys (the bridge payload, the cloud mirror). Every field is always written; an absent optional
// number is null. One strict reader takes the text form back, and also an array form
// ["type", field, field, ...] that nothing writes.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "model/thread_records.hpp"

namespace velmora::model {

// ---- Lifecycle and output ----

struct SessionStarted {
    static constexpr std::string_view kType = "session_started";
    static constexpr std::string_view kName = "SessionStarted";
    std::string session_id;
    std::string runtime_id;  // nothing fills it yet: always ""
    std::string adapter;     // the adapter's kind
    std::string workspace;
    std::string prompt;  // cut by truncate_prompt_for_broadcast
    std::string at;
    bool operator==(const SessionStarted&) const = default;
};

struct Stdout {
    static constexpr std::string_view kType = "stdout";
    static constexpr std::string_view kName = "Stdout";
    std::string session_id;
    std::string line;
    std::string at;
    bool operator==(const Stdout&) const = default;
};

struct Stderr {
    static constexpr std::string_view kType = "stderr";
    static constexpr std::string_view kName = "Stderr";
    std::string session_id;
    std::string line;
    std::string at;
    bool operator==(const Stderr&) const = default;
};

struct WaitingForInput {
    static constexpr std::string_view kType = "waiting_for_input";
    static constexpr std::string_view kName = "WaitingForInput";
    std::string session_id;
    std::string hint;  // the whole line, as read
    std::string at;
    bool operator==(const WaitingForInput&) const = default;
};

struct ToolCall {
    static constexpr std::string_view kType = "tool_call";
    static constexpr std::string_view kName = "ToolCall";
    std::string session_id;
    std::string tool;
    nlohmann::json args_json;  // any value, null included; written with sorted keys
    std::string at;
    bool operator==(const ToolCall&) const = default;
};

struct FileChanged {
    static constexpr std::string_view kType = "file_changed";
    static constexpr std::string_view kName = "FileChanged";
    std::string session_id;
    std::string path;
    std::string change_kind;
    std::string at;
    bool operator==(const FileChanged&) const = default;
};

struct CommandRunning {
    static constexpr std::string_view kType = "command_running";
    static constexpr std::string_view kName = "CommandRunning";
    std::string session_id;
    std::string command;
    std::string at;
    bool operator==(const CommandRunning&) const = default;
};

struct CommandFinished {
    static constexpr std::string_view kType = "command_finished";
    static constexpr std::string_view kName = "CommandFinished";
    std::string session_id;
    std::string command;
    std::optional<int32_t> exit_code;
    std::string at;
    bool operator==(const CommandFinished&) const = default;
};

struct Completed {
    static constexpr std::string_view kType = "completed";
    static constexpr std::string_view kName = "Completed";
    std::string session_id;
    std::optional<int32_t> exit_code;
    std::string at;
    bool operator==(const Completed&) const = default;
};

struct Failed {
    static constexpr std::string_view kType = "failed";
    static constexpr std::string_view kName = "Failed";
    std::string session_id;
    std::string message;
    std::string at;
    bool operator==(const Failed&) const = default;
};

struct Stopped {
    static constexpr std::string_view kType = "stopped";
    static constexpr std::string_view kName = "Stopped";
    std::string session_id;
    std::string reason;
    std::string at;
    bool operator==(const Stopped&) const = default;
};

// ---- Post-session automation, recovery and memory ----

struct TestResult {
    static constexpr std::string_view kType = "test_result";
    static constexpr std::string_view kName = "TestResult";
    std::string session_id;
    bool passed = false;
    std::string command;
    uint64_t duration_ms = 0;
    std::string tail;
    std::string at;
    bool operator==(const TestResult&) const = default;
};

struct TestFailed {
    static constexpr std::string_view kType = "test_failed";
    static constexpr std::string_view kName = "TestFailed";
    std::string session_id;
    std::string command;
    std::string error;
    std::string at;
    bool operator==(const TestFailed&) const = default;
};

struct CommitCreated {
    static constexpr std::string_view kType = "commit_created";
    static constexpr std::string_view kName = "CommitCreated";
    std::string session_id;
    std::string sha;
    std::string message;
    std::string at;
    bool operator==(const CommitCreated&) const = default;
};

struct CommitFailed {
    static constexpr std::string_view kType = "commit_failed";
    static constexpr std::string_view kName = "CommitFailed";
    std::string session_id;
    std::string error;
    std::string at;
    bool operator==(const CommitFailed&) const = default;
};

struct PrCreated {
    static constexpr std::string_view kType = "pr_created";
    static constexpr std::string_view kName = "PrCreated";
    std::string session_id;
    std::string url;
    std::optional<uint64_t> number;
    std::string at;
    bool operator==(const PrCreated&) const = default;
};

struct PrFailed {
    static constexpr std::string_view kType = "pr_failed";
    static constexpr std::string_view kName = "PrFailed";
    std::string session_id;
    std::string error;
    std::string at;
    bool operator==(const PrFailed&) const = default;
};

struct SessionResumed {
    static constexpr std::string_view kType = "session_resumed";
    static constexpr std::string_view kName = "SessionResumed";
    std::string session_id;  // the new session
    std::string parent_session_id;
    std::string at;
    bool operator==(const SessionResumed&) const = default;
};

struct RetryScheduled {
    static constexpr std::string_view kType = "retry_scheduled";
    static constexpr std::string_view kName = "RetryScheduled";
    std::string session_id;  // the new session
    uint32_t retry_count = 0;
    std::string at;
    bool operator==(const RetryScheduled&) const = default;
};

struct ConcurrencyRejected {
    static constexpr std::string_view kType = "concurrency_rejected";
    static constexpr std::string_view kName = "ConcurrencyRejected";
    std::string session_id;  // made for this event alone; names no session
    std::string kind;
    uint32_t limit = 0;
    std::string at;
    bool operator==(const ConcurrencyRejected&) const = default;
};

struct MemoryLoaded {
    static constexpr std::string_view kType = "memory_loaded";
    static constexpr std::string_view kName = "MemoryLoaded";
    std::string session_id;
    bool project_memory_present = false;
    bool session_memory_present = false;
    std::string at;
    bool operator==(const MemoryLoaded&) const = default;
};

struct MemoryInjected {
    static constexpr std::string_view kType = "memory_injected";
    static constexpr std::string_view kName = "MemoryInjected";
    std::string session_id;
    std::string summary;  // memory_injection_summary of the injected text
    std::string at;
    bool operator==(const MemoryInjected&) const = default;
};

struct SkillExtracted {
    static constexpr std::string_view kType = "skill_extracted";
    static constexpr std::string_view kName = "SkillExtracted";
    std::string session_id;
    std::string skill_id;
    uint8_t confidence = 0;
    std::string at;
    bool operator==(const SkillExtracted&) const = default;
};

struct SkillInjected {
    static constexpr std::string_view kType = "skill_injected";
    static constexpr std::string_view kName = "SkillInjected";
    std::string session_id;
    std::string skill_id;
    std::string at;
    bool operator==(const SkillInjected&) const = default;
};

// ---- External threads, approvals, elicitations and driver ----
// The external-thread kinds use SessionEvent::external_thread_key as their session id.

struct ExternalThreadDelta {
    static constexpr std::string_view kType = "external_thread_delta";
    static constexpr std::string_view kName = "ExternalThreadDelta";
    std::string session_id;
    std::string runtime_kind;
    std::string thread_id;
    std::string workspace;
    ThreadIdentity identity;
    uint64_t from_offset = 0;
    uint64_t new_offset = 0;
    std::vector<EnvelopedThreadItem> items;
    bool reset = false;
    std::string at;
    bool operator==(const ExternalThreadDelta&) const = default;
};

struct ExternalThreadStatus {
    static constexpr std::string_view kType = "external_thread_status";
    static constexpr std::string_view kName = "ExternalThreadStatus";
    std::string session_id;
    std::string runtime_kind;
    std::string thread_id;
    std::string workspace;
    ThreadStatus prev = ThreadStatus::Thinking;
    ThreadStatus curr = ThreadStatus::Thinking;
    std::string at;
    bool operator==(const ExternalThreadStatus&) const = default;
};

struct ExternalThreadAttention {
    static constexpr std::string_view kType = "external_thread_attention";
    static constexpr std::string_view kName = "ExternalThreadAttention";
    std::string session_id;
    std::string runtime_kind;
    std::string thread_id;
    std::string workspace;
    std::string reason;
    std::string at;
    bool operator==(const ExternalThreadAttention&) const = default;
};

struct ApprovalRequested {
    static constexpr std::string_view kType = "approval_requested";
    static constexpr std::string_view kName = "ApprovalRequested";
    std::string session_id;
    std::string request_id;
    std::string kind;  // "shell_y_n" for a yes/no prompt in the agent's output
    std::string prompt;
    std::vector<ApprovalOption> options;
    std::string at;
    bool operator==(const ApprovalRequested&) const = default;
};

struct ApprovalResolved {
    static constexpr std::string_view kType = "approval_resolved";
    static constexpr std::string_view kName = "ApprovalResolved";
    std::string session_id;
    std::string request_id;
    std::string chosen_option_id;  // as the answerer passed it; "deny" on expiry
    std::string at;
    bool operator==(const ApprovalResolved&) const = default;
};

struct ElicitationRequested {
    static constexpr std::string_view kType = "elicitation_requested";
    static constexpr std::string_view kName = "ElicitationRequested";
    std::string session_id;
    std::string request_id;
    std::string prompt;
    std::string at;
    bool operator==(const ElicitationRequested&) const = default;
};

struct ElicitationResolved {
    static constexpr std::string_view kType = "elicitation_resolved";
    static constexpr std::string_view kName = "ElicitationResolved";
    std::string session_id;
    std::string request_id;
    std::string value;  // "" on expiry
    std::string at;
    bool operator==(const ElicitationResolved&) const = default;
};

struct DriverChanged {
    static constexpr std::string_view kType = "driver_changed";
    static constexpr std::string_view kName = "DriverChanged";
    std::string session_id;
    std::string driver;  // "human" after a claim, "agent" after a release
    std::string reason;
    std::string at;
    bool operator==(const DriverChanged&) const = default;
};

// ---- The union ----

using SessionEventKinds =
    std::variant<SessionStarted, Stdout, Stderr, WaitingForInput, ToolCall, FileChanged, CommandRunning,
                 CommandFinished, Completed, Failed, Stopped, TestResult, TestFailed, CommitCreated, CommitFailed,
                 PrCreated, PrFailed, SessionResumed, RetryScheduled, ConcurrencyRejected, MemoryLoaded,
                 MemoryInjected, SkillExtracted, SkillInjected, ExternalThreadDelta, ExternalThreadStatus,
                 ExternalThreadAttention, ApprovalRequested, ApprovalResolved, ElicitationRequested,
                 ElicitationResolved, DriverChanged>;

inline constexpr size_t kSessionEventKindCount = std::variant_size_v<SessionEventKinds>;

// An event owns all its values; copying is a deep copy.
class SessionEvent : public SessionEventKinds {
public:
    using SessionEventKinds::SessionEventKinds;
    using SessionEventKinds::operator=;

    const SessionEventKinds& kinds() const { return *this; }
    SessionEventKinds& kinds() { return *this; }

    // The kind's "type" text; also the action of the bridge event that carries it.
    std::string_view type_name() const;
    // Completed, failed or stopped: the session's last event.
    bool is_terminal() const;
    const std::string& session_id() const;
    const std::string& at() const;

    // "ext:{runtime_kind}:{thread_id}", both parts as they are: the session id of an external
    // thread's events.
    static std::string external_thread_key(std::string_view runtime_kind, std::string_view thread_id);

    friend bool operator==(const SessionEvent& a, const SessionEvent& b) { return a.kinds() == b.kinds(); }
};

// The "type" texts of all kinds, in declaration order.
const std::array<std::string_view, kSessionEventKindCount>& session_event_type_names();

// The bytes an event holds in memory, near enough to bound a queue of events by size.
size_t approx_size(const SessionEvent& e);

// The current wall-clock time as the time text of every `at`.
std::string now_rfc3339();

// ---- Written forms ----

// Appends the text form: no space, no line break, so one event always fits on one log line.
void append_text(std::string& out, const SessionEvent& e);
std::string to_text(const SessionEvent& e);

// The value form: the same keys and values as a generic object (keys sorted, nested ones too).
nlohmann::json to_value(const SessionEvent& e);

// Reads one event from one JSON text (object or array form). Errors about the text and the
// "type" carry " at line L column C"; errors about the chosen kind's fields carry none.
core::Result<SessionEvent> read_event(std::string_view text);

// ---- Output as the session log takes it ----

// Lines of one output stream read at one moment. In the session log they stand for their stdout
// (or stderr) events, all with the one `at`; in memory they are the bytes of the lines, not events.
struct OutputLines {
    std::string session_id;
    bool is_stderr = false;
    std::string at;
    std::string lines;  // each line valid UTF-8 and followed by "\n" (a line never holds one)
    bool operator==(const OutputLines&) const = default;
};

// What the session log channel carries, in fan-out order.
using LogEntry = std::variant<SessionEvent, OutputLines>;

// The bytes an entry holds in memory, near enough to bound the log channel by size.
size_t approx_size(const LogEntry& e);

// The text form of the event of each line of one OutputLines, in the two parts around the
// line's escaped text: what append_text writes for Stdout/Stderr{session_id, line, at}.
struct LineEventText {
    std::string head;
    std::string tail;  // ends with "\n"
};
LineEventText line_event_text(const OutputLines& o);
// Appends the event of the first line of `lines` (valid UTF-8) and "\n"; answers the bytes of `lines`
// it took, its line end included. The escaping finds the line's end, so no search precedes it.
size_t append_line_text(std::string& out, const LineEventText& t, std::string_view lines);

// ---- Sink ----

// Where a session hands each of its events. Shared between the session's tasks, which may call
// `handle` at the same time from any runtime thread; an implementation copies what it keeps and
// deals with its own failures (it never fails its caller).
class SessionEventSink {
public:
    virtual ~SessionEventSink() = default;
    virtual boost::asio::awaitable<void> handle(const SessionEvent& event) = 0;
    // Output as it was read, in order: runs of lines (each line stands for its Stdout or Stderr event) and the
    // events read among them. The caller keeps `entries` alive until it completes. By default each line goes to
    // `handle` as its own event; a sink that can take the lines as they stand overrides this.
    virtual boost::asio::awaitable<void> handle_output(const std::vector<LogEntry>& entries);
};

using SessionEventSinkPtr = std::shared_ptr<SessionEventSink>;

}  // namespace velmora::model
