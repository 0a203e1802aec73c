// Views of runtimes and sessions, and the readers of the page commands' argument records.
#include "runtime/views.hpp"

#include "core/json.hpp"
#include "core/record.hpp"

namespace velmora::runtime {

// ---- Views ----

RuntimeInfo RuntimeInfo::make(const adapters::RuntimeAdapter& a, adapters::AdapterDetection d) {
    // The braces fill RuntimeInfo by position, so this order must match the order of its fields.
    // The adapter supplies what is fixed for its kind and the detection what was found; `d` is
    // taken by value so that its strings can be moved out.
    return {std::string(a.kind()), std::string(a.display_name()), a.capabilities(), d.available, std::move(d.version),
            std::move(d.binary_path), std::move(d.account), std::move(d.error), a.is_custom()};
}

// Filled by position as well: a field added to SessionPublic needs its value at the same place
// here, and two neighbours of the same type, such as issue_id and agent_id, would swap without a
// compile error. The lone nullopt is tmux_session_name, which this view leaves empty.
SessionPublic SessionPublic::from(const model::Session& s) {
    return {s.id,           s.runtime_kind,  std::string(model::name_of(s.state)),
            s.workspace_path, s.prompt,      s.started_at,
            s.ended_at,     s.exit_code,     s.project_id,
            s.issue_id,     s.agent_id,      s.task_id,
            s.cloud_sync_status, s.log_path, s.retry_count,
            s.max_retries,  s.parent_session_id, std::nullopt,
            s.sandbox_profile, s.post_session, s.memory_loaded,
            s.project_memory_slug};
}

// ---- The descriptions of the views and the argument records ----

VELMORA_RECORD(RuntimeInfo, field(kind), field(display_name), field(capabilities), field(available), field(version),
               field(binary_path), field(account), field(error), field(is_custom))

VELMORA_RECORD(SessionPublic, field(id), field(runtime_kind), field(state), field(workspace_path), field(prompt),
               field(started_at), field(ended_at), field(exit_code), field(project_id), field(issue_id),
               field(agent_id), field(task_id), field(cloud_sync_status), field(log_path), field(retry_count),
               field(max_retries), field(parent_session_id), field(tmux_session_name), field(sandbox_profile),
               field(post_session), field(memory_loaded), field(project_memory_slug))

// Only the first three are required; a bad value among the others is reported before a missing
// one of them.
VELMORA_RECORD(CreateSessionArgs, field(runtime_kind), field(workspace_path), field(prompt), field(env), field(args),
               field(project_id), field(issue_id), field(agent_id), field(task_id), field(max_retries),
               field(prior_session_id), field(parent_session_id), field(retry_count), field(sandbox),
               field(sandbox_profile), field(post_session_options), field(session_id_override), field(cloud_mirror),
               field(close_stdin_after_prompt), field(tmux), field(mode_id), required_fields_last)

VELMORA_RECORD(ListSessionsFilter, field(runtime_kind))

namespace {

// The keys of the session-creation command's argument that stand beside the record's own.
struct PostSessionOverrides {
    // Optional rather than plain bool, so that a key sent as false can be told from a key that was
    // not sent.
    std::optional<bool> auto_test;
    std::optional<bool> auto_commit;
    std::optional<bool> auto_pr;
    std::optional<std::string> test_cmd;
    std::optional<std::string> commit_message_template;
    std::optional<std::string> pr_title_template;
    std::optional<std::string> pr_body_template;
};

VELMORA_RECORD_AS(PostSessionOverrides, "struct RuntimeCreateSessionPayload", field(auto_test), field(auto_commit),
                  field(auto_pr), field(test_cmd), field(commit_message_template), field(pr_title_template),
                  field(pr_body_template), objects_only)

}  // namespace

VELMORA_ORDERED_WRITERS(RuntimeInfo, SessionPublic)

core::Result<CreateSessionArgs> read_create_session_payload(const core::json::Value& v) {
    // The record is read first and its error ends the call, so the override keys are looked at
    // only once the record itself is valid.
    VTRY(auto args, core::json::read<CreateSessionArgs>(v));
    // The overrides are found by key name, so a value that reads as a record without being an
    // object can carry none.
    if (!v.is_object()) return args;
    VTRY(auto o, core::json::read_record<PostSessionOverrides>(v, core::json::ReadOptions{}));
    // This asks whether a key is present, not what it holds: auto_test sent as false still counts.
    // With no override at all, post_session_options stays as it was read, and an absent one is not
    // turned into a set of defaults.
    if (!(o.auto_test || o.auto_commit || o.auto_pr || o.test_cmd || o.commit_message_template || o.pr_title_template ||
          o.pr_body_template))
        return args;
    // The overrides are laid over the nested options, or over the defaults when there are none.
    // With nested auto_test and auto_commit both true and auto_commit false beside the record, the
    // result keeps auto_test true and has auto_commit false.
    auto opts = args.post_session_options.value_or(model::PostSessionOptions{});
    if (o.auto_test) opts.auto_test = *o.auto_test;
    if (o.auto_commit) opts.auto_commit = *o.auto_commit;
    if (o.auto_pr) opts.auto_pr = *o.auto_pr;
    // The key test_cmd lands in a field of another name, test_cmd_override. Here and below, a
    // string that was sent replaces the nested one even when it is empty.
    if (o.test_cmd) opts.test_cmd_override = std::move(o.test_cmd);
    if (o.commit_message_template) opts.commit_message_template = std::move(o.commit_message_template);
    if (o.pr_title_template) opts.pr_title_template = std::move(o.pr_title_template);
    if (o.pr_body_template) opts.pr_body_template = std::move(o.pr_body_template);
    args.post_session_options = std::move(opts);
    return args;
}

}  // namespace velmora::runtime

// ---- Readers of the argument records ----

VELMORA_DEFINE_READERS(velmora::runtime, CreateSessionArgs, ListSessionsFilter)
