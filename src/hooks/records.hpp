#pragma once
// The hook payloads Claude Code posts to the gate and the pre-tool-use answer.
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace velmora::hooks {

// Every payload's own keys; missing ones read as empty text, a non-string (null too) is an error.
struct CommonHookFields {
    std::string session_id;
    std::string transcript_path;
    std::string cwd;
    std::string permission_mode;
    std::string hook_event_name;
};

struct PreToolUsePayload {
    std::string tool_name;
    nlohmann::json tool_input;  // missing: null
    CommonHookFields common;
};

struct PostToolUsePayload {
    std::string tool_name;
    nlohmann::json tool_input;
    nlohmann::json tool_response;
    CommonHookFields common;
};

struct UserPromptSubmitPayload {
    std::string prompt;
    CommonHookFields common;
};

inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kDeny = "deny";
inline constexpr std::string_view kAsk = "ask";

struct HookSpecificOutput {
    std::string hookEventName = "PreToolUse";
    std::string permissionDecision;
    std::string permissionDecisionReason;
};

struct PreToolUseResponse {
    HookSpecificOutput hookSpecificOutput;

    static PreToolUseResponse make(std::string_view decision, std::string reason) {
        return {{"PreToolUse", std::string(decision), std::move(reason)}};
    }
};

// Compact, the keys in declared order.
void append_json(std::string& out, const PreToolUseResponse& r);

}  // namespace velmora::hooks

VELMORA_DECLARE_READERS(velmora::hooks, CommonHookFields, PreToolUsePayload, PostToolUsePayload, UserPromptSubmitPayload)
