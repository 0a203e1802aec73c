/*
 * Ties the argument and result records to their JSON form. The field lists name what takes part
 * for each record, the readers turn a page's JSON into the record, and the two result records also
 * get writers for the way back.
 */
#include "commands/session_records.hpp"

#include "core/record.hpp"

namespace velmora::commands {

namespace json = core::json;

// A member added to a struct in the header needs its entry here too, or the JSON form will not
// carry it.
VELMORA_RECORD(RuntimeRetrySessionArgs, field(session_id))
VELMORA_RECORD(RuntimeResumeSessionArgs, field(session_id), field(prompt_override))
VELMORA_RECORD(RuntimeStopArgs, field(session_id))
VELMORA_RECORD(RuntimeSendInputArgs, field(session_id), field(text))
VELMORA_RECORD(RuntimeResolveApprovalArgs, field(session_id), field(request_id), field(option_id))
VELMORA_RECORD(RuntimeResolveElicitationArgs, field(session_id), field(request_id), field(value))
VELMORA_RECORD(RuntimeGetSessionArgs, field(session_id))
VELMORA_RECORD(ReadLogArgs, field(session_id), field(limit), field(offset))
VELMORA_RECORD(RunSkillPayload, field(skill), field(params).or_default(), field(project_path), field(project_id))
VELMORA_RECORD(ClaudePermissions, field(allow), field(deny), field(ask), fields_default)
VELMORA_RECORD(ExtBridgeStatus, field(connected), fields_default)

VELMORA_ORDERED_WRITERS(ClaudePermissions, ExtBridgeStatus)

}  // namespace velmora::commands

// Stays outside the namespace above, since the readers specialize a template of
// velmora::core::json. Keep the list equal to the header's.
VELMORA_DEFINE_READERS(velmora::commands, RuntimeRetrySessionArgs, RuntimeResumeSessionArgs, RuntimeStopArgs,
                       RuntimeSendInputArgs, RuntimeResolveApprovalArgs, RuntimeResolveElicitationArgs,
                       RuntimeGetSessionArgs, ReadLogArgs, RunSkillPayload, ClaudePermissions, ExtBridgeStatus)
