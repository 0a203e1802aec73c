/*
 * Describes how the records exchanged with the cloud service map to JSON, and escapes text for use
 * in its URLs. Each record has one field list, and the two macro lists further down say which
 * records are written and which are read; those that travel both ways, such as CurrentUser and
 * WorkspaceRepo, stand in both. A new record therefore needs its description first and then an
 * entry in the list for each direction it is used in. The two escaping functions are independent
 * of the records and differ in their rules, so one cannot replace the other.
 */
#include "cloud/records.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/record.hpp"

namespace velmora::cloud {

namespace json = core::json;

// ---- The description of each record; the service's records come as objects only ----

VELMORA_RECORD(RegisterRuntime, field(name), field(type), field(version), field(status), field(path),
               field(account).omit_absent())

VELMORA_RECORD(RegisterRequest, field(daemon_id), field(workspace_id), field(device_name), field(platform),
               field(runtimes))

VELMORA_RECORD(RegisterResponseRuntime, field(id), field(name).or_default(), field(type), objects_only)

VELMORA_RECORD(RegisterResponse, field(daemon_id), field(runtimes), objects_only, fields_default)

VELMORA_RECORD(ClaimedAgent, field(name), field(instructions), field(custom_env), field(custom_args),
               field(dangerously_skip_permissions), field(allowed_tools), field(disallowed_tools), field(show_terminal),
               field(loaded_plugins), field(isolated_workdir), field(max_concurrent_tasks), objects_only,
               fields_default)

VELMORA_RECORD(ClaimedTask, field(id), field(agent_id), field(runtime_id), field(daemon_id), field(device_info),
               field(project_id), field(issue_id), field(prompt), field(prior_session_id), field(prior_work_dir),
               field(mode_id), field(agent), field(input), rest(extra), objects_only)

VELMORA_RECORD(DeviceClaimResponse, field(tasks), objects_only, fields_default)

VELMORA_RECORD(RunningTaskRef, field(id), field(project_id).or_default(), field(agent_id).or_default(), objects_only)

VELMORA_RECORD(WsTicket, field(ticket), field(expires_at), objects_only)

VELMORA_RECORD(TaskReport, field(status), field(result_summary), field(exit_code))

VELMORA_RECORD(TaskMessage, field(stream), field(content))

// Without "judge_policy" a run mode acts on every decision (JudgePolicyData::absent_default).
VELMORA_RECORD(RunModeData, field(id), field(name), field(system_prompt), field(allow_writes).or_default(),
               field(judge_policy).or_default(), objects_only)

VELMORA_RECORD(CurrentUser, field(id), field(email), field(name), field(avatar_url), objects_only)

VELMORA_RECORD(WorkspaceRepo, field(name), field(path), field(is_primary).or_default(), objects_only)

VELMORA_RECORD(LocalWorkspaceProject, field(project_id), field(name), field(root_path), field(repos).or_default(),
               objects_only)

VELMORA_RECORD(UpsertLocalPathRequest, field(root_path).omit_absent(), field(repos))

VELMORA_RECORD(MemoryEntryOption, field(id), field(title), objects_only)

VELMORA_RECORD(MemoryListResponse, field(items), objects_only)

VELMORA_RECORD(DesktopAuthExchange, field(setup_code))

VELMORA_RECORD(DesktopAuthExchangeResponse, field(client_token), field(workspace_id), field(user_id), objects_only)

// ---- Writers ----

VELMORA_ORDERED_WRITERS(RegisterRuntime, RegisterRequest, TaskReport, TaskMessage, CurrentUser,
                        WorkspaceRepo, LocalWorkspaceProject, UpsertLocalPathRequest, MemoryEntryOption,
                        DesktopAuthExchange)

std::string path_segment(std::string_view s) {
    // An id of dots alone would be removed as a dot segment on the way: its dots travel escaped too.
    const bool only_dots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
    // Removing "." from the kept set turns ".." into "%2E%2E". An empty string is not counted as
    // dots alone and encodes to an empty segment.
    if (only_dots) return boost::urls::encode(s, boost::urls::unreserved_chars - boost::urls::grammar::lut_chars("."));
    // Everything outside letters, digits and "-._~" is escaped, the slash included, so an id
    // cannot add a path level: "a/b c" becomes "a%2Fb%20c", while "v1.2" keeps its dot.
    return boost::urls::encode(s, boost::urls::unreserved_chars);
}

// Escapes one name or value for form-encoded text, not a whole "a=b&c=d" string, whose separators
// would be escaped as well. For example "a b+c~" becomes "a+b%2Bc%7E".
std::string form_urlencode(std::string_view s) {
    // Differs from the path rule in two characters: "*" is kept and "~" is escaped.
    static constexpr auto kKept = boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("*-._");
    boost::urls::encoding_opts opts;
    // A space becomes "+". A literal plus is outside the kept set and becomes "%2B", so the two
    // stay distinct when decoded.
    opts.space_as_plus = true;
    return boost::urls::encode(s, kKept, opts);
}

}  // namespace velmora::cloud

// ---- Readers ----

VELMORA_DEFINE_READERS(velmora::cloud, RegisterResponseRuntime, RegisterResponse, ClaimedAgent, ClaimedTask,
                       DeviceClaimResponse, RunningTaskRef, WsTicket, RunModeData, CurrentUser,
                       WorkspaceRepo, LocalWorkspaceProject, MemoryEntryOption, MemoryListResponse,
                       DesktopAuthExchangeResponse)
