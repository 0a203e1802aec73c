#include "model/post_session_records.hpp"

namespace velmora::model {

namespace {

nlohmann::ordered_json step_or_null(const std::optional<StepResult>& r) {
    return r ? to_json(*r) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const PostSessionOptions& o) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["auto_test"] = o.auto_test;
    j["auto_commit"] = o.auto_commit;
    j["auto_pr"] = o.auto_pr;
    j["test_cmd_override"] = core::json::or_null(o.test_cmd_override);
    j["commit_message_template"] = core::json::or_null(o.commit_message_template);
    j["pr_title_template"] = core::json::or_null(o.pr_title_template);
    j["pr_body_template"] = core::json::or_null(o.pr_body_template);
    return j;
}

nlohmann::ordered_json to_json(const StepResult& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["passed"] = r.passed;
    j["message"] = r.message;
    return j;
}

nlohmann::ordered_json to_json(const PostSessionSummary& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["test"] = step_or_null(s.test);
    j["commit"] = step_or_null(s.commit);
    j["pr"] = step_or_null(s.pr);
    return j;
}

}  // namespace velmora::model

namespace velmora::core::json {

using model::PostSessionOptions;
using model::PostSessionSummary;
using model::StepResult;

Result<PostSessionOptions> FromJson<PostSessionOptions>::read(const Value& v, const ReadOptions& opts) {
    RecordOptions ro;
    ro.read = opts;
    VTRY(auto r, RecordReader::open(v, "struct PostSessionOptions",
                                    {"auto_test", "auto_commit", "auto_pr", "test_cmd_override",
                                     "commit_message_template", "pr_title_template", "pr_body_template"},
                                    ro));
    PostSessionOptions o;
    VTRY(o.auto_test, r.or_default<bool>("auto_test", false));
    VTRY(o.auto_commit, r.or_default<bool>("auto_commit", false));
    VTRY(o.auto_pr, r.or_default<bool>("auto_pr", false));
    VTRY(o.test_cmd_override, r.optional<std::string>("test_cmd_override"));
    VTRY(o.commit_message_template, r.optional<std::string>("commit_message_template"));
    VTRY(o.pr_title_template, r.optional<std::string>("pr_title_template"));
    VTRY(o.pr_body_template, r.optional<std::string>("pr_body_template"));
    VTRY_VOID(r.finish());
    return o;
}

Result<StepResult> FromJson<StepResult>::read(const Value& v, const ReadOptions& opts) {
    RecordOptions ro;
    ro.read = opts;
    VTRY(auto r, RecordReader::open(v, "struct StepResult", {"passed", "message"}, ro));
    StepResult s;
    VTRY(s.passed, r.required<bool>("passed"));
    VTRY(s.message, r.required<std::string>("message"));
    VTRY_VOID(r.finish());
    return s;
}

Result<PostSessionSummary> FromJson<PostSessionSummary>::read(const Value& v, const ReadOptions& opts) {
    RecordOptions ro;
    ro.read = opts;
    VTRY(auto r, RecordReader::open(v, "struct PostSessionSummary", {"test", "commit", "pr"}, ro));
    PostSessionSummary s;
    VTRY(s.test, r.optional<StepResult>("test"));
    VTRY(s.commit, r.optional<StepResult>("commit"));
    VTRY(s.pr, r.optional<StepResult>("pr"));
    VTRY_VOID(r.finish());
    return s;
}

}  // namespace velmora::core::json
