#include "commands/session_records.hpp"

#include "core/record.hpp"

namespace velmora::commands {

namespace json = core::json;

#define F(name) VELMORA_FIELD(S, name)

constexpr auto describe(const RuntimeRetrySessionArgs*) {
    using S = RuntimeRetrySessionArgs;
    return json::record("struct RuntimeRetrySessionArgs", F(session_id));
}
constexpr auto describe(const RuntimeResumeSessionArgs*) {
    using S = RuntimeResumeSessionArgs;
    return json::record("struct RuntimeResumeSessionArgs", F(session_id), F(prompt_override));
}
constexpr auto describe(const RuntimeStopArgs*) {
    using S = RuntimeStopArgs;
    return json::record("struct RuntimeStopArgs", F(session_id));
}
constexpr auto describe(const RuntimeSendInputArgs*) {
    using S = RuntimeSendInputArgs;
    return json::record("struct RuntimeSendInputArgs", F(session_id), F(text));
}
constexpr auto describe(const RuntimeResolveApprovalArgs*) {
    using S = RuntimeResolveApprovalArgs;
    return json::record("struct RuntimeResolveApprovalArgs", F(session_id), F(request_id), F(option_id));
}
constexpr auto describe(const RuntimeResolveElicitationArgs*) {
    using S = RuntimeResolveElicitationArgs;
    return json::record("struct RuntimeResolveElicitationArgs", F(session_id), F(request_id), F(value));
}
constexpr auto describe(const RuntimeGetSessionArgs*) {
    using S = RuntimeGetSessionArgs;
    return json::record("struct RuntimeGetSessionArgs", F(session_id));
}
constexpr auto describe(const ReadLogArgs*) {
    using S = ReadLogArgs;
    return json::record("struct ReadLogArgs", F(session_id), F(limit), F(offset));
}
constexpr auto describe(const RunSkillPayload*) {
    using S = RunSkillPayload;
    return json::record("struct RunSkillPayload", F(skill), F(params).or_default(), F(project_path), F(project_id));
}
constexpr auto describe(const ClaudePermissions*) {
    using S = ClaudePermissions;
    return json::record("struct ClaudePermissions", F(allow), F(deny), F(ask)).fields_default();
}
constexpr auto describe(const ExtBridgeStatus*) {
    using S = ExtBridgeStatus;
    return json::record("struct ExtBridgeStatus", F(connected)).fields_default();
}

#undef F

VELMORA_ORDERED_WRITERS(ClaudePermissions, ExtBridgeStatus)

}  // namespace velmora::commands

VELMORA_DEFINE_READERS(velmora::commands, RuntimeRetrySessionArgs, RuntimeResumeSessionArgs, RuntimeStopArgs,
                       RuntimeSendInputArgs, RuntimeResolveApprovalArgs, RuntimeResolveElicitationArgs,
                       RuntimeGetSessionArgs, ReadLogArgs, RunSkillPayload, ClaudePermissions, ExtBridgeStatus)
