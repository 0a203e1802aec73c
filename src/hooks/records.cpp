#include "hooks/records.hpp"

#include "core/record.hpp"

namespace velmora::hooks {

namespace json = core::json;

#define F(name) VELMORA_FIELD(S, name)

constexpr auto describe(const CommonHookFields*) {
    using S = CommonHookFields;
    return json::record("struct CommonHookFields", F(session_id), F(transcript_path), F(cwd), F(permission_mode),
                        F(hook_event_name))
        .objects_only()
        .fields_default();
}

constexpr auto describe(const PreToolUsePayload*) {
    using S = PreToolUsePayload;
    return json::record("struct PreToolUsePayload", F(tool_name), F(tool_input).or_default(), json::flatten(&S::common))
        .objects_only();
}

constexpr auto describe(const PostToolUsePayload*) {
    using S = PostToolUsePayload;
    return json::record("struct PostToolUsePayload", F(tool_name), F(tool_input).or_default(),
                        F(tool_response).or_default(), json::flatten(&S::common))
        .objects_only();
}

constexpr auto describe(const UserPromptSubmitPayload*) {
    using S = UserPromptSubmitPayload;
    return json::record("struct UserPromptSubmitPayload", F(prompt), json::flatten(&S::common)).objects_only();
}

constexpr auto describe(const HookSpecificOutput*) {
    using S = HookSpecificOutput;
    return json::record("struct HookSpecificOutput", F(hookEventName), F(permissionDecision),
                        F(permissionDecisionReason));
}

constexpr auto describe(const PreToolUseResponse*) {
    using S = PreToolUseResponse;
    return json::record("struct PreToolUseResponse", F(hookSpecificOutput));
}

#undef F

VELMORA_STREAM_WRITERS(HookSpecificOutput, PreToolUseResponse)

}  // namespace velmora::hooks

VELMORA_DEFINE_READERS(velmora::hooks, CommonHookFields, PreToolUsePayload, PostToolUsePayload, UserPromptSubmitPayload)
