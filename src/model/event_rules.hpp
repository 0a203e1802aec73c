#pragma once
// The rules that fill event fields from what producers see: the prompt cut, output lines, how a
// session's end is told, the default reading of an output line (questions and yes/no prompts),
// and the texts that post-session automation and memory put into their events.
//
// They are pure functions, kept beside the vocabulary so that the adapters (which sit above this
// layer but below the runtime manager) and the runtime manager share one version of each.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/events.hpp"
#include "model/thread_records.hpp"

namespace velmora::model {

// ---- session_started ----

inline constexpr size_t kBroadcastPromptLimit = 4000;

// The whole prompt up to 4000 bytes; a longer one becomes its longest prefix of at most 4000 bytes
// that ends on a character boundary, followed by "…[truncated]".
std::string truncate_prompt_for_broadcast(std::string_view prompt);

// ---- Output lines ----

// The most a line of output holds before it is cut.
inline constexpr size_t kLineCap = 1024 * 1024;

// Splits an output stream into lines at "\n"; the "\n" and a "\r" just before it are removed, a
// "\r" elsewhere stays. Bytes that are not valid UTF-8 become U+FFFD (unless `replace_invalid` is
// off), so a line always fits in an event. A "\r\n" split across two reads is still one line end.
// A line longer than `cap` bytes comes out in pieces of at most `cap` (cut between characters), in
// order and with no byte lost, so output that never ends a line holds no more than that in memory.
class LineSplitter {
public:
    explicit LineSplitter(size_t cap = kLineCap, bool replace_invalid = true)
        : cap_(cap < 1 ? 1 : cap), replace_invalid_(replace_invalid) {}

    // Appends the bytes and returns the lines they complete, in order (possibly empty lines).
    std::vector<std::string> feed(std::string_view bytes);
    // The same without a copy of each line: push the bytes, then take the lines they complete one
    // by one. A line taken stays valid until the next push or take_rest.
    void push(std::string_view bytes);
    // A push with no copy: `read(into, max)` puts up to `max` bytes straight into the buffer and
    // answers how many. Answers that count.
    template <class Read>
    size_t push_from(size_t max, Read&& read) {
        drop_taken();
        const size_t before = pending_.size();
        size_t got = 0;
        pending_.resize_and_overwrite(before + max, [&](char* p, size_t) {
            got = read(p + before, max);
            return before + got;
        });
        return got;
    }
    bool next(std::string_view& line);
    // Every complete line come so far at once, as they stand, each followed by its "\n" (the partial
    // line of the push before included): only when none needs anything done to it (valid UTF-8, no
    // "\r", none over the cap). Otherwise false, and next() takes them one by one.
    bool next_lines(std::string_view& lines);
    // The line last taken stands in the buffer as it came, followed by its "\n": nothing was
    // replaced, cut or dropped ("\r") from it.
    bool last_in_place() const { return in_place_; }
    // The bytes pushed and not yet dropped: every line taken since the last push that stands in
    // the buffer lies within them.
    std::string_view buffered() const { return pending_; }
    // The text after the last line end, as a line of its own (at the end of the stream, or when a
    // tailer has waited long enough), no longer than the cap: what is over it stays for the next call.
    // nullopt when there is none.
    std::optional<std::string> take_rest();
    bool has_rest() const { return pending_.size() > start_; }
    // The bytes pushed and not yet taken: what the lines still to come hold at most, before any
    // replacement of invalid bytes.
    size_t pending_size() const { return pending_.size() - start_; }

private:
    // The bytes as they stand when valid UTF-8, else a lossy copy in `scratch_`.
    std::string_view text_of(std::string_view bytes);
    // How much of `text`, longer than the cap, makes its first piece: the cap, short of a character it would cut.
    size_t piece_of(std::string_view text) const;
    // The line ending at `nl` is valid UTF-8, as found by one check of every complete line come so far.
    bool known_valid(size_t nl);

    size_t cap_;
    bool replace_invalid_;
    std::string pending_;
    std::string scratch_;
    void drop_taken();

