#include "cloud/records.hpp"

#include <algorithm>

namespace velmora::cloud {

using nlohmann::ordered_json;

namespace {

template <class T>
ordered_json list(const std::vector<T>& items) {
    ordered_json out = ordered_json::array();
    for (const auto& i : items) out.push_back(to_json(i));
    return out;
}
}  // namespace

ordered_json to_json(const RegisterRuntime& r) {
    ordered_json j = ordered_json::object();
    j["name"] = r.name;
    j["type"] = r.type;
    j["version"] = core::json::or_null(r.version);
    j["status"] = r.status;
    j["path"] = r.path;
    if (r.account) j["account"] = *r.account;
    return j;
}

ordered_json to_json(const RegisterRequest& r) {
    ordered_json j = ordered_json::object();
    j["daemon_id"] = r.daemon_id;
    j["workspace_id"] = core::json::or_null(r.workspace_id);
    j["device_name"] = r.device_name;
    j["platform"] = r.platform;
    j["runtimes"] = list(r.runtimes);
    return j;
}

ordered_json to_json(const TaskReport& r) {
    ordered_json j = ordered_json::object();
    j["status"] = r.status;
    j["result_summary"] = core::json::or_null(r.result_summary);
    j["exit_code"] = core::json::or_null(r.exit_code);
    return j;
}

ordered_json to_json(const TaskMessage& r) {
    ordered_json j = ordered_json::object();
    j["stream"] = r.stream;
    j["content"] = r.content;
    return j;
}

JudgePolicyData JudgePolicyData::absent_default() {
    JudgePolicyData p;
    p.confidence_threshold = 0.0;
    p.allow_patch = false;
    return p;
}

ordered_json to_json(const JudgePolicyData& p) {
    ordered_json j = ordered_json::object();
    j["confidence_threshold"] = p.confidence_threshold;
    j["allow_shell"] = p.allow_shell;
    j["allow_patch"] = p.allow_patch;
    j["on_low_confidence"] = p.on_low_confidence;
    j["guidance"] = core::json::or_null(p.guidance);
    return j;
}

ordered_json to_json(const CurrentUser& u) {
    ordered_json j = ordered_json::object();
    j["id"] = u.id;
    j["email"] = u.email;
    j["name"] = core::json::or_null(u.name);
    j["avatar_url"] = core::json::or_null(u.avatar_url);
    return j;
}

ordered_json to_json(const WorkspaceRepo& r) {
    ordered_json j = ordered_json::object();
    j["name"] = r.name;
    j["path"] = r.path;
    j["is_primary"] = r.is_primary;
    return j;
}

ordered_json to_json(const LocalWorkspaceProject& p) {
    ordered_json j = ordered_json::object();
    j["project_id"] = p.project_id;
    j["name"] = p.name;
    j["root_path"] = core::json::or_null(p.root_path);
    j["repos"] = list(p.repos);
    return j;
}

ordered_json to_json(const UpsertLocalPathRequest& r) {
    ordered_json j = ordered_json::object();
    if (r.root_path) j["root_path"] = *r.root_path;
    j["repos"] = list(r.repos);
    return j;
}

ordered_json to_json(const MemoryEntryOption& m) {
    ordered_json j = ordered_json::object();
    j["id"] = m.id;
    j["title"] = m.title;
    return j;
}

ordered_json to_json(const DesktopAuthExchange& r) {
    ordered_json j = ordered_json::object();
    j["setup_code"] = r.setup_code;
    return j;
}

std::string form_urlencode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

}  // namespace velmora::cloud

