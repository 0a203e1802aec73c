/*
 * Settles a pre-tool-use call from its payload, the tab's mode and the loaded policies, or hands
 * it on to the judge. `decide` returns at the first source that settles the call; if none does, it
 * builds a JudgeRequest for the caller to run, and the caller passes the result to
 * `judge_outcome_to_response`. The compiled policies come from `compile`, so patterns are not
 * prepared again for each call.
 */
#include "hooks/decide.hpp"

#include "core/json.hpp"

namespace velmora::hooks {

namespace {

constexpr std::string_view kManualReason = "workbench: this terminal is set to manual — routed to the human";

// Compiled on first use and kept until the process ends, so `decide` can hold a plain reference to
// it.
const CompiledHookPolicy& default_policy() {
    static const CompiledHookPolicy policy = compile(policy::HookPolicyConfig{});
    return policy;
}

}  // namespace

std::string_view wire_name(Verdict v) {
    switch (v) {
        case Verdict::allow: return kAllow;
        case Verdict::ask: return kAsk;
        // Deny leaves the switch, so a value outside the enum also reads as a deny.
        case Verdict::deny: break;
    }
    return kDeny;
}

std::string extract_command_string(const nlohmann::json& tool_input) {
    if (!tool_input.is_object()) return "";
    auto it = tool_input.find("command");
    if (it == tool_input.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

CompiledHookPolicy compile(policy::HookPolicyConfig config) {
    // The rules must be compiled before the config is moved into the result.
    auto rules = policy::compile_rules(config.trusted_rules);
    return {std::move(config), std::move(rules)};
}

CompiledAiPolicy compile(policy::AiPolicyConfig config) {
    auto rules = policy::compile_rules(config.trusted_rules);
    return {std::move(config), std::move(rules)};
}

Decision decide(const PreToolUsePayload& p, std::optional<policy::ResolvedAuto> tab_mode, const Policies& policies) {
    // A call with no known tab has an empty mode, which is not equal to manual, so it goes on to
    // the policies.
    if (tab_mode == policy::ResolvedAuto::manual) return Outcome{Verdict::ask, std::string(kManualReason)};

    const CompiledHookPolicy& global = policies.global ? *policies.global : default_policy();
    const CompiledAiPolicy* repo = policies.repository.get();
    const std::string command = extract_command_string(p.tool_input);
    if (repo)
        if (const auto* rule = policy::match_trusted(repo->rules, p.tool_name, command))
            return Outcome{Verdict::allow, "trusted-commands(project): " + rule->reason};
    if (const auto* rule = policy::match_trusted(global.rules, p.tool_name, command))
        return Outcome{Verdict::allow, "trusted-commands: " + rule->reason};

    JudgeRequest judge;
    // An empty override counts: it gives the judge an empty system prompt.
    judge.mode.system_prompt = repo && repo->config.system_prompt_override ? *repo->config.system_prompt_override
                                                                          : global.config.system_prompt;
    // Taken from the global policy even when the repository replaces the system prompt.
    judge.mode.judge_policy = global.config.judge_policy;
    // For the tool Bash with the input {"command":"ls"}, the kind is "tool:Bash" and the second
    // line of the details is Input: {"command":"ls"}.
    judge.kind = "tool:" + p.tool_name;
    judge.details = "Tool: " + p.tool_name + "\nInput: " + core::json::compact(p.tool_input);
    judge.dir = p.common.cwd.empty() ? std::string(".") : p.common.cwd;
    return judge;
}

Outcome judge_outcome_to_response(const core::Result<runtime::JudgeRoute>& route) {
    if (!route) return {Verdict::deny, "judge evaluation failed: " + route.error().outermost()};
    if (route->escalate) return {Verdict::ask, route->reason};
    // Only the exact word "approve" allows; another or an empty decision denies.
    return {route->decision == "approve" ? Verdict::allow : Verdict::deny, route->reason};
}

}  // namespace velmora::hooks
