#include "model/post_session_records.hpp"

#include "core/record.hpp"

namespace velmora::model {

namespace json = core::json;

#define F(name) VELMORA_FIELD(S, name)

constexpr auto describe(const PostSessionOptions*) {
    using S = PostSessionOptions;
    return json::record("struct PostSessionOptions", F(auto_test), F(auto_commit), F(auto_pr), F(test_cmd_override),
                        F(commit_message_template), F(pr_title_template), F(pr_body_template))
        .fields_default();
}

constexpr auto describe(const StepResult*) {
    using S = StepResult;
    return json::record("struct StepResult", F(passed), F(message));
}

constexpr auto describe(const PostSessionSummary*) {
    using S = PostSessionSummary;
    return json::record("struct PostSessionSummary", F(test), F(commit), F(pr));
}

#undef F

VELMORA_ORDERED_WRITERS(PostSessionOptions, StepResult, PostSessionSummary)

}  // namespace velmora::model

VELMORA_DEFINE_READERS(velmora::model, PostSessionOptions, StepResult, PostSessionSummary)
