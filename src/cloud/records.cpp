#include "cloud/records.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/record.hpp"

namespace velmora::cloud {

namespace json = core::json;

// ---- The description of each record; the service's records come as objects only ----

#define F(name) VELMORA_FIELD(S, name)

constexpr auto describe(const RegisterRuntime*) {
    using S = RegisterRuntime;
    return json::record("struct RegisterRuntime", F(name), F(type), F(version), F(status), F(path),
                        F(account).omit_absent());
}

constexpr auto describe(const RegisterRequest*) {
    using S = RegisterRequest;
    return json::record("struct RegisterRequest", F(daemon_id), F(workspace_id), F(device_name), F(platform),
                        F(runtimes));
}

constexpr auto describe(const RegisterResponseRuntime*) {
    using S = RegisterResponseRuntime;
    return json::record("struct RegisterResponseRuntime", F(id), F(name).or_default(), F(type)).objects_only();
}

constexpr auto describe(const RegisterResponse*) {
    using S = RegisterResponse;
    return json::record("struct RegisterResponse", F(daemon_id), F(runtimes)).objects_only().fields_default();
}

constexpr auto describe(const ClaimedAgent*) {
    using S = ClaimedAgent;
    return json::record("struct ClaimedAgent", F(name), F(instructions), F(custom_env), F(custom_args),
                        F(dangerously_skip_permissions), F(allowed_tools), F(disallowed_tools), F(show_terminal),
                        F(loaded_plugins), F(isolated_workdir), F(max_concurrent_tasks))
        .objects_only()
        .fields_default();
}

constexpr auto describe(const ClaimedTask*) {
    using S = ClaimedTask;
    return json::record("struct ClaimedTask", F(id), F(agent_id), F(runtime_id), F(daemon_id), F(device_info),
                        F(project_id), F(issue_id), F(prompt), F(prior_session_id), F(prior_work_dir), F(mode_id),
                        F(agent), F(input), json::rest(&S::extra))
        .objects_only();
}

constexpr auto describe(const DeviceClaimResponse*) {
    using S = DeviceClaimResponse;
    return json::record("struct DeviceClaimResponse", F(tasks)).objects_only().fields_default();
}

constexpr auto describe(const RunningTaskRef*) {
    using S = RunningTaskRef;
    return json::record("struct RunningTaskRef", F(id), F(project_id).or_default(), F(agent_id).or_default())
        .objects_only();
}

constexpr auto describe(const WsTicket*) {
    using S = WsTicket;
    return json::record("struct WsTicket", F(ticket), F(expires_at)).objects_only();
}

constexpr auto describe(const TaskReport*) {
    using S = TaskReport;
    return json::record("struct TaskReport", F(status), F(result_summary), F(exit_code));
}

constexpr auto describe(const TaskMessage*) {
    using S = TaskMessage;
    return json::record("struct TaskMessage", F(stream), F(content));
}

// Without "judge_policy" a run mode acts on every decision (JudgePolicyData::absent_default).
constexpr auto describe(const RunModeData*) {
    using S = RunModeData;
    return json::record("struct RunModeData", F(id), F(name), F(system_prompt), F(allow_writes).or_default(),
                        F(judge_policy).or_default())
        .objects_only();
}

constexpr auto describe(const CurrentUser*) {
    using S = CurrentUser;
    return json::record("struct CurrentUser", F(id), F(email), F(name), F(avatar_url)).objects_only();
}

constexpr auto describe(const WorkspaceRepo*) {
    using S = WorkspaceRepo;
    return json::record("struct WorkspaceRepo", F(name), F(path), F(is_primary).or_default()).objects_only();
}

constexpr auto describe(const LocalWorkspaceProject*) {
    using S = LocalWorkspaceProject;
    return json::record("struct LocalWorkspaceProject", F(project_id), F(name), F(root_path), F(repos).or_default())
        .objects_only();
}

constexpr auto describe(const UpsertLocalPathRequest*) {
    using S = UpsertLocalPathRequest;
    return json::record("struct UpsertLocalPathRequest", F(root_path).omit_absent(), F(repos));
}

constexpr auto describe(const MemoryEntryOption*) {
    using S = MemoryEntryOption;
    return json::record("struct MemoryEntryOption", F(id), F(title)).objects_only();
}

constexpr auto describe(const MemoryListResponse*) {
    using S = MemoryListResponse;
    return json::record("struct MemoryListResponse", F(items)).objects_only();
}

constexpr auto describe(const DesktopAuthExchange*) {
    using S = DesktopAuthExchange;
    return json::record("struct DesktopAuthExchange", F(setup_code));
}

constexpr auto describe(const DesktopAuthExchangeResponse*) {
    using S = DesktopAuthExchangeResponse;
    return json::record("struct DesktopAuthExchangeResponse", F(client_token), F(workspace_id), F(user_id))
        .objects_only();
}

#undef F

// ---- Writers ----

VELMORA_ORDERED_WRITERS(RegisterRuntime, RegisterRequest, TaskReport, TaskMessage, CurrentUser,
                        WorkspaceRepo, LocalWorkspaceProject, UpsertLocalPathRequest, MemoryEntryOption,
                        DesktopAuthExchange)

std::string path_segment(std::string_view s) {
    // An id of dots alone would be removed as a dot segment on the way: its dots travel escaped too.
    const bool only_dots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
    if (only_dots) return boost::urls::encode(s, boost::urls::unreserved_chars - boost::urls::grammar::lut_chars("."));
    return boost::urls::encode(s, boost::urls::unreserved_chars);
}

std::string form_urlencode(std::string_view s) {
    static constexpr auto kKept = boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("*-._");
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    return boost::urls::encode(s, kKept, opts);
}

}  // namespace velmora::cloud

// ---- Readers ----

VELMORA_DEFINE_READERS(velmora::cloud, RegisterResponseRuntime, RegisterResponse, ClaimedAgent, ClaimedTask,
                       DeviceClaimResponse, RunningTaskRef, WsTicket, RunModeData, CurrentUser,
                       WorkspaceRepo, LocalWorkspaceProject, MemoryEntryOption, MemoryListResponse,
                       DesktopAuthExchangeResponse)
