// Views of runtimes and sessions, and the readers of the page commands' argument records.
#include "runtime/manager.hpp"

#include <algorithm>

#include "core/json.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;
using model::SessionEvent;
using model::SessionState;
using namespace std::chrono_literals;

// ---- Views ----

RuntimeInfo RuntimeInfo::make(const adapters::RuntimeAdapter& a, adapters::AdapterDetection d) {
    // The detection was taken by value, so its strings are moved out; the adapter's names are
    // copied into strings the result owns.
    return {std::string(a.kind()), std::string(a.display_name()), a.capabilities(), d.available, std::move(d.version),
            std::move(d.binary_path), std::move(d.account), std::move(d.error), a.is_custom()};
}

SessionPublic SessionPublic::from(const model::Session& s) {
    // The values are matched to fields by position, so their order must follow the declaration of
    // SessionPublic. Many neighbours share a type, and swapping two of them would still compile.
    // The bare nullopt is the tmux session name, which launch_tmux sets afterwards. Callers hold
    // the record's lock during the call.
    return {s.id,           s.runtime_kind,  std::string(model::name_of(s.state)),
            s.workspace_path, s.prompt,      s.started_at,
            s.ended_at,     s.exit_code,     s.project_id,
            s.issue_id,     s.agent_id,      s.task_id,
            s.cloud_sync_status, s.log_path, s.retry_count,
            s.max_retries,  s.parent_session_id, std::nullopt,
            s.sandbox_profile, s.post_session, s.memory_loaded,
            s.project_memory_slug};
}


nlohmann::ordered_json to_json(const RuntimeInfo& r) {
    // An ordered object keeps its keys in the order they are inserted here. Optional fields
    // without a value still get their key, with null.
    nlohmann::ordered_json j;
    j["kind"] = r.kind;
    j["display_name"] = r.display_name;
    j["capabilities"] = r.capabilities;
    j["available"] = r.available;
    j["version"] = core::json::or_null(r.version);
    j["binary_path"] = core::json::or_null(r.binary_path);
    j["account"] = core::json::or_null(r.account);
    j["error"] = core::json::or_null(r.error);
    j["is_custom"] = r.is_custom;
    return j;
}

nlohmann::ordered_json to_json(const SessionPublic& s) {
    nlohmann::ordered_json j;
    j["id"] = s.id;
    j["runtime_kind"] = s.runtime_kind;
    j["state"] = s.state;
    j["workspace_path"] = s.workspace_path;
    j["prompt"] = s.prompt;
    j["started_at"] = core::json::or_null(s.started_at);
    j["ended_at"] = core::json::or_null(s.ended_at);
    j["exit_code"] = core::json::or_null(s.exit_code);
    j["project_id"] = core::json::or_null(s.project_id);
    j["issue_id"] = core::json::or_null(s.issue_id);
    j["agent_id"] = core::json::or_null(s.agent_id);
    j["task_id"] = core::json::or_null(s.task_id);
    j["cloud_sync_status"] = s.cloud_sync_status;
    j["log_path"] = s.log_path;
    j["retry_count"] = s.retry_count;
    j["max_retries"] = s.max_retries;
    j["parent_session_id"] = core::json::or_null(s.parent_session_id);
    j["tmux_session_name"] = core::json::or_null(s.tmux_session_name);
    j["sandbox_profile"] = core::json::or_null(s.sandbox_profile);
    // A default-built JSON value is null, so a session without a post-session result shows null
    // here instead of an empty object.
    j["post_session"] = s.post_session ? model::to_json(*s.post_session) : nlohmann::ordered_json();
    j["memory_loaded"] = s.memory_loaded;
    j["project_memory_slug"] = core::json::or_null(s.project_memory_slug);
    return j;
}

