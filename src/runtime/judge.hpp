#pragma once
// The approval judge: a one-shot `claude -p` run that approves or declines a request, the reading of
// its answer, and the routing of that answer against a judge policy. The runtime manager's judge loop
// and the hook gate share these routines.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "model/judge_policy.hpp"

namespace velmora::runtime {

// What of a run mode reaches the judge.
struct JudgeMode {
    std::string system_prompt;
    model::JudgePolicyData judge_policy;
};

struct JudgeDecision {
    std::string decision;
    std::string reason;
    double confidence = 0;
};

// Decided ("approve" or "deny") or escalated to a human.
struct JudgeRoute {
    bool escalate = false;
    std::string decision;  // empty when escalated
    std::string reason;
    std::string raw_decision;
    double confidence = 0;
};

inline constexpr std::chrono::seconds kJudgeTimeLimit{45};

// Why a judge run gave no decision.
enum class JudgeFailure { CannotStart = 1, TimedOut, NoDecision };
constexpr std::string_view error_domain(JudgeFailure) { return "judge"; }

struct JudgeRunOptions {
    std::chrono::milliseconds time_limit = kJudgeTimeLimit;
    std::string program = "claude";
};

// "evaluate_judge_decision: timed out after 45s": the error of a run past `limit`.
std::string judge_timeout_message(std::chrono::milliseconds limit);

// The prompt, line by line; no final line feed.
std::string judge_prompt(const JudgeMode& mode, std::string_view kind, std::string_view prompt);

// The decision object that starts at the text's first "{", with only white space after it; the
// text after a trailing non-blank character is allowed. Linear in the text's length.
std::optional<JudgeDecision> parse_judge_decision(std::string_view text);

JudgeRoute route_judge_decision(const JudgeDecision& d, const model::JudgePolicyData& policy);

// Runs the judge with the prompt on its standard input, and routes its answer. A run past the limit
// is killed with its process group. Errors are plain messages with a JudgeFailure kind.
// The judge never runs in `cwd`, the folder the request concerns: the settings of a folder an agent
// or a repository can write run code in Claude Code. It runs in a new empty private folder, loads no
// settings file, and leaves no transcript.
boost::asio::awaitable<core::Result<JudgeRoute>> evaluate_judge_decision(boost::asio::any_io_executor ex,
                                                                         JudgeMode mode, std::string kind,
                                                                         std::string prompt, std::string cwd,
                                                                         JudgeRunOptions opts = {});

// What the judge loop needs of the cloud service.
class JudgeServices {
public:
    virtual ~JudgeServices() = default;
    // None when the service does not know the mode.
    virtual boost::asio::awaitable<core::Result<std::optional<JudgeMode>>> fetch_run_mode(std::string mode_id) = 0;
    virtual boost::asio::awaitable<core::Result<void>> log_project_memory_entry(std::string project_id,
                                                                                std::string kind, std::string title,
                                                                                std::string content) = 0;
};

// One "approval_audit" entry; a failure is logged and dropped.
boost::asio::awaitable<void> audit_judge_decision(JudgeServices& services, std::string project_id,
                                                  std::string request_id, std::string session_id,
                                                  std::string decision, std::string reason, double confidence);

}  // namespace velmora::runtime
