#pragma once
// A session's creation arguments, and the mapping between them and the session's record in both
// directions: the record a start stores, and the arguments a retry or resume starts again with.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "model/post_session_records.hpp"
#include "model/session.hpp"

namespace velmora::runtime {

struct CreateSessionArgs {
    std::string runtime_kind;
    std::string workspace_path;
    std::string prompt;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::vector<std::string>> args;
    std::optional<std::string> project_id;
    std::optional<std::string> issue_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> task_id;
    std::optional<uint32_t> max_retries;
    std::optional<std::string> prior_session_id;
    std::optional<std::string> parent_session_id;
    std::optional<uint32_t> retry_count;
    std::optional<bool> sandbox;
    std::optional<std::string> sandbox_profile;
    std::optional<model::PostSessionOptions> post_session_options;
    std::optional<std::string> session_id_override;
    std::optional<bool> cloud_mirror;
    // Not given: the adapter decides (a Claude Code session reading plain text input needs the end).
    std::optional<bool> close_stdin_after_prompt;
    std::optional<bool> tmux;
    std::optional<std::string> mode_id;
};

// The page command's argument: the record's keys sit in an outer object that also owns auto_test,
// auto_commit, auto_pr, test_cmd, commit_message_template, pr_title_template and pr_body_template;
// each of those that is present overrides the same field of post_session_options (the given options,
// or the defaults when none were given).
core::Result<CreateSessionArgs> read_create_session_payload(const core::json::Value& v);

// The pending record of a new session `id` of `kind`, its events in `log_path`.
model::Session record_from_args(const std::string& id, const std::string& kind, const CreateSessionArgs& args,
                                std::string log_path);
// The arguments that start the record's session again: the same kind, folder, prompt, settings and
// counts. A record carries a sandbox profile only when its session ran inside the sandbox, so the
// arguments ask for the sandbox again: a new session must not run outside a boundary its user chose.
CreateSessionArgs args_from_record(const model::Session& record);

}  // namespace velmora::runtime
