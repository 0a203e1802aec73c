/*
 * Maps the hook payload structs to and from JSON: readers for the three payloads and their common
 * fields, stream writers for the answer, with the common keys flattened so that they sit beside a
 * payload's own keys in one object.
 */
#include "hooks/records.hpp"

#include "core/record.hpp"

namespace velmora::hooks {

namespace json = core::json;

VELMORA_RECORD(CommonHookFields, field(session_id), field(transcript_path), field(cwd), field(permission_mode),
               field(hook_event_name), objects_only, fields_default)

VELMORA_RECORD(PreToolUsePayload, field(tool_name), field(tool_input).or_default(), flatten(common), objects_only)

VELMORA_RECORD(PostToolUsePayload, field(tool_name), field(tool_input).or_default(), field(tool_response).or_default(),
               flatten(common), objects_only)

VELMORA_RECORD(UserPromptSubmitPayload, field(prompt), flatten(common), objects_only)

VELMORA_RECORD(HookSpecificOutput, field(hookEventName), field(permissionDecision), field(permissionDecisionReason))

VELMORA_RECORD(PreToolUseResponse, field(hookSpecificOutput))

VELMORA_STREAM_WRITERS(HookSpecificOutput, PreToolUseResponse)

}  // namespace velmora::hooks

// Stands outside the namespace, which it takes as its first argument, and lists the same types as
// the declaration at the end of the header.
VELMORA_DEFINE_READERS(velmora::hooks, CommonHookFields, PreToolUsePayload, PostToolUsePayload, UserPromptSubmitPayload)
