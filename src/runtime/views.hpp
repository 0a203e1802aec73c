#pragma once
// What the runtime shows of its sessions and the refusals of a start or retry: the views the pages and the
// callers read, apart from the manager so that the parts that make them need not see it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "model/post_session_records.hpp"
#include "model/session.hpp"
#include "runtime/kinds.hpp"
#include "runtime/session_args.hpp"

namespace velmora::runtime {

// The kinds of a start or retry the manager refuses; the messages stay "concurrency_limit_reached: kind={}
// limit={}" and "retry_exhausted: session {} has {}/{} retries".
enum class Refusal { concurrency_limit_reached, retry_exhausted };
constexpr std::string_view error_domain(Refusal) { return "runtime"; }

struct SessionPublic {
    std::string id;
    std::string runtime_kind;
    std::string state;
    std::string workspace_path;
    std::string prompt;
    std::optional<std::string> started_at;
    std::optional<std::string> ended_at;
    std::optional<int32_t> exit_code;
    std::optional<std::string> project_id;
    std::optional<std::string> issue_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> task_id;
    std::string cloud_sync_status;
    std::string log_path;
    uint32_t retry_count = 0;
    uint32_t max_retries = 0;
    std::optional<std::string> parent_session_id;
    std::optional<std::string> tmux_session_name;
    std::optional<std::string> sandbox_profile;
    std::optional<model::PostSessionSummary> post_session;
    bool memory_loaded = false;
    std::optional<std::string> project_memory_slug;

    static SessionPublic from(const model::Session& s);
};

struct ListSessionsFilter {
    std::optional<std::string> runtime_kind;
};

nlohmann::ordered_json to_json(const RuntimeInfo& r);
nlohmann::ordered_json to_json(const SessionPublic& s);

}  // namespace velmora::runtime

VELMORA_DECLARE_READERS(velmora::runtime, CreateSessionArgs, ListSessionsFilter)
