#include "model/session.hpp"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

namespace velmora::model {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 6> kStateNames = {"pending",   "running", "stopping",
                                                         "completed", "failed",  "stopped"};
constexpr std::array<std::string_view, 6> kStateDisplay = {"Pending",   "Running", "Stopping",
                                                           "Completed", "Failed",  "Stopped"};

using core::json::or_null;

template <class T>
J record_or_null(const std::optional<T>& v) {
    return v ? to_json(*v) : J(nullptr);
}

}  // namespace

std::string_view name_of(SessionState s) { return kStateNames[static_cast<size_t>(s)]; }
std::string_view display_name(SessionState s) { return kStateDisplay[static_cast<size_t>(s)]; }

J to_json(const Session& s) {
    J j = J::object();
    j["id"] = s.id;
    j["runtime_kind"] = s.runtime_kind;
    j["runtime_id"] = or_null(s.runtime_id);
    j["state"] = name_of(s.state);
    j["workspace_path"] = s.workspace_path;
    j["prompt"] = s.prompt;
    j["started_at"] = or_null(s.started_at);
    j["ended_at"] = or_null(s.ended_at);
    j["exit_code"] = or_null(s.exit_code);
    j["project_id"] = or_null(s.project_id);
    j["issue_id"] = or_null(s.issue_id);
    j["agent_id"] = or_null(s.agent_id);
    j["task_id"] = or_null(s.task_id);
    j["cloud_sync_status"] = s.cloud_sync_status;
    j["log_path"] = s.log_path;
    j["retry_count"] = s.retry_count;
    j["max_retries"] = s.max_retries;
    j["parent_session_id"] = or_null(s.parent_session_id);
    J env = J::object();
    for (const auto& [k, v] : s.env) env[k] = v;
    j["env"] = std::move(env);
    j["args"] = s.args;
    j["post_session"] = record_or_null(s.post_session);
    j["post_session_options"] = record_or_null(s.post_session_options);
    j["sandbox_profile"] = or_null(s.sandbox_profile);
    j["memory_loaded"] = s.memory_loaded;
    j["project_memory_slug"] = or_null(s.project_memory_slug);
    return j;
}

std::string to_pretty(const Session& s) { return core::json::pretty(to_json(s)); }

core::Result<Session> read_session(std::string_view text) { return core::json::read_text<Session>(text); }

core::Result<void> write_session_text(const fs::path& file, std::string_view pretty) {
    return with_context(core::write_file_atomic(file, pretty, 0600), fmt::format("writing {}", file.string()));
}

core::Result<void> write_session_file(const fs::path& file, const Session& s) {
    return write_session_text(file, to_pretty(s));
}

std::vector<Session> load_session_records(const fs::path& sessions_root) {
    std::vector<Session> out;
    std::error_code ec;
    fs::directory_iterator it(sessions_root, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // symlink_status: a link to a folder is not taken.
        std::error_code sec;
        const auto st = it->symlink_status(sec);
        if (sec || st.type() != fs::file_type::directory) continue;

        const fs::path meta = it->path() / kMetaFileName;
        core::remove_stale_temp_files(meta);
        struct stat probe {};
        if (::stat(meta.c_str(), &probe) != 0) continue;
        auto bytes = core::read_file(meta);
        if (!bytes) continue;

        auto session = read_session(*bytes);
        if (!session) {
            spdlog::warn("session meta parse failed{}{}", core::kv("error", session.error().full()),
                         core::kv("path", meta.string()));
            continue;
        }
        out.push_back(std::move(*session));
    }
    return out;
}

bool fail_if_orphaned(Session& s, std::string_view now) {
    if (!is_active(s.state) || s.task_id) return false;
    s.state = SessionState::Failed;
    if (!s.ended_at) s.ended_at = std::string(now);
    return true;
}

