// Display hints of thread items, their text helpers, and the status a thread's items suggest.
#include "model/thread_hints.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace velmora::model {
namespace {

using nlohmann::json_literals::operator""_json;
using Part = ContentPart::Type;

// The limit counts characters kept, not the length of the result: 81 letters cut at 80 come back
// as 80 letters plus the ellipsis, 81 characters in all. Each carriage return or line feed inside
// the text becomes a space of its own, so "\r\n" gives two. Text that is only white space ends up
// empty and gets no ellipsis.
TEST(ThreadHintText, TruncateSummary) {
    // Exactly at the limit, so it must come back unchanged; one more letter must trigger the cut.
    const std::string a80(80, 'a');
    struct {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"  word  ", 80, "word"},
        {"\u00a0\u3000word\u2003\n", 80, "word"},  // Unicode white space trimmed too
        {"a\r\nb", 80, "a  b"},
        {"a \n\n b", 80, "a    b"},  // nothing collapsed
        {a80 + "a", 80, a80 + "…"},
        {a80, 80, a80},
        {"   \n ", 80, ""},
        {"", 80, ""},
        {"ééééé", 3, "ééé…"},  // characters, not bytes
        {"思考思考", 4, "思考思考"},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_summary(c.in, c.max), c.out) << c.in;
}

// Whether a line feed is written depends on the text gathered so far, not on the number of parts.
// An empty first part therefore leaves no leading line feed ("" then "b" gives "b"), while an
// empty last part still gets its separator ("a" then "" gives "a\n"). A skipped image adds no
// separator either.
TEST(ThreadHintText, FlattenTextSkipsImagesAndJoinsWithLineFeeds) {
    EXPECT_EQ(ContentPart::flatten_text({}), "");
    EXPECT_EQ(ContentPart::flatten_text({{Part::InputText, "a"}, {Part::InputImage, "u"}, {Part::OutputText, "b"}}),
              "a\nb");
    EXPECT_EQ(ContentPart::flatten_text({{Part::InputText, ""}, {Part::OutputText, "b"}}), "b");
    EXPECT_EQ(ContentPart::flatten_text({{Part::InputText, "a"}, {Part::OutputText, ""}}), "a\n");
}

// Leaves the optional time unset; the hint and status cases below do not depend on it.
ThreadItem message(std::string role, std::vector<ContentPart> content) {
    return ThreadItem{ThreadItem::Message{std::move(role), std::move(content), std::nullopt}};
}
// The id is optional because a call without one is a case of its own in the status test, where it
// cannot be matched with an output.
ThreadItem call(std::string name, nlohmann::json args, std::optional<std::string> id = std::nullopt) {
    return ThreadItem{ThreadItem::FunctionCall{std::move(name), std::move(args), std::move(id), std::nullopt}};
}
ThreadItem output(std::string id, std::string text) {
    return ThreadItem{ThreadItem::FunctionCallOutput{std::move(id), std::move(text), std::nullopt}};
}

constexpr auto P = DisplayLayer::Primary;
constexpr auto A = DisplayLayer::Activity;
constexpr auto Tr = DisplayLayer::Trace;
constexpr auto I = Severity::Info;
constexpr auto E = Severity::Error;

