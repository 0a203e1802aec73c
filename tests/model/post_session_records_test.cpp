/*
 * Checks how three records are read from JSON and written back: the options, one step's result and
 * the summary of steps. The table rows pair a text with either the record it must give or the
 * complete error message, and a shared helper picks the check from which of the two a row holds.
 * Error texts include line and column, so editing the JSON in a row can move the column that the
 * row expects. The last test reads parsed JSON instead of text, where errors have no position.
 */
#include "model/post_session_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/json.hpp"

namespace velmora::model {
namespace {

using core::json::compact;
using core::json::read_text;

TEST(PostSessionOptions, EmptyObjectReadsAsDefaultsAndWritesEverySevenKeys) {
    auto o = read_text<PostSessionOptions>("{}");
    ASSERT_TRUE(o) << o.error().full();
    EXPECT_EQ(*o, PostSessionOptions{});
    // Absent optionals are written as null rather than left out, and the keys come in a fixed
    // order, so this is a comparison of the whole text.
    EXPECT_EQ(compact(to_json(*o)),
              R"({"auto_test":false,"auto_commit":false,"auto_pr":false,"test_cmd_override":null,)"
              R"("commit_message_template":null,"pr_title_template":null,"pr_body_template":null})");
}

TEST(PostSessionOptions, FullRecordRoundTrips) {
    // The strings hold a non-ASCII dash, a line break and quotes, so the round trip also covers
    // escaping.
    PostSessionOptions o{.auto_test = true,
                         .auto_commit = true,
                         .auto_pr = false,
                         .test_cmd_override = "make check",
                         .commit_message_template = "session {session_id} \u2014 {runtime_kind}",
                         .pr_title_template = std::nullopt,
                         .pr_body_template = "line\n\"quoted\""};
    auto back = read_text<PostSessionOptions>(compact(to_json(o)));
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, o);
}

TEST(PostSessionSummary, OnlyTheCommitStepIsWrittenWithTheOthersNull) {
    PostSessionSummary s{.test = std::nullopt, .commit = StepResult{true, "committed abc123"}, .pr = std::nullopt};
    EXPECT_EQ(compact(to_json(s)), R"({"test":null,"commit":{"passed":true,"message":"committed abc123"},"pr":null})");
    auto back = read_text<PostSessionSummary>(compact(to_json(s)));
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, s);
}

// What each reader makes of a text: the record, or the whole error message.
struct ReadCase {
    const char* name;
    const char* text;
    // The std::string alternative means that reading must fail with exactly that message; a record
    // alternative means success.
    std::variant<PostSessionOptions, StepResult, PostSessionSummary, std::string> expected;
};

// T must be the record type the row holds, since std::get<T> throws on another alternative.
template <class T>
void check_case(const ReadCase& c) {
    auto got = read_text<T>(c.text);
    if (const auto* msg = std::get_if<std::string>(&c.expected)) {
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().full(), *msg) << c.name;
    } else {
        ASSERT_TRUE(got) << c.name << ": " << got.error().full();
        EXPECT_EQ(*got, std::get<T>(c.expected)) << c.name;
    }
}

TEST(PostSessionRecords, ReadersDefaultsAndErrors) {
    // Columns count from 1 and point at the last character of the offending token. In
    // {"auto_test":null} the null fills columns 14 to 17, hence 17. A repeated key is reported at
    // the closing quote of its second occurrence, here column 29, before its value is read.
    const ReadCase options[] = {
        {"null text is absent", R"({"test_cmd_override":null})", PostSessionOptions{}},
        {"unknown keys ignored", R"({"auto_pr":true,"extra":{"a":[1,2]},"x":null})",
         PostSessionOptions{.auto_pr = true}},
        {"array form", R"([true,false,true,"npm test"])",
         PostSessionOptions{.auto_test = true, .auto_pr = true, .test_cmd_override = "npm test"}},
        {"null switch is a type error", R"({"auto_test":null})",
         std::string("invalid type: null, expected a boolean at line 1 column 17")},
        {"switch as a string", R"({"auto_commit":"yes"})",
         std::string("invalid type: string \"yes\", expected a boolean at line 1 column 20")},
        {"template as a number", R"({"pr_title_template":5})",
         std::string("invalid type: integer `5`, expected a string at line 1 column 22")},
        {"repeated key", R"({"auto_test":true,"auto_test":false})",
         std::string("duplicate field `auto_test` at line 1 column 29")},
        {"not an object", R"("auto")",
         std::string("invalid type: string \"auto\", expected struct PostSessionOptions at line 1 column 6")},
    };
    for (const auto& c : options) check_case<PostSessionOptions>(c);

    // Both keys of a step are required, though an empty message is accepted. A missing key is
    // noticed at the closing brace, so {"passed":true} reports column 15.
    const ReadCase steps[] = {
        {"empty message, extra key", R"({"passed":true,"message":"","note":1})", StepResult{true, ""}},
        {"no message", R"({"passed":true})", std::string("missing field `message` at line 1 column 15")},
        {"no passed", R"({"message":"ok"})", std::string("missing field `passed` at line 1 column 16")},
        {"repeated passed", R"({"passed":true,"passed":false,"message":""})",
         std::string("duplicate field `passed` at line 1 column 23")},
        {"null message", R"({"passed":false,"message":null})",
         std::string("invalid type: null, expected a string at line 1 column 30")},
    };
    for (const auto& c : steps) check_case<StepResult>(c);

    // A missing step and a null step read the same. An error inside a step ends the whole read:
    // the column 23 below is the brace that closes the inner object.
    const ReadCase summaries[] = {
        {"every key missing", "{}", PostSessionSummary{}},
        {"null steps", R"({"test":null,"commit":null,"pr":null})", PostSessionSummary{}},
        {"step without message", R"({"test":{"passed":true}})",
         std::string("missing field `message` at line 1 column 23")},
        {"repeated step", R"({"pr":null,"pr":null})", std::string("duplicate field `pr` at line 1 column 15")},
    };
    for (const auto& c : summaries) check_case<PostSessionSummary>(c);
}

TEST(PostSessionOptions, ReadsFromAnAlreadyParsedValue) {
    // Command arguments arrive as parsed JSON; errors then carry no position.
    auto ok = core::json::read<PostSessionOptions>(
        core::json::from_generic(nlohmann::json{{"auto_commit", true}, {"pr_body_template", nullptr}}));
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_EQ(*ok, PostSessionOptions{.auto_commit = true});

    // nlohmann turns a list of string-and-value pairs into an object, so this is {"auto_pr":1}.
    // The number 1 is not accepted as true.
    auto bad = core::json::read<PostSessionOptions>(core::json::from_generic(nlohmann::json{{"auto_pr", 1}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full(), "invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace velmora::model
