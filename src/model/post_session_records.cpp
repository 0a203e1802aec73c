/*
 * Derives the JSON writers and readers of the post-session records from one field list each.
 */
#include "model/post_session_records.hpp"

#include "core/record.hpp"

namespace velmora::model {

namespace json = core::json;

// The order listed here is the written key order, and fields_default is what lets a file omit the
// switches.
VELMORA_RECORD(PostSessionOptions, field(auto_test), field(auto_commit), field(auto_pr), field(test_cmd_override),
               field(commit_message_template), field(pr_title_template), field(pr_body_template), fields_default)

VELMORA_RECORD(StepResult, field(passed), field(message))

VELMORA_RECORD(PostSessionSummary, field(test), field(commit), field(pr))

VELMORA_ORDERED_WRITERS(PostSessionOptions, StepResult, PostSessionSummary)

}  // namespace velmora::model

VELMORA_DEFINE_READERS(velmora::model, PostSessionOptions, StepResult, PostSessionSummary)