// Tool names match without regard to case, but message roles do not: "EXECUTE" is a shell call,
// while "User" loses the user icon. Reasoning adds up the lengths of its texts, so "ab" and "c é"
// give 2 + 3 = 5, where bytes would give 6. An output's line count treats a final line feed as
// ending a line and is at least 1: "a\nb\n\n" has 3 lines and "" has 1.
TEST(ThreadDisplayHint, TemplatesByItemKind) {
    // Given to the shell case behind two spaces. The expected 60 letters show that trimming comes
    // before the cut; counting the spaces would leave only 58.
    const std::string long_cmd(70, 'x');
    struct {
        ThreadItem item;
        DisplayHint hint;
    } cases[] = {
        // Messages.
        {message("user", {{Part::InputText, "  fix it\n"}}), {P, I, "👤 fix it", std::nullopt, false}},
        {message("user", {{Part::InputImage, "u"}}), {P, I, "", std::nullopt, false}},
        {message("User", {{Part::InputText, "hi"}}), {P, I, "hi", std::nullopt, false}},
        {message("assistant", {{Part::OutputText, "one"}, {Part::OutputText, "two"}}),
         {P, I, "one two", std::nullopt, false}},
        {message("user", {{Part::InputText, std::string(81, 'b')}}),
         {P, I, "👤 " + std::string(80, 'b') + "…", std::nullopt, false}},
        // Reasoning counts characters of the untrimmed texts.
        {ThreadItem{ThreadItem::Reasoning{{{"ab"}, {"c é"}}, std::nullopt}},
         {A, I, "💭 思考 · 5 chars", "reasoning", false}},
        {ThreadItem{ThreadItem::Reasoning{{}, std::nullopt}}, {A, I, "💭 思考 · 0 chars", "reasoning", false}},
        // Bash: first line only, "cmd" when "command" is not a string, cut at 60.
        {call("Bash", R"({"command":"ls -l\r\necho done"})"_json), {A, I, "▸ Bash · ls -l", "bash", false}},
        {call("shell", R"({"command":["ls"],"cmd":"pwd"})"_json), {A, I, "▸ Bash · pwd", "bash", false}},
        {call("EXECUTE", {{"command", "  " + long_cmd}}),
         {A, I, "▸ Bash · " + std::string(60, 'x') + "…", "bash", false}},
        {call("run", R"(["ls"])"_json), {A, I, "▸ Bash · ", "bash", false}},
        // Read and edit: path not cut, taken as found; a non-string first member gives empty.
        {call("Read", R"({"file_path":"  /a b/c.txt ","path":"p"})"_json),
         {A, I, "▸ Read · " + std::string("  /a b/c.txt "), "read", false}},
        {call("open_file", R"({"path":"/p"})"_json), {A, I, "▸ Read · /p", "read", false}},
        {call("MultiEdit", R"({"file_path":7,"path":"/p"})"_json), {A, I, "✎ MultiEdit · ", "edit", false}},
        {call("apply_patch", "null"_json), {A, I, "✎ apply_patch · ", "edit", false}},
        // Web and search.
        {call("WebFetch", R"({"url":"https://x.test/a"})"_json), {A, I, "🌐 WebFetch · https://x.test/a", "web", false}},
        {call("web_search", R"({"query":"q"})"_json), {A, I, "🌐 web_search · q", "web", false}},
        {call("Grep", R"({"pattern":5,"query":"q"})"_json), {A, I, "🔍 Grep · ", "search", false}},
        {call("glob", {{"pattern", std::string(41, 'g')}}),
         {A, I, "🔍 glob · " + std::string(40, 'g') + "…", "search", false}},
        // Any other tool keeps its name as spelt.
        {call("TodoWrite", R"({"x":1})"_json), {A, I, "🔧 TodoWrite", "tool", false}},
        {call("", "{}"_json), {A, I, "🔧 ", "tool", false}},
        // Outputs: line count, error scan of the head.
        {output("c", "ok\n"), {Tr, I, "└─ 1 行输出", "output", false}},
        {output("c", ""), {Tr, I, "└─ 1 行输出", "output", false}},
        {output("c", "a\nb\n\n"), {Tr, I, "└─ 3 行输出", "output", false}},
        {output("c", "a\nb"), {Tr, I, "└─ 2 行输出", "output", false}},
        {output("c", "TRACEBACK (most recent call last)"), {A, E, "└─ 1 行输出", "output", true}},
        {output("c", "traceback"), {A, E, "└─ 1 行输出", "output", true}},
        {output("c", "TRACEBAC\u212a"), {A, E, "└─ 1 行输出", "output", true}},  // Kelvin sign lower-cases to k
        {output("c", "bash: x: Permission Denied\n"), {A, E, "└─ 1 行输出", "output", true}},
        {output("c", "Exit code 127"), {A, E, "└─ 1 行输出", "output", true}},
        {output("c", "exit code 0, no errors"), {Tr, I, "└─ 1 行输出", "output", false}},
        {output("c", std::string(2048, 'x') + "error:"), {Tr, I, "└─ 1 行输出", "output", false}},
        {output("c", std::string(2042, 'x') + "error:"), {A, E, "└─ 1 行输出", "output", true}},
        {output("c", std::string(2000, 'e') + "é" + std::string(41, 'x') + "panic:"),
         {A, E, "└─ 1 行输出", "output", true}},  // 2048 characters, not bytes
        // Other.
        {ThreadItem{ThreadItem::Other{"turn_context", "null"_json, std::nullopt}},
         {Tr, I, "turn_context", "event:turn_context", false}},
    };
    // The whole hint is compared, so a row also pins group and promotion. Among the output rows,
    // an error marker counts only if it ends within the first 2048 characters: 2042 + 6 for
    // "error:" just fits, while after 2048 letters it is missed. The row with "é" has 2000 + 1 +
    // 41 + 6 = 2048 characters but 2049 bytes, so a limit in bytes would cut the marker's colon.
    for (const auto& c : cases)
        EXPECT_EQ(DisplayHint::infer_for(c.item), c.hint) << core::json::compact(to_json(c.item));
}

TEST(ThreadDisplayHint, EnvelopingKeepsOrderAndItems) {
    std::vector<ThreadItem> items{message("user", {{Part::InputText, "go"}}),
                                  call("Bash", R"({"command":"ls"})"_json, "A"), output("A", "x")};
    // Taken before the move below, since items must not be relied on for its old content
    // afterwards.
    const auto copy = items;
    const auto wrapped = envelop_all(std::move(items));
    // Stops the test on a wrong count, because the loop indexes wrapped by the size of copy.
    ASSERT_EQ(wrapped.size(), 3u);
    for (size_t i = 0; i < copy.size(); ++i) {
        EXPECT_EQ(wrapped[i].item, copy[i]);
        // An item's hint comes from that item alone: the output "x" gets the same hint next to its
        // call as it does by itself.
        EXPECT_EQ(wrapped[i].display, DisplayHint::infer_for(copy[i]));
    }
    EXPECT_EQ(EnvelopedThreadItem::from_item(copy[0]).display.summary, "👤 go");
    EXPECT_EQ(ThreadIdentity::fallback(), (ThreadIdentity{"fallback", 0}));
}

// An open call outranks the messages. A call with an id opens it, and a later output with the same
// id closes it; with none open, the last user or assistant message decides, user giving Thinking
// and assistant Waiting. Order matters: an output that precedes its call closes nothing, so the
// call stays open and the result is Executing.
TEST(ThreadStatusInference, Sequences) {
    const auto user = message("user", {{Part::InputText, "go"}});
    const auto assistant = message("assistant", {{Part::OutputText, "done"}});
    // Reasoning and other items leave the status as it was: alone they give Waiting, and reasoning
    // after a user message keeps Thinking.
    const auto reasoning = ThreadItem{ThreadItem::Reasoning{{{"r"}}, std::nullopt}};
    const auto other = ThreadItem{ThreadItem::Other{"k", nullptr, std::nullopt}};
    struct {
        const char* name;
        std::vector<ThreadItem> items;
        ThreadStatus status;
    } cases[] = {
        {"empty", {}, ThreadStatus::Waiting},
        {"user only", {user}, ThreadStatus::Thinking},
        {"user then open call", {user, call("Bash", {}, "A")}, ThreadStatus::Executing},
        {"call answered", {user, call("Bash", {}, "A"), output("A", "")}, ThreadStatus::Thinking},
        {"assistant after", {user, call("Bash", {}, "A"), output("A", ""), assistant}, ThreadStatus::Waiting},
        {"call without id", {user, call("Bash", {})}, ThreadStatus::Thinking},
        {"output for unknown id", {user, call("Bash", {}, "A"), output("B", "")}, ThreadStatus::Executing},
        {"one of two answered", {call("x", {}, "A"), call("y", {}, "B"), output("A", "")}, ThreadStatus::Executing},
        {"output before its call", {output("A", ""), call("x", {}, "A")}, ThreadStatus::Executing},
        {"no message", {reasoning, other}, ThreadStatus::Waiting},
        {"role is case-sensitive", {message("User", {})}, ThreadStatus::Waiting},
        {"user after assistant", {assistant, user, reasoning}, ThreadStatus::Thinking},
    };
    for (const auto& c : cases) EXPECT_EQ(infer_status_from_items(c.items), c.status) << c.name;
}

}  // namespace
}  // namespace velmora::model