core::Result<CreateSessionArgs> read_create_session_payload(const core::json::Value& v) {
    // The same value is read twice: first as the plain arguments, then for seven flat keys that
    // are folded into post_session_options.
    VTRY(auto args, core::json::read<CreateSessionArgs>(v));
    // Flat keys exist only in an object; a value of another form that passed the first read is
    // answered as it was read.
    if (!v.is_object()) return args;
    core::json::RecordOptions ro;
    ro.allow_array = false;
    VTRY(auto r, core::json::RecordReader::open(v, "struct RuntimeCreateSessionPayload",
                                                {"auto_test", "auto_commit", "auto_pr", "test_cmd",
                                                 "commit_message_template", "pr_title_template", "pr_body_template"},
                                                ro));
    VTRY(auto auto_test, r.optional<bool>("auto_test"));
    VTRY(auto auto_commit, r.optional<bool>("auto_commit"));
    VTRY(auto auto_pr, r.optional<bool>("auto_pr"));
    VTRY(auto test_cmd, r.optional<std::string>("test_cmd"));
    VTRY(auto commit_tpl, r.optional<std::string>("commit_message_template"));
    VTRY(auto title_tpl, r.optional<std::string>("pr_title_template"));
    VTRY(auto body_tpl, r.optional<std::string>("pr_body_template"));
    // This tests presence, not truth: auto_test given as false still counts. With none of the
    // seven given, post_session_options stays as read, possibly absent, and no default options are
    // created.
    if (!(auto_test || auto_commit || auto_pr || test_cmd || commit_tpl || title_tpl || body_tpl)) return args;
    // Flat keys are laid over the nested options. Nested auto_test true and auto_commit true with
    // a flat auto_commit false end as true and false; options not named flat keep their nested or
    // default value.
    auto opts = args.post_session_options.value_or(model::PostSessionOptions{});
    if (auto_test) opts.auto_test = *auto_test;
    if (auto_commit) opts.auto_commit = *auto_commit;
    if (auto_pr) opts.auto_pr = *auto_pr;
    // An empty string counts as given too, and replaces the nested value.
    if (test_cmd) opts.test_cmd_override = test_cmd;
    if (commit_tpl) opts.commit_message_template = commit_tpl;
    if (title_tpl) opts.pr_title_template = title_tpl;
    if (body_tpl) opts.pr_body_template = body_tpl;
    args.post_session_options = std::move(opts);
    return args;
}

// ---- Views ----

asio::awaitable<std::vector<RuntimeInfo>> RuntimeManager::list() const {
    std::vector<RuntimeInfo> out;
    // Detections are awaited one after another, so the time this takes is the sum of them all.
    for (auto& [kind, a] : adapters_.snapshot()) out.push_back(RuntimeInfo::make(*a, co_await a->detect()));
    // Ordering by kind makes the answer independent of the order in which the registry hands out
    // its adapters.
    std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.kind < y.kind; });
    co_return out;
}

asio::awaitable<std::vector<SessionPublic>> RuntimeManager::list_sessions(std::optional<ListSessionsFilter> f) const {
    std::vector<SessionPublic> out;
    // Records are locked one at a time, so the list is no single moment's picture: a session
    // copied early may change state before the last one is read.
    for (auto& [id, rec] : sessions_.snapshot()) {
        auto s = co_await rec->lock();
        // A missing filter and a filter without a kind both match all sessions. The kind is
        // compared exactly, and an unknown one gives an empty list, not an error.
        if (!f || !f->runtime_kind || *f->runtime_kind == s->runtime_kind) out.push_back(SessionPublic::from(*s));
    }
    // Newest first, with sessions that have no start time at the end: starts at 09:00, none and
    // 10:00 come out as 10:00, 09:00, none. The times are compared as text, which follows real
    // time as long as they share one format and offset.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.started_at.has_value() != b.started_at.has_value()) return a.started_at.has_value();
        // Two sessions without a start time compare false both ways, as the sort requires, and
        // keep their snapshot order.
        return a.started_at && *a.started_at > *b.started_at;
    });
    co_return out;
}

asio::awaitable<core::Result<SessionPublic>> RuntimeManager::get_session(std::string id) const {
    auto rec = sessions_.get(id);
    if (!rec) co_return core::failf("session {} not found", id);
    // The lock lives until the view has been copied, so the answer cannot mix fields from before
    // and after an update.
    auto s = co_await (*rec)->lock();
    co_return SessionPublic::from(*s);
}

}  // namespace velmora::runtime

