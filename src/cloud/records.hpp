#pragma once
// The records of the cloud service's routes: what is sent (writers) and what is read (strict readers).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "model/judge_policy.hpp"

namespace velmora::cloud {

// ---- Device registration ----

struct RegisterRuntime {
    std::string name;
    std::string type;
    std::optional<std::string> version;  // written as null when absent
    std::string status;
    std::string path;
    std::optional<std::string> account;  // key left out when absent
};

struct RegisterRequest {
    std::string daemon_id;
    std::optional<std::string> workspace_id;
    std::string device_name;
    std::string platform;
    std::vector<RegisterRuntime> runtimes;
};

struct RegisterResponseRuntime {
    std::string id;
    std::string name;  // absent: empty
    std::string type;
};

struct RegisterResponse {
    std::string daemon_id;  // absent: empty
    std::vector<RegisterResponseRuntime> runtimes;
};

// ---- Claimed tasks ----

struct ClaimedAgent {
    std::string name;
    std::optional<std::string> instructions;
    std::map<std::string, std::string> custom_env;
    std::vector<std::string> custom_args;
    bool dangerously_skip_permissions = true;
    std::vector<std::string> allowed_tools;
    std::vector<std::string> disallowed_tools;
    bool show_terminal = false;
    std::vector<std::string> loaded_plugins;
    bool isolated_workdir = false;
    uint32_t max_concurrent_tasks = 1;

    bool operator==(const ClaimedAgent&) const = default;
};

struct ClaimedTask {
    std::string id;
    std::string agent_id;
    std::string runtime_id;
    std::string daemon_id;
    std::optional<std::string> device_info;
    std::optional<std::string> project_id;
    std::optional<std::string> issue_id;
    std::optional<std::string> prompt;
    std::optional<std::string> prior_session_id;
    std::optional<std::string> prior_work_dir;
    std::optional<std::string> mode_id;
    std::optional<ClaimedAgent> agent;
    std::optional<nlohmann::json> input;
    std::map<std::string, nlohmann::json> extra;  // every key the record does not declare
};

struct DeviceClaimResponse {
    std::vector<ClaimedTask> tasks;  // absent: empty
};

struct RunningTaskRef {
    std::string id;
    std::string project_id;  // absent: empty
    std::string agent_id;    // absent: empty
};

struct WsTicket {
    std::string ticket;
    std::string expires_at;  // kept as text
};

// ---- Task reports ----

struct TaskReport {
    std::string status;  // "completed", "failed" or "cancelled"
    std::optional<std::string> result_summary;
    std::optional<int32_t> exit_code;
};

struct TaskMessage {
    std::string stream;  // "stdout", "stderr" or "note"
    std::string content;
};

// ---- Run modes ----

// Described in model: the runtime's judge acts on it too.
using model::JudgePolicyData;

struct RunModeData {
    std::string id;
    std::string name;
    std::string system_prompt;
    std::vector<std::string> allow_writes;
    JudgePolicyData judge_policy = JudgePolicyData::absent_default();
};

// ---- Account, workspaces, memory ----

struct CurrentUser {
    std::string id;
    std::string email;
    std::optional<std::string> name;
    std::optional<std::string> avatar_url;
};

struct WorkspaceRepo {
    std::string name;
    std::string path;
    bool is_primary = false;

    bool operator==(const WorkspaceRepo&) const = default;
};

struct LocalWorkspaceProject {
    std::string project_id;
    std::string name;
    std::optional<std::string> root_path;
    std::vector<WorkspaceRepo> repos;
};

struct UpsertLocalPathRequest {
    std::optional<std::string> root_path;  // key left out when absent
    std::vector<WorkspaceRepo> repos;
};

struct MemoryEntryOption {
    std::string id;
    std::string title;
};

struct MemoryListResponse {
    std::vector<MemoryEntryOption> items;
};

struct DesktopAuthExchange {
    std::string setup_code;
};

struct DesktopAuthExchangeResponse {
    std::string client_token;
    std::optional<std::string> workspace_id;
    std::optional<std::string> user_id;
};

// ---- Writers (declared field order) ----

nlohmann::ordered_json to_json(const RegisterRuntime& r);
nlohmann::ordered_json to_json(const RegisterRequest& r);
nlohmann::ordered_json to_json(const TaskReport& r);
nlohmann::ordered_json to_json(const TaskMessage& r);
nlohmann::ordered_json to_json(const CurrentUser& u);
nlohmann::ordered_json to_json(const WorkspaceRepo& r);
nlohmann::ordered_json to_json(const LocalWorkspaceProject& p);
nlohmann::ordered_json to_json(const UpsertLocalPathRequest& r);
nlohmann::ordered_json to_json(const MemoryEntryOption& m);
nlohmann::ordered_json to_json(const DesktopAuthExchange& r);

// The application/x-www-form-urlencoded byte serialisation: letters, digits and "*-._" as they are,
// a space as "+", every other byte as "%XX" (upper case).
std::string form_urlencode(std::string_view s);
// One path segment of a route: percent-encoded so that an id can neither add segments nor climb out with
// "." or "..".
std::string path_segment(std::string_view s);

}  // namespace velmora::cloud

VELMORA_DECLARE_READERS(velmora::cloud, RegisterResponseRuntime, RegisterResponse, ClaimedAgent, ClaimedTask,
                        DeviceClaimResponse, RunningTaskRef, WsTicket, RunModeData, CurrentUser,
                        WorkspaceRepo, LocalWorkspaceProject, MemoryEntryOption, MemoryListResponse,
                        DesktopAuthExchangeResponse)
