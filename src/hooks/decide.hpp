#pragma once
// What the gate answers a pre-tool-use call, as a pure function of the payload, the tab's mode and the
// policies in force. Nothing here reads a file, runs the judge or reports: the gate's handler does those
// around it (hook_server.hpp).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "hooks/records.hpp"
#include "policy/ai_policy.hpp"
#include "policy/hook_policy.hpp"
#include "policy/registry.hpp"
#include "policy/trusted_rules.hpp"
#include "runtime/judge.hpp"

namespace velmora::hooks {

enum class Verdict { allow, deny, ask };

// "allow", "deny" or "ask": the answer's "permissionDecision".
std::string_view wire_name(Verdict v);

// The command of a tool input: its "command" string, else empty.
std::string extract_command_string(const nlohmann::json& tool_input);

// A policy file with its rules compiled, kept as long as the file is unchanged.
struct CompiledHookPolicy {
    policy::HookPolicyConfig config;
    std::vector<policy::TrustedRule> rules;
};
struct CompiledAiPolicy {
    policy::AiPolicyConfig config;
    std::vector<policy::TrustedRule> rules;
};

CompiledHookPolicy compile(policy::HookPolicyConfig config);
CompiledAiPolicy compile(policy::AiPolicyConfig config);

// The policies in force for one call.
struct Policies {
    std::shared_ptr<const CompiledHookPolicy> global;  // null reads as the default policy
    std::shared_ptr<const CompiledAiPolicy> repository;  // null: none, or not trusted
};

// The answer itself. An "ask" goes to the human, so the caller raises the intervention notices.
struct Outcome {
    Verdict verdict = Verdict::deny;
    std::string reason;
};

// The judge's turn: what to run it with.
struct JudgeRequest {
    runtime::JudgeMode mode;
    std::string kind;     // "tool:<name>"
    std::string details;  // "Tool: <name>\nInput: <compact JSON>"
    std::string dir;      // the payload's cwd, or "."
};

using Decision = std::variant<Outcome, JudgeRequest>;

// The fixed order: a manual tab asks the human; a trusted rule of the repository's policy, then of the
// global one, allows; else the judge decides.
Decision decide(const PreToolUsePayload& p, std::optional<policy::ResolvedAuto> tab_mode, const Policies& policies);

// The judge's route as the answer: approve allows, deny denies, an escalation asks; a failed run denies
// with "judge evaluation failed: " and the error's own message.
Outcome judge_outcome_to_response(const core::Result<runtime::JudgeRoute>& route);

}  // namespace velmora::hooks