// ---- Readers of the argument records ----

namespace velmora::core::json {

using runtime::CreateSessionArgs;

Result<CreateSessionArgs> FromJson<CreateSessionArgs>::read(const Value& v, const ReadOptions& opts) {
    RecordOptions ro;
    ro.read = opts;
    VTRY(auto r, RecordReader::open(v, "struct CreateSessionArgs",
                                    {"runtime_kind", "workspace_path", "prompt", "env", "args", "project_id",
                                     "issue_id", "agent_id", "task_id", "max_retries", "prior_session_id",
                                     "parent_session_id", "retry_count", "sandbox", "sandbox_profile",
                                     "post_session_options", "session_id_override", "cloud_mirror",
                                     "close_stdin_after_prompt", "tmux", "mode_id"},
                                    ro));
    CreateSessionArgs a;
    // Field values in declaration order, so a type error names the first bad field.
    VTRY(auto env, (r.optional<std::map<std::string, std::string>>("env")));
    VTRY(a.args, r.optional<std::vector<std::string>>("args"));
    a.env = std::move(env);
    VTRY(a.project_id, r.optional<std::string>("project_id"));
    VTRY(a.issue_id, r.optional<std::string>("issue_id"));
    VTRY(a.agent_id, r.optional<std::string>("agent_id"));
    // Presence alone matters to the start: with a task id, even an empty one, start_session_inner
    // makes no cloud mirror.
    VTRY(a.task_id, r.optional<std::string>("task_id"));
    VTRY(a.max_retries, r.optional<uint32_t>("max_retries"));
    // An empty string is accepted here; continued_origin treats it like a missing id, and does the
    // same for the parent's.
    VTRY(a.prior_session_id, r.optional<std::string>("prior_session_id"));
    VTRY(a.parent_session_id, r.optional<std::string>("parent_session_id"));
    VTRY(a.retry_count, r.optional<uint32_t>("retry_count"));
    VTRY(a.sandbox, r.optional<bool>("sandbox"));
    // A profile alone does not ask for a sandbox: build_command reads it only when sandbox is
    // true, and takes "auto" when it is missing.
    VTRY(a.sandbox_profile, r.optional<std::string>("sandbox_profile"));
    VTRY(a.post_session_options, r.optional<model::PostSessionOptions>("post_session_options"));
    // Only the type is checked here; start_session_inner validates the id before using it.
    VTRY(a.session_id_override, r.optional<std::string>("session_id_override"));
    // Left empty when missing, since the default belongs to the start: no cloud_mirror means true
    // there, while no tmux means false.
    VTRY(a.cloud_mirror, r.optional<bool>("cloud_mirror"));
    VTRY(a.close_stdin_after_prompt, r.optional<bool>("close_stdin_after_prompt"));
    VTRY(a.tmux, r.optional<bool>("tmux"));
    VTRY(a.mode_id, r.optional<std::string>("mode_id"));
    // Comes before the required fields, so an error found here or in an optional field is reported
    // ahead of a missing prompt.
    VTRY_VOID(r.finish());
    // Required means present, not filled: whether the kind is valid and registered is decided by
    // start_session_inner.
    VTRY(a.runtime_kind, r.required<std::string>("runtime_kind"));
    VTRY(a.workspace_path, r.required<std::string>("workspace_path"));
    VTRY(a.prompt, r.required<std::string>("prompt"));
    return a;
}

Result<runtime::ListSessionsFilter> FromJson<runtime::ListSessionsFilter>::read(const Value& v,
                                                                               const ReadOptions& opts) {
    RecordOptions ro;
    ro.read = opts;
    VTRY(auto r, RecordReader::open(v, "struct ListSessionsFilter", {"runtime_kind"}, ro));
    runtime::ListSessionsFilter f;
    // May stay empty, so a filter object without the key lists sessions of all kinds.
    VTRY(f.runtime_kind, r.optional<std::string>("runtime_kind"));
    VTRY_VOID(r.finish());
    return f;
}

}  // namespace velmora::core::json
