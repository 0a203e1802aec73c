/*
 * Checks how session arguments and list filters are read from JSON, and how runtime and session
 * views are written back, without starting a manager or a process. Inputs come as objects with
 * named fields or as arrays with fields by position, and refusals are compared down to their
 * wording and column. Outputs are compared as whole compact strings, so a change in key order, in
 * null handling or in a default value fails a test.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "runtime/manager.hpp"

namespace velmora::runtime {
namespace {

TEST(CreateSessionArgsReader, FormsAndErrors) {
    // An empty error means the text must be accepted. Otherwise it is a part of the message, and
    // the position is left to the next test.
    struct Case { std::string text; std::optional<std::string> error; };
    const std::string three = R"("runtime_kind":"claude","workspace_path":"/w","prompt":"p")";
    // Unknown keys are skipped whatever their value, and a null optional field counts as unset. In
    // array form the first three elements are required and the rest may be missing: 2 elements are
    // too few, 3 are enough, and 22 are one more than the 21 fields. The row with 95 blanks shows
    // that space before the closing bracket does not count as elements.
    Case cases[] = {
        {"{" + three + "}", std::nullopt},
        {"{" + three + R"(,"unknown":[1,{}],"retry_count":null})", std::nullopt},
        {"{" + three + R"(,"prompt":"q"})", "duplicate field `prompt`"},
        {"{" + three + R"(,"retry_count":-1})", "invalid value: integer `-1`"},
        {"{" + three + R"(,"tmux":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"workspace_path":"/w","prompt":"p"})", "missing field `runtime_kind`"},
        {R"({"runtime_kind":"k","prompt":"p"})", "missing field `workspace_path`"},
        {R"(["claude","/w","p"])", std::nullopt},
        {R"(["claude","/w"])", "invalid length 2, expected struct CreateSessionArgs with 21 elements"},
        {"[\"claude\",\"/w\",\"p\"" + std::string(19 * 5, ' ') + "]", std::nullopt},
        {R"(["claude","/w","p",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
         "invalid length 22, expected fewer elements in array"},
        {R"("claude")", "invalid type: string \"claude\", expected struct CreateSessionArgs"},
    };
    for (auto& c : cases) {
        auto r = core::json::read_text<CreateSessionArgs>(c.text);
        if (!c.error) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().full();
            EXPECT_EQ(r->runtime_kind, "claude");
            EXPECT_FALSE(r->retry_count);
            EXPECT_FALSE(r->tmux);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().full().find(*c.error), std::string::npos) << r.error().full();
        }
    }
}

// The whole message, position included. The fields that are not required are read first, so a
// bad one among them is reported before a missing or bad required field and before a surplus element.
TEST(CreateSessionArgsReader, MessagesInFull) {
    const std::string three = R"("runtime_kind":"claude","workspace_path":"/w","prompt":"p")";
    // Eighteen nulls fill the optional positions after the three required ones; the nineteenth is
    // the surplus element.
    const std::string nulls19 = "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null";
    // The env row shows the order of reading: the bad prompt comes first in the text, yet env is
    // reported, at column 20 where its brackets close. In the long array the surplus wins over the
    // leading 5: 12 characters, 94 for the nulls with their commas, and the closing bracket make
    // column 107.
    const struct {
        std::string text, message;
    } cases[] = {
        {"{}", "missing field `runtime_kind` at line 1 column 2"},
        {R"({"runtime_kind":5})", "invalid type: integer `5`, expected a string at line 1 column 17"},
        {R"({"prompt":5,"env":[]})", "invalid type: sequence, expected a map at line 1 column 20"},
        {R"({"max_retries":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 18"},
        {"{" + three + R"(,"post_session_options":{"auto_pr":1}})",
         "invalid type: integer `1`, expected a boolean at line 1 column 95"},
        {"{" + three + R"(,"args":["a",2]})", "invalid type: integer `2`, expected a string at line 1 column 73"},
        {R"([5,"/w","p"])", "invalid type: integer `5`, expected a string at line 1 column 2"},
        {"[5,\"/w\",\"p\"," + nulls19 + "]", "invalid length 22, expected fewer elements in array at line 1 column 107"},
        {R"(["k","/w","p",null,5])", "invalid type: integer `5`, expected a sequence at line 1 column 20"},
        {"true", "invalid type: boolean `true`, expected struct CreateSessionArgs at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto r = core::json::read_text<CreateSessionArgs>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().full(), c.message) << c.text;
    }

    // This reader takes an already parsed value, yet its errors still carry the position in the
    // text. The parse result is used unchecked, so the text passed in must be well-formed JSON.
    auto payload = [](std::string text) {
        auto r = read_create_session_payload(*core::json::parse(text));
        return r ? std::string("read") : r.error().full();
    };
    // The column is the end of the bad value: 1 for the brace, 58 for the three fields, 11 for the
    // comma, key and colon, and 5 for "yes" make 75.
    EXPECT_EQ(payload("{" + three + R"(,"auto_pr":"yes"})"),
              R"(invalid type: string "yes", expected a boolean at line 1 column 75)");
    // Here auto_pr is bad too, but the missing field is reported: the ordinary arguments are read
    // before the flattened options.
    EXPECT_EQ(payload(R"({"auto_pr":"yes"})"), "missing field `runtime_kind` at line 1 column 17");
    EXPECT_EQ(payload(R"(["k","/w","p"])"), "read");
}

TEST(ListSessionsFilterReader, FormsAndMessages) {
    // An empty error stands for success, and kind is then what must be read. An empty object, an
    // empty array and a null field all mean no filter, while a bare null is refused. A repeated
    // key is reported where its second occurrence ends.
    const struct {
        const char* text;
        std::optional<std::string> kind;
        std::string error;
    } cases[] = {
        {"{}", std::nullopt, ""},
        {R"({"runtime_kind":null,"x":1})", std::nullopt, ""},
        {R"({"runtime_kind":"shell"})", "shell", ""},
        {R"(["codex"])", "codex", ""},
        {"[]", std::nullopt, ""},
        {R"(["a","b"])", std::nullopt, "invalid length 2, expected fewer elements in array at line 1 column 9"},
        {R"({"runtime_kind":1})", std::nullopt, "invalid type: integer `1`, expected a string at line 1 column 17"},
        {R"({"runtime_kind":"a","runtime_kind":"b"})", std::nullopt, "duplicate field `runtime_kind` at line 1 column 34"},
        {"null", std::nullopt, "invalid type: null, expected struct ListSessionsFilter at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto r = core::json::read_text<ListSessionsFilter>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().full();
            EXPECT_EQ(r->runtime_kind, c.kind) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().full(), c.error) << c.text;
        }
    }
}

// Texts are compared in full because key order and explicit nulls are part of what is checked.
TEST(RuntimeViews, ExactTexts) {
    const RuntimeInfo info{"claude", "Claude Code", {"stream", "resume"}, true, "1.0", std::nullopt, "a@b",
                           std::nullopt, false};
    EXPECT_EQ(core::json::compact(to_json(info)),
              R"({"kind":"claude","display_name":"Claude Code","capabilities":["stream","resume"],"available":true,)"
              R"("version":"1.0","binary_path":null,"account":"a@b","error":null,"is_custom":false})");
    EXPECT_EQ(core::json::compact(to_json(RuntimeInfo{})),
              R"({"kind":"","display_name":"","capabilities":[],"available":false,"version":null,"binary_path":null,)"
              R"("account":null,"error":null,"is_custom":false})");

    // Only pr is set in post_session, so test and commit must appear as null beside it. The exit
    // code of -1 checks that a negative number survives, and Stopping must come out in lower case.
    const model::Session s{.id = "i",
                           .runtime_kind = "codex",
                           .state = model::SessionState::Stopping,
                           .workspace_path = "/w",
                           .prompt = "p",
                           .started_at = "t0",
                           .ended_at = "t1",
                           .exit_code = -1,
                           .project_id = "pr",
                           .issue_id = "is",
                           .agent_id = "ag",
                           .task_id = "ta",
                           .log_path = "/l",
                           .retry_count = 2,
                           .max_retries = 3,
                           .parent_session_id = "pa",
                           .post_session = model::PostSessionSummary{.pr = model::StepResult{false, "no remote"}},
                           .sandbox_profile = "auto",
                           .memory_loaded = true,
                           .project_memory_slug = "slug"};
    SessionPublic view = SessionPublic::from(s);
    // Set on the view by hand after the conversion; the default session below shows the field as
    // null.
    view.tmux_session_name = "velmora-i";
    EXPECT_EQ(core::json::compact(to_json(view)),
              R"({"id":"i","runtime_kind":"codex","state":"stopping","workspace_path":"/w","prompt":"p",)"
              R"("started_at":"t0","ended_at":"t1","exit_code":-1,"project_id":"pr","issue_id":"is","agent_id":"ag",)"
              R"("task_id":"ta","cloud_sync_status":"local","log_path":"/l","retry_count":2,"max_retries":3,)"
              R"("parent_session_id":"pa","tmux_session_name":"velmora-i","sandbox_profile":"auto",)"
              R"("post_session":{"test":null,"commit":null,"pr":{"passed":false,"message":"no remote"}},)"
              R"("memory_loaded":true,"project_memory_slug":"slug"})");
    // Separates the two kinds of empty: plain strings come out as "" and counters as 0, while
    // optional fields become null. A session with no state set reads as pending.
    EXPECT_EQ(core::json::compact(to_json(SessionPublic::from(model::Session{}))),
              R"({"id":"","runtime_kind":"","state":"pending","workspace_path":"","prompt":"","started_at":null,)"
              R"("ended_at":null,"exit_code":null,"project_id":null,"issue_id":null,"agent_id":null,"task_id":null,)"
              R"("cloud_sync_status":"local","log_path":"","retry_count":0,"max_retries":0,"parent_session_id":null,)"
              R"("tmux_session_name":null,"sandbox_profile":null,"post_session":null,"memory_loaded":false,)"
              R"("project_memory_slug":null})");
}

TEST(CreateSessionArgsReader, FlattenedPayloadOverridesPostSessionOptions) {
    auto read = [](std::string text) { return read_create_session_payload(*core::json::parse(text)); };
    const std::string three = R"("runtime_kind":"claude","workspace_path":"/w","prompt":"p")";
    // The flat auto_pr of true beats the nested false, while auto_test, given just in the nested
    // object, is kept: the two sources are merged field by field.
    auto both = read("{" + three + R"(,"auto_pr":true,"post_session_options":{"auto_pr":false,"auto_test":true}})");
    ASSERT_TRUE(both) << both.error().full();
    EXPECT_TRUE(both->post_session_options->auto_pr);
    EXPECT_TRUE(both->post_session_options->auto_test);
    // Flat fields alone are enough to create the options object; what they leave out keeps its
    // default. The key test_cmd is stored as test_cmd_override.
    auto alone = read("{" + three + R"(,"auto_pr":true,"test_cmd":"make check"})");
    ASSERT_TRUE(alone);
    EXPECT_TRUE(alone->post_session_options->auto_pr);
    EXPECT_FALSE(alone->post_session_options->auto_commit);
    EXPECT_EQ(alone->post_session_options->test_cmd_override, "make check");
    // With no option given in either form the object stays unset, so callers must check it before
    // use.
    EXPECT_FALSE(read("{" + three + "}")->post_session_options);
    // A flat field of the wrong type refuses the whole payload and is not skipped like an unknown
    // key.
    EXPECT_FALSE(read("{" + three + R"(,"auto_pr":"yes"})"));
}

}  // namespace
}  // namespace velmora::runtime