void reconcile_orphaned_sessions(std::vector<Session>& sessions,
                                 const std::function<core::Result<void>(const Session&)>& persist) {
    for (auto& s : sessions) {
        if (!fail_if_orphaned(s, core::now_rfc3339())) continue;
        if (auto written = persist(s); !written) {
            spdlog::warn("reconcile: persisting orphaned session failed{}{}", core::kv("session_id", s.id),
                         core::kv("error", written.error().full()));
        } else {
            spdlog::info("reconcile: marked orphaned standalone session failed (app restarted){}",
                         core::kv("session_id", s.id));
        }
    }
}

}  // namespace velmora::model

namespace velmora::core::json {

using model::PostSessionOptions;
using model::PostSessionSummary;
using model::Session;
using model::SessionState;

Result<SessionState> FromJson<SessionState>::read(const Value& v, const ReadOptions& opts) {
    if (!v.is_string() && !v.is_object()) return std::unexpected(error_at(v, "expected value", opts));
    VariantOptions vo;
    vo.read = opts;
    vo.allow_tagged_unit = true;
    VTRY(size_t k, read_variant(v, model::kStateNames, vo));
    return static_cast<SessionState>(k);
}

Result<Session> FromJson<Session>::read(const Value& v, const ReadOptions& opts) {
    RecordOptions ro;
    ro.read = opts;
    VTRY(auto r, RecordReader::open(v, "struct Session",
                                    {"id",
                                     "runtime_kind",
                                     "runtime_id",
                                     "state",
                                     "workspace_path",
                                     "prompt",
                                     "started_at",
                                     "ended_at",
                                     "exit_code",
                                     "project_id",
                                     "issue_id",
                                     "agent_id",
                                     "task_id",
                                     "cloud_sync_status",
                                     "log_path",
                                     "retry_count",
                                     "max_retries",
                                     "parent_session_id",
                                     "env",
                                     "args",
                                     "post_session",
                                     "post_session_options",
                                     "sandbox_profile",
                                     "memory_loaded",
                                     "project_memory_slug"},
                                    ro));
    Session s;
    VTRY(s.id, r.required<std::string>("id"));
    VTRY(s.runtime_kind, r.required<std::string>("runtime_kind"));
    VTRY(s.runtime_id, r.optional<std::string>("runtime_id"));
    VTRY(s.state, r.required<SessionState>("state"));
    VTRY(s.workspace_path, r.required<std::string>("workspace_path"));
    VTRY(s.prompt, r.required<std::string>("prompt"));
    VTRY(s.started_at, r.optional<std::string>("started_at"));
    VTRY(s.ended_at, r.optional<std::string>("ended_at"));
    VTRY(s.exit_code, r.optional<int32_t>("exit_code"));
    VTRY(s.project_id, r.optional<std::string>("project_id"));
    VTRY(s.issue_id, r.optional<std::string>("issue_id"));
    VTRY(s.agent_id, r.optional<std::string>("agent_id"));
    VTRY(s.task_id, r.optional<std::string>("task_id"));
    VTRY(s.cloud_sync_status, r.required<std::string>("cloud_sync_status"));
    VTRY(s.log_path, r.required<std::string>("log_path"));
    VTRY(s.retry_count, r.or_default<uint32_t>("retry_count", 0));
    VTRY(s.max_retries, r.or_default<uint32_t>("max_retries", 0));
    VTRY(s.parent_session_id, r.optional<std::string>("parent_session_id"));
    VTRY(s.env, (r.or_default<std::map<std::string, std::string>>("env", {})));
    VTRY(s.args, r.or_default<std::vector<std::string>>("args", {}));
    VTRY(s.post_session, r.optional<PostSessionSummary>("post_session"));
    VTRY(s.post_session_options, r.optional<PostSessionOptions>("post_session_options"));
    VTRY(s.sandbox_profile, r.optional<std::string>("sandbox_profile"));
    VTRY(s.memory_loaded, r.or_default<bool>("memory_loaded", false));
    VTRY(s.project_memory_slug, r.optional<std::string>("project_memory_slug"));
    VTRY_VOID(r.finish());
    return s;
}

}  // namespace velmora::core::json
