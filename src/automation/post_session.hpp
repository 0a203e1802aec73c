#pragma once
// The post-session run: after a completed session, the project's tests, a commit of the agent's
// changes, and a push with a pull request, one step after another. Every failure becomes a step
// result; the run itself never fails.
//
// Every child (test runner, git, gh) starts in a session of its own with no controlling terminal and
// standard input on /dev/null, git never asks for credentials, and at its time limit the child's
// whole process group is killed; output collection stops shortly after the child ends, so a
// grandchild that keeps a pipe open cannot hold the run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "automation/redact.hpp"
#include "automation/test_command.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "model/events.hpp"
#include "model/post_session_records.hpp"
#include "model/session_handle.hpp"

namespace velmora::automation::post_session {

inline constexpr std::chrono::seconds kTestTimeLimit{300};
// git and gh get a limit too, so a push to a remote that never answers cannot hold the session's end.
inline constexpr std::chrono::seconds kGitTimeLimit{600};
inline constexpr std::size_t kTestTailBytes = 4096;
inline constexpr std::size_t kGitErrTailBytes = 512;
inline constexpr std::size_t kGhTailBytes = 1024;

inline constexpr std::string_view kDefaultCommitTemplate = "chore(runtime): session {session_id} \u2014 {runtime_kind}";
inline constexpr std::string_view kDefaultPrTitleTemplate = "runtime session {session_id}";
inline constexpr std::string_view kDefaultPrBodyTemplate =
    "Automated PR from runtime session {session_id} ({runtime_kind}).\n\n{prompt_first_line}";

// Where the run's events go: broadcast, log and pages, never the session's sink.
struct EventOutlets {
    model::AppHandlePtr app;  // may be null
    model::LogSender log_tx;
    model::EventBroadcastPtr events_tx;  // may be null
};

struct RunContext {
    std::string session_id;
    std::string runtime_kind;
    std::filesystem::path workspace;
    std::string prompt;
    // The sandbox profile the session's agent ran under, if any. Under a confining one ("linux-bwrap",
    // "macos") the test command and git's add and commit run inside the same profile; when it cannot be
    // applied now, those steps are skipped with a note. No git run starts a program the workspace's git
    // settings name (core/git).
    std::optional<std::string> sandbox_profile;
};

// Whether a sandbox profile confines what it runs (and so what a session under it could write must not run
// outside it).
bool profile_confines(std::string_view profile);

boost::asio::awaitable<model::PostSessionSummary> run_hooks(EventOutlets out, RunContext ctx,
                                                            model::PostSessionOptions opts);

// ---- The pieces, for tests ----

struct Exited {
    std::optional<int> code;
    std::string tail;
};
struct TimedOut {};
using CaptureOutcome = std::variant<Exited, TimedOut>;

// Runs argv in `cwd` with the test time limit; standard output, then standard error after a line
// feed, cut to its last 4096 bytes.
boost::asio::awaitable<core::Result<CaptureOutcome>> spawn_capture(std::vector<std::string> argv,
                                                                   std::filesystem::path cwd,
                                                                   std::chrono::milliseconds limit = kTestTimeLimit);

// "Some(1)", or "None" when the child ended without a code.
std::string exit_code_text(std::optional<int> code);

std::string render_template(std::string_view tmpl, std::string_view session_id, std::string_view runtime_kind,
                            std::string_view prompt);

// The first https:// address that contains "/pull/" on a line, trailing ")", "," and "." removed,
// and the number after its last "/"; empty and none when no line has one.
std::pair<std::string, std::optional<uint64_t>> parse_pr_url(std::string_view text);

// The last n bytes or fewer, starting on a character boundary.
std::string_view tail_of(std::string_view text, std::size_t n);
std::string_view short_sha(std::string_view sha);

}  // namespace velmora::automation::post_session