namespace velmora::core::json {

using namespace velmora::cloud;

namespace {
RecordOptions object_only(const ReadOptions& opts) {
    RecordOptions o;
    o.read = opts;
    o.allow_array = false;
    return o;
}
}  // namespace

#define OPEN(expected, ...) \
    VTRY(auto r, RecordReader::open(v, expected, {__VA_ARGS__}, object_only(opts)))

Result<RegisterResponseRuntime> FromJson<RegisterResponseRuntime>::read(const Value& v, const ReadOptions& opts) {
    OPEN("struct RegisterResponseRuntime", "id", "name", "type");
    RegisterResponseRuntime out;
    VTRY(out.id, r.required<std::string>("id"));
    VTRY(out.name, r.or_default<std::string>("name", ""));
    VTRY(out.type, r.required<std::string>("type"));
    return out;
}

Result<RegisterResponse> FromJson<RegisterResponse>::read(const Value& v, const ReadOptions& opts) {
    OPEN("struct RegisterResponse", "daemon_id", "runtimes");
    RegisterResponse out;
    VTRY(out.daemon_id, r.or_default<std::string>("daemon_id", ""));
    VTRY(out.runtimes, r.or_default<std::vector<RegisterResponseRuntime>>("runtimes", {}));
    return out;
}

Result<ClaimedAgent> FromJson<ClaimedAgent>::read(const Value& v, const ReadOptions& opts) {
    OPEN("struct ClaimedAgent", "name", "instructions", "custom_env", "custom_args", "dangerously_skip_permissions",
         "allowed_tools", "disallowed_tools", "show_terminal", "loaded_plugins", "isolated_workdir",
         "max_concurrent_tasks");
    using Strings = std::vector<std::string>;
    ClaimedAgent out;
    VTRY(out.name, r.or_default<std::string>("name", ""));
    VTRY(out.instructions, r.optional<std::string>("instructions"));
    VTRY(out.custom_env, (r.or_default<std::map<std::string, std::string>>("custom_env", {})));
    VTRY(out.custom_args, r.or_default<Strings>("custom_args", {}));
    VTRY(out.dangerously_skip_permissions, r.or_default<bool>("dangerously_skip_permissions", true));
    VTRY(out.allowed_tools, r.or_default<Strings>("allowed_tools", {}));
    VTRY(out.disallowed_tools, r.or_default<Strings>("disallowed_tools", {}));
    VTRY(out.show_terminal, r.or_default<bool>("show_terminal", false));
    VTRY(out.loaded_plugins, r.or_default<Strings>("loaded_plugins", {}));
    VTRY(out.isolated_workdir, r.or_default<bool>("isolated_workdir", false));
    VTRY(out.max_concurrent_tasks, r.or_default<uint32_t>("max_concurrent_tasks", 1));
    return out;
}

Result<ClaimedTask> FromJson<ClaimedTask>::read(const Value& v, const ReadOptions& opts) {
    static constexpr std::string_view kFields[] = {
        "id",         "agent_id",         "runtime_id",     "daemon_id", "device_info", "project_id", "issue_id",
        "prompt",     "prior_session_id", "prior_work_dir", "mode_id",   "agent",       "input"};
    VTRY(auto r, RecordReader::open(v, "struct ClaimedTask", {std::begin(kFields), std::end(kFields)},
                                    object_only(opts)));
    ClaimedTask out;
    VTRY(out.id, r.required<std::string>("id"));
    VTRY(out.agent_id, r.required<std::string>("agent_id"));
    VTRY(out.runtime_id, r.required<std::string>("runtime_id"));
    VTRY(out.daemon_id, r.required<std::string>("daemon_id"));
    VTRY(out.device_info, r.optional<std::string>("device_info"));
    VTRY(out.project_id, r.optional<std::string>("project_id"));
    VTRY(out.issue_id, r.optional<std::string>("issue_id"));
    VTRY(out.prompt, r.optional<std::string>("prompt"));
    VTRY(out.prior_session_id, r.optional<std::string>("prior_session_id"));
    VTRY(out.prior_work_dir, r.optional<std::string>("prior_work_dir"));
    VTRY(out.mode_id, r.optional<std::string>("mode_id"));
    VTRY(out.agent, r.optional<ClaimedAgent>("agent"));
    VTRY(out.input, r.optional<nlohmann::json>("input"));
    for (const auto& m : v.members()) {
        if (std::find(std::begin(kFields), std::end(kFields), m.key) != std::end(kFields)) continue;
        out.extra.insert_or_assign(m.key, m.value.to_generic());  // a repeated key: the last one is kept
    }
    return out;
}

Result<DeviceClaimResponse> FromJson<DeviceClaimResponse>::read(const Value& v, const ReadOptions& opts) {
    OPEN("struct DeviceClaimResponse", "tasks");
    DeviceClaimResponse out;
    VTRY(out.tasks, r.or_default<std::vector<ClaimedTask>>("tasks", {}));
    return out;
}

Result<RunningTaskRef> FromJson<RunningTaskRef>::read(const Value& v, const ReadOptions& opts) {
    OPEN("struct RunningTaskRef", "id", "project_id", "agent_id");
    RunningTaskRef out;
    VTRY(out.id, r.required<std::string>("id"));
    VTRY(out.project_id, r.or_default<std::string>("project_id", ""));
    VTRY(out.agent_id, r.or_default<std::string>("agent_id", ""));
    return out;
}

Result<WsTicket> FromJson<WsTicket>::read(const Value& v, const ReadOptions& opts) {
    OPEN("struct WsTicket", "ticket", "expires_at");
    WsTicket out;
    VTRY(out.ticket, r.required<std::string>("ticket"));
    VTRY(out.expires_at, r.required<std::string>("expires_at"));
    return out;
}

Result<JudgePolicyData> FromJson<JudgePolicyData>::read(const Value& v, const ReadOptions& opts) {
    OPEN("struct JudgePolicyData", "confidence_threshold", "allow_shell", "allow_patch", "on_low_confidence",
         "guidance");
    JudgePolicyData out;
    VTRY(out.confidence_threshold, r.or_default<double>("confidence_threshold", 0.7));
    VTRY(out.allow_shell, r.or_default<bool>("allow_shell", false));
    VTRY(out.allow_patch, r.or_default<bool>("allow_patch", true));
    VTRY(out.on_low_confidence, r.or_default<std::string>("on_low_confidence", ""));
    VTRY(out.guidance, r.optional<std::string>("guidance"));
    return out;
}

Result<RunModeData> FromJson<RunModeData>::read(const Value& v, const ReadOptions& opts) {
    OPEN("struct RunModeData", "id", "name", "system_prompt", "allow_writes", "judge_policy");
    RunModeData out;
    VTRY(out.id, r.required<std::string>("id"));
    VTRY(out.name, r.required<std::string>("name"));
    VTRY(out.system_prompt, r.required<std::string>("system_prompt"));
    VTRY(out.allow_writes, r.or_default<std::vector<std::string>>("allow_writes", {}));
    VTRY(out.judge_policy, r.or_default<JudgePolicyData>("judge_policy", JudgePolicyData::absent_default()));
    return out;
}

Result<CurrentUser> FromJson<CurrentUser>::read(const Value& v, const ReadOptions& opts) {
    OPEN("struct CurrentUser", "id", "email", "name", "avatar_url");
    CurrentUser out;
    VTRY(out.id, r.required<std::string>("id"));
    VTRY(out.email, r.required<std::string>("email"));
    VTRY(out.name, r.optional<std::string>("name"));
    VTRY(out.avatar_url, r.optional<std::string>("avatar_url"));
    return out;
}

Result<WorkspaceRepo> FromJson<WorkspaceRepo>::read(const Value& v, const ReadOptions& opts) {
    OPEN("struct WorkspaceRepo", "name", "path", "is_primary");
    WorkspaceRepo out;
    VTRY(out.name, r.required<std::string>("name"));
    VTRY(out.path, r.required<std::string>("path"));
    VTRY(out.is_primary, r.or_default<bool>("is_primary", false));
    return out;
}

Result<LocalWorkspaceProject> FromJson<LocalWorkspaceProject>::read(const Value& v, const ReadOptions& opts) {
    OPEN("struct LocalWorkspaceProject", "project_id", "name", "root_path", "repos");
    LocalWorkspaceProject out;
    VTRY(out.project_id, r.required<std::string>("project_id"));
    VTRY(out.name, r.required<std::string>("name"));
    VTRY(out.root_path, r.optional<std::string>("root_path"));
    VTRY(out.repos, r.or_default<std::vector<WorkspaceRepo>>("repos", {}));
    return out;
}

Result<MemoryEntryOption> FromJson<MemoryEntryOption>::read(const Value& v, const ReadOptions& opts) {
    OPEN("struct MemoryEntryOption", "id", "title");
    MemoryEntryOption out;
    VTRY(out.id, r.required<std::string>("id"));
    VTRY(out.title, r.required<std::string>("title"));
    return out;
}

Result<MemoryListResponse> FromJson<MemoryListResponse>::read(const Value& v, const ReadOptions& opts) {
    OPEN("struct MemoryListResponse", "items");
    MemoryListResponse out;
    VTRY(out.items, r.required<std::vector<MemoryEntryOption>>("items"));
    return out;
}

Result<DesktopAuthExchangeResponse> FromJson<DesktopAuthExchangeResponse>::read(const Value& v,
                                                                                const ReadOptions& opts) {
    OPEN("struct DesktopAuthExchangeResponse", "client_token", "workspace_id", "user_id");
    DesktopAuthExchangeResponse out;
    VTRY(out.client_token, r.required<std::string>("client_token"));
    VTRY(out.workspace_id, r.optional<std::string>("workspace_id"));
    VTRY(out.user_id, r.optional<std::string>("user_id"));
    return out;
}

#undef OPEN

}  // namespace velmora::core::json