    size_t start_ = 0;    // where the next line starts in pending_
    size_t scanned_ = 0;  // bytes of pending_ before this are known to hold no further "\n"
    size_t valid_to_ = 0;    // the lines ending before this are valid UTF-8
    size_t checked_to_ = 0;  // the lines ending before this have been checked at once
    bool in_place_ = false;
};

// ---- The end of a session ----

inline constexpr std::string_view kStopReasonUserRequest = "user_request";

// A piped process that ended by itself, with its exit status's code (nullopt when a signal ended
// it): completed with 0 for code 0, else failed "exited with code Some(2)" / "... None".
SessionEvent piped_exit_event(std::string session_id, std::optional<int32_t> code);
// Waiting for the process failed: failed "wait failed: {error}".
SessionEvent wait_failed_event(std::string session_id, std::string_view error);
// A stop that had to kill the process: stopped "user_request".
SessionEvent stopped_event(std::string session_id);
// A session in a tmux pane with the code read from its exit-code file: failed when it stalled or
// the code is not 0 ("exited with code Some(n)" / "None"), else completed with 0 or null.
SessionEvent tmux_exit_event(std::string session_id, std::optional<int32_t> code, bool stalled);
// A cloud task re-attached after a restart: completed 0, failed "CLI exited with code {n}", or
// completed null when there is no code.
SessionEvent reattached_exit_event(std::string task_id, std::optional<int32_t> code);

// ---- Partial events from an output line ----

// An event without session id and time, as an adapter's line parser returns it.
namespace partial {
struct WaitingForInput {
    std::string hint;
    bool operator==(const WaitingForInput&) const = default;
};
struct ToolCall {
    std::string tool;
    nlohmann::json args;
    bool operator==(const ToolCall&) const = default;
};
struct FileChanged {
    std::string path;
    std::string change_kind;
    bool operator==(const FileChanged&) const = default;
};
struct CommandRunning {
    std::string command;
    bool operator==(const CommandRunning&) const = default;
};
struct CommandFinished {
    std::string command;
    std::optional<int32_t> exit_code;
    bool operator==(const CommandFinished&) const = default;
};
struct ApprovalRequest {
    std::string kind;
    std::string prompt;
    std::vector<ApprovalOption> options;
    bool operator==(const ApprovalRequest&) const = default;
};
struct ElicitationRequest {
    std::string prompt;
    bool operator==(const ElicitationRequest&) const = default;
};
}  // namespace partial

using SessionEventPartial =
    std::variant<partial::WaitingForInput, partial::ToolCall, partial::FileChanged, partial::CommandRunning,
                 partial::CommandFinished, partial::ApprovalRequest, partial::ElicitationRequest>;

inline constexpr std::string_view kShellYesNoKind = "shell_y_n";

// The two options of a yes/no prompt ("(y/n)", "[y/n]", "(yes/no)", "[yes/no]" in any letter
// case), Yes first; nullopt when the line holds none. Ids "yes"/"no" only when the line holds
// "(yes/no)" or "[yes/no]" in small letters, else "y"/"n". A capital Y anywhere makes Yes the
// primary option; else a capital N makes No primary; the rest are "safe".
std::optional<std::vector<ApprovalOption>> detect_yn_prompt(std::string_view line);

// The line, lower-cased and trimmed, is not empty and ends with "?" or holds one of the usual
// prompt phrases ("press enter", "confirm", "[y/n]", ...).
bool looks_like_interactive_prompt(std::string_view line);

// Where in `text` the first "?", "/" or prompt phrase (in any letter case) begins; text.size() when
// none does. A line that holds none of them is one in which default_parse_line finds nothing, so a
// reader searches a whole read once and parses only the lines that hold one.
size_t find_prompt_sign(std::string_view text);

// The line parser of every adapter that does not read its tool's output itself: an approval
// request of kind "shell_y_n" for a yes/no prompt, then a waiting-for-input for a prompt-like line.
// The stream flag (0 standard output, 1 standard error) is not consulted.
std::vector<SessionEventPartial> default_parse_line(uint8_t stream, std::string_view line);

// The event of a partial: its fields unchanged, with the session id and the current time.
// `request_id` names an approval or elicitation request (the caller registers it); other kinds
// ignore it.
SessionEvent event_from_partial(SessionEventPartial p, std::string session_id, std::string request_id = {});

// ---- Texts of post-session automation and memory events ----

// The test step's output tail before redaction: standard output, a "\n" and standard error (the
// "\n" only when both are non-empty), invalid UTF-8 replaced, cut to its last 4096 bytes starting
// on a character boundary.
inline constexpr size_t kTestTailLimit = 4096;
std::string test_output_tail(std::string_view stdout_bytes, std::string_view stderr_bytes);

// `url` and `number` of pr_created from the pull-request tool's output: of each line's first
// "https://..." address (up to white space, trailing ".", "," and ")" removed), the first that
// contains "/pull/", and its last path segment as an unsigned number. Empty url and no number
// when none is found.
struct PrAddress {
    std::string url;
    std::optional<uint64_t> number;
    bool operator==(const PrAddress&) const = default;
};
PrAddress find_pr_address(std::string_view output);

// memory_injected's summary: the first 200 characters of the injected text, then "…" only when
// the text is longer.
inline constexpr size_t kMemorySummaryChars = 200;
std::string memory_injection_summary(std::string_view text);

}  // namespace velmora::model
