#pragma once
// The records that carry post-session automation in and out of a session: what to do after a
// completed session, the outcome of each step, and the summary stored in the session record.
//
// Writers put every field in declared order, absent values as null. Readers (read<T> through the
// FromJson specialisations below) ignore unknown keys and refuse a key given twice; a record may
// also come as an array of its fields.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::model {

struct PostSessionOptions {
    bool auto_test = false;
    bool auto_commit = false;
    bool auto_pr = false;
    // Split on white space; blank means "detect the test command".
    std::optional<std::string> test_cmd_override;
    // Absent: the default texts of the post-session run. Placeholders "{session_id}",
    // "{runtime_kind}" and "{prompt_first_line}".
    std::optional<std::string> commit_message_template;
    std::optional<std::string> pr_title_template;
    std::optional<std::string> pr_body_template;

    bool operator==(const PostSessionOptions&) const = default;
};

struct StepResult {
    bool passed = false;
    std::string message;  // one line

    bool operator==(const StepResult&) const = default;
};

// Each step absent when it was not asked for.
struct PostSessionSummary {
    std::optional<StepResult> test;
    std::optional<StepResult> commit;
    std::optional<StepResult> pr;

    bool operator==(const PostSessionSummary&) const = default;
};

nlohmann::ordered_json to_json(const PostSessionOptions& o);
nlohmann::ordered_json to_json(const StepResult& r);
nlohmann::ordered_json to_json(const PostSessionSummary& s);

}  // namespace velmora::model

// PostSessionOptions: every key may be missing (switches false, texts absent); null reads as
// absent for a text and is a type error for a switch. StepResult: both keys required.
// PostSessionSummary: each key may be missing or null (absent).
VELMORA_DECLARE_READERS(velmora::model, PostSessionOptions, StepResult, PostSessionSummary)
