// The session event vocabulary: both written forms, the reader and its messages.
#include "model/events.hpp"

#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.hpp"

namespace velmora::model {

// Lets gtest print an event as its text form when an EXPECT_EQ on two events fails. It has to stay
// in velmora::model, outside the unnamed namespace below: gtest finds PrintTo by
// argument-dependent lookup, which does not look into a nested unnamed namespace. Moved there, it
// would be passed over and failures would show gtest's own default output.
void PrintTo(const SessionEvent& e, std::ostream* os) { *os << to_text(e); }

namespace {

namespace json = core::json;
using nlohmann::json_literals::operator""_json;

// The time given to the events in the table. The expected texts spell it out as a literal rather
// than building it from this constant, so a change here has to be repeated in each of those texts.
constexpr const char* T = "2026-01-02T03:04:05.123+00:00";

// Pairs an item with its display hint in one expression, so that the delta row in the table can
// list its items inline. Both arguments are taken by value and moved into the result. In the
// written form the hint becomes the "display" key after the item's own fields.
EnvelopedThreadItem enveloped(ThreadItem item, DisplayHint d) { return {std::move(item), std::move(d)}; }

// One row of the table: an event and the text it must produce byte for byte. The tests use the
// pair in both directions, writing the event to get the text and reading the text to get the
// event.
struct Case {
    SessionEvent event;
    std::string text;  // the exact text form
};

// One event of every kind (some kinds twice, for their optional or edge values), with its text.
const std::vector<Case>& cases() {
    // Built on the first call and shared by reference afterwards. Row order matters: other tests
    // pick row 1 (Stdout with an empty line) and row 4 (ToolCall with nested arguments) by index,
    // so new rows belong after those. Several numbers sit at the edge of their type, such as
    // 18446744073709551615 for 64 unsigned bits and -2147483648 for 32 signed bits. Absent values
    // have two written forms: exit_code and number become null, while an item's "at" and a hint's
    // "group_key" are left out. The Failed row needs the ~ delimiter because its text contains )"
    // itself.
    static const std::vector<Case> all = {
        {SessionStarted{"s1", "", "claude", "/w/p", "fix it", T},
         R"({"type":"session_started","session_id":"s1","runtime_id":"","adapter":"claude","workspace":"/w/p","prompt":"fix it","at":"2026-01-02T03:04:05.123+00:00"})"},
        {Stdout{"s1", "", T}, R"({"type":"stdout","session_id":"s1","line":"","at":"2026-01-02T03:04:05.123+00:00"})"},
        {Stderr{"s1", "warn: x", T},
         R"({"type":"stderr","session_id":"s1","line":"warn: x","at":"2026-01-02T03:04:05.123+00:00"})"},
        {WaitingForInput{"s1", "Continue? ", T},
         R"({"type":"waiting_for_input","session_id":"s1","hint":"Continue? ","at":"2026-01-02T03:04:05.123+00:00"})"},
        {ToolCall{"s1", "Bash", R"({"z":1,"a":{"y":true,"b":null}})"_json, T},
         R"({"type":"tool_call","session_id":"s1","tool":"Bash","args_json":{"a":{"b":null,"y":true},"z":1},"at":"2026-01-02T03:04:05.123+00:00"})"},
        {ToolCall{"s1", "Read", nullptr, T},
         R"({"type":"tool_call","session_id":"s1","tool":"Read","args_json":null,"at":"2026-01-02T03:04:05.123+00:00"})"},
        {FileChanged{"s1", "src/a.rs", "modified", T},
         R"({"type":"file_changed","session_id":"s1","path":"src/a.rs","change_kind":"modified","at":"2026-01-02T03:04:05.123+00:00"})"},
        {CommandRunning{"s1", "cargo test", T},
         R"({"type":"command_running","session_id":"s1","command":"cargo test","at":"2026-01-02T03:04:05.123+00:00"})"},
        {CommandFinished{"s1", "cargo test", -2147483648, T},
         R"({"type":"command_finished","session_id":"s1","command":"cargo test","exit_code":-2147483648,"at":"2026-01-02T03:04:05.123+00:00"})"},
        {CommandFinished{"s1", "ls", std::nullopt, T},
         R"({"type":"command_finished","session_id":"s1","command":"ls","exit_code":null,"at":"2026-01-02T03:04:05.123+00:00"})"},
        {Completed{"s1", 0, T}, R"({"type":"completed","session_id":"s1","exit_code":0,"at":"2026-01-02T03:04:05.123+00:00"})"},
        {Completed{"s1", std::nullopt, T},
         R"({"type":"completed","session_id":"s1","exit_code":null,"at":"2026-01-02T03:04:05.123+00:00"})"},
        {Failed{"s1", "exited with code Some(2)", T},
         R"~({"type":"failed","session_id":"s1","message":"exited with code Some(2)","at":"2026-01-02T03:04:05.123+00:00"})~"},
        {Stopped{"s1", "user_request", T},
         R"({"type":"stopped","session_id":"s1","reason":"user_request","at":"2026-01-02T03:04:05.123+00:00"})"},
        {TestResult{"s1", true, "npm test", 18446744073709551615ull, "ok", T},
         R"({"type":"test_result","session_id":"s1","passed":true,"command":"npm test","duration_ms":18446744073709551615,"tail":"ok","at":"2026-01-02T03:04:05.123+00:00"})"},
        {TestFailed{"s1", "", "no test runner detected", T},
         R"({"type":"test_failed","session_id":"s1","command":"","error":"no test runner detected","at":"2026-01-02T03:04:05.123+00:00"})"},
        {CommitCreated{"s1", "abc123", "velmora: done", T},
         R"({"type":"commit_created","session_id":"s1","sha":"abc123","message":"velmora: done","at":"2026-01-02T03:04:05.123+00:00"})"},
        {CommitFailed{"s1", "git add failed: x", T},
         R"({"type":"commit_failed","session_id":"s1","error":"git add failed: x","at":"2026-01-02T03:04:05.123+00:00"})"},
        {PrCreated{"s1", "https://h/o/r/pull/7", 7, T},
         R"({"type":"pr_created","session_id":"s1","url":"https://h/o/r/pull/7","number":7,"at":"2026-01-02T03:04:05.123+00:00"})"},
        {PrCreated{"s1", "", std::nullopt, T},
         R"({"type":"pr_created","session_id":"s1","url":"","number":null,"at":"2026-01-02T03:04:05.123+00:00"})"},
        {PrFailed{"s1", "skipped: no origin remote", T},
         R"({"type":"pr_failed","session_id":"s1","error":"skipped: no origin remote","at":"2026-01-02T03:04:05.123+00:00"})"},
        {SessionResumed{"s2", "s1", T},
         R"({"type":"session_resumed","session_id":"s2","parent_session_id":"s1","at":"2026-01-02T03:04:05.123+00:00"})"},
        {RetryScheduled{"s2", 4294967295u, T},
         R"({"type":"retry_scheduled","session_id":"s2","retry_count":4294967295,"at":"2026-01-02T03:04:05.123+00:00"})"},
        {ConcurrencyRejected{"u1", "custom:my-tool", 2, T},
         R"({"type":"concurrency_rejected","session_id":"u1","kind":"custom:my-tool","limit":2,"at":"2026-01-02T03:04:05.123+00:00"})"},
        {MemoryLoaded{"s1", true, false, T},
         R"({"type":"memory_loaded","session_id":"s1","project_memory_present":true,"session_memory_present":false,"at":"2026-01-02T03:04:05.123+00:00"})"},
        {MemoryInjected{"s1", "Use pnpm\u2026", T},
         R"({"type":"memory_injected","session_id":"s1","summary":"Use pnpm…","at":"2026-01-02T03:04:05.123+00:00"})"},
        {SkillExtracted{"s1", "k1", 255, T},
         R"({"type":"skill_extracted","session_id":"s1","skill_id":"k1","confidence":255,"at":"2026-01-02T03:04:05.123+00:00"})"},
        {SkillInjected{"s1", "k1", T},
         R"({"type":"skill_injected","session_id":"s1","skill_id":"k1","at":"2026-01-02T03:04:05.123+00:00"})"},
        {ExternalThreadDelta{
             "ext:codex:t1", "codex", "t1", "/w", ThreadIdentity{"fp", 42}, 3, 18446744073709551615ull,
             {enveloped(ThreadItem{ThreadItem::Message{"user", {ContentPart{ContentPart::Type::InputText, "hi"}}, "t0"}},
                        DisplayHint{DisplayLayer::Primary, Severity::Info, "👤 hi", std::nullopt, false}),
              enveloped(ThreadItem{ThreadItem::FunctionCall{"Bash", R"({"cmd":"ls","a":1})"_json, std::nullopt,
                                                            std::nullopt}},
                        DisplayHint{DisplayLayer::Activity, Severity::Info, "▸ Bash · ls", "bash", false}),
              enveloped(ThreadItem{ThreadItem::FunctionCallOutput{"c1", "error: x", std::nullopt}},
                        DisplayHint{DisplayLayer::Activity, Severity::Error, "└─ 1 行输出", "output", true}),
              enveloped(ThreadItem{ThreadItem::Reasoning{{ReasoningSummary{"ab"}}, std::nullopt}}, DisplayHint{}),
              enveloped(ThreadItem{ThreadItem::Other{"event", R"({"k":[1]})"_json, "t9"}}, DisplayHint{})},
             true, T},
         R"({"type":"external_thread_delta","session_id":"ext:codex:t1","runtime_kind":"codex","thread_id":"t1","workspace":"/w",)"
         R"("identity":{"fingerprint":"fp","size":42},"from_offset":3,"new_offset":18446744073709551615,"items":[)"
         R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}],"at":"t0","display":{"layer":"primary","severity":"info","summary":"👤 hi","promote":false}},)"
         R"({"type":"function_call","name":"Bash","arguments":{"a":1,"cmd":"ls"},"display":{"layer":"activity","severity":"info","summary":"▸ Bash · ls","group_key":"bash","promote":false}},)"
         R"({"type":"function_call_output","call_id":"c1","output":"error: x","display":{"layer":"activity","severity":"error","summary":"└─ 1 行输出","group_key":"output","promote":true}},)"
         R"({"type":"reasoning","summary":[{"text":"ab"}],"display":{"layer":"activity","severity":"info","summary":"","promote":false}},)"
         R"({"type":"other","kind":"event","payload":{"k":[1]},"at":"t9","display":{"layer":"activity","severity":"info","summary":"","promote":false}}],)"
         R"("reset":true,"at":"2026-01-02T03:04:05.123+00:00"})"},
        {ExternalThreadDelta{"ext:claude:t2", "claude", "t2", "/w", ThreadIdentity{"fallback", 0}, 0, 0, {}, false, T},
         R"({"type":"external_thread_delta","session_id":"ext:claude:t2","runtime_kind":"claude","thread_id":"t2","workspace":"/w","identity":{"fingerprint":"fallback","size":0},"from_offset":0,"new_offset":0,"items":[],"reset":false,"at":"2026-01-02T03:04:05.123+00:00"})"},
        {ExternalThreadStatus{"ext:codex:t1", "codex", "t1", "/w", ThreadStatus::Waiting, ThreadStatus::RateLimited, T},
         R"({"type":"external_thread_status","session_id":"ext:codex:t1","runtime_kind":"codex","thread_id":"t1","workspace":"/w","prev":"waiting","curr":"rate_limited","at":"2026-01-02T03:04:05.123+00:00"})"},
        {ExternalThreadAttention{"ext:codex:t1", "codex", "t1", "/w", "rate_limited", T},
         R"({"type":"external_thread_attention","session_id":"ext:codex:t1","runtime_kind":"codex","thread_id":"t1","workspace":"/w","reason":"rate_limited","at":"2026-01-02T03:04:05.123+00:00"})"},
        {ApprovalRequested{"s1",
                           "r1",
                           "shell_y_n",
                           "Proceed? [Y/n]",
                           {{"y", "Yes", ApprovalKind::Primary}, {"n", "No", ApprovalKind::Danger}},
                           T},
         R"({"type":"approval_requested","session_id":"s1","request_id":"r1","kind":"shell_y_n","prompt":"Proceed? [Y/n]","options":[{"id":"y","label":"Yes","kind":"primary"},{"id":"n","label":"No","kind":"danger"}],"at":"2026-01-02T03:04:05.123+00:00"})"},
        {ApprovalRequested{"s1", "r2", "other", "?", {}, T},
         R"({"type":"approval_requested","session_id":"s1","request_id":"r2","kind":"other","prompt":"?","options":[],"at":"2026-01-02T03:04:05.123+00:00"})"},
        {ApprovalResolved{"s1", "r1", "deny", T},
         R"({"type":"approval_resolved","session_id":"s1","request_id":"r1","chosen_option_id":"deny","at":"2026-01-02T03:04:05.123+00:00"})"},
        {ElicitationRequested{"s1", "r3", "Name?", T},
         R"({"type":"elicitation_requested","session_id":"s1","request_id":"r3","prompt":"Name?","at":"2026-01-02T03:04:05.123+00:00"})"},
        {ElicitationResolved{"s1", "r3", "", T},
         R"({"type":"elicitation_resolved","session_id":"s1","request_id":"r3","value":"","at":"2026-01-02T03:04:05.123+00:00"})"},
        {DriverChanged{"s1", "human", "escalate", T},
         R"({"type":"driver_changed","session_id":"s1","driver":"human","reason":"escalate","at":"2026-01-02T03:04:05.123+00:00"})"},
    };
    return all;
}

// Returns the full message of a failed read, for comparison with an expected one. If the read
// succeeds it returns "read: " and the event's text instead, so a row that expected an error fails
// with a view of what was accepted, and error() is not called on a result that holds a value.
std::string read_error(std::string_view text) {
    auto r = read_event(text);
    if (r) return "read: " + to_text(*r);
    return r.error().full();
}

// Guards the table that the other tests loop over. A kind added to the vocabulary without a row
// here would go untested by those loops, and this test is what reports it.
TEST(SessionEventForms, TableCoversEveryKind) {
    // A set, because some kinds have two rows: the two ToolCall rows have the same index and count
    // once. Comparing the number of rows with the kind count would therefore be wrong.
    std::set<size_t> kinds;
    for (const auto& c : cases()) kinds.insert(c.event.index());
    EXPECT_EQ(kinds.size(), kSessionEventKindCount);
}

// Checks the round trip for each row: event to exact text, then that text back to an equal event.
// The second half matters because a field could be written correctly and still be dropped or
// altered by the reader.
TEST(SessionEventForms, TextFormIsExactAndReadsBackEqual) {
    for (const auto& c : cases()) {
        // Adds the row's text to failure messages inside the loop, since the line number alone
        // would not tell which row failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_text(c.event), c.text);
        auto back = read_event(c.text);
        // ASSERT rather than EXPECT, because the next line dereferences the result. The streamed
        // error is evaluated only when the assertion fails, so error() is not reached after a
        // successful read.
        ASSERT_TRUE(back) << back.error().full();
        EXPECT_EQ(*back, c.event);

        // type_name, session_id and at agree with the written form.
        auto v = json::parse(c.text);
        // The text is parsed again as plain JSON here, independently of read_event, so the
        // accessors are compared with what was really written and not with the reader's own view
        // of it.
        ASSERT_TRUE(v);
        EXPECT_EQ(c.event.type_name(), v->find("type")->as_string());
        EXPECT_EQ(c.event.session_id(), v->find("session_id")->as_string());
        EXPECT_EQ(c.event.at(), v->find("at")->as_string());
        // The name table is indexed by the event's alternative, so its order must follow the order
        // of the alternatives. Swapping two names there would leave the count right but break this
        // line for both kinds.
        EXPECT_EQ(c.event.type_name(), session_event_type_names()[c.event.index()]);
        // "type" first, session_id second, at last.
        const auto& m = v->members();
        // members() gives the keys in written order, which makes these position checks possible. A
        // sorted object would put "at" ahead of "session_id" and "type" and could not show the
        // order.
        EXPECT_EQ(m.front().key, "type");
        EXPECT_EQ(m[1].key, "session_id");
        EXPECT_EQ(m.back().key, "at");
    }
}

// append_text adds to the end of the caller's string: it neither clears it nor adds a line break.
// The expected result ends with the event's closing brace, so a caller that writes one event per
// line must add the break itself.
TEST(SessionEventForms, AppendTextKeepsWhatTheBufferHeld) {
    std::string log = "prefix\n";
    append_text(log, cases()[1].event);
    EXPECT_EQ(log, "prefix\n" + cases()[1].text);
}

// to_value builds a JSON value from the event without going through its text. This test ties the
// two paths together: a field added to one form and forgotten in the other makes the comparison
// with the parsed text fail.
TEST(SessionEventForms, ValueFormHasTheTextFormsContentWithSortedKeys) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.text);
        // nlohmann::json keeps object keys in a sorted map, so the written order of the text form
        // is lost here by design. Using ordered_json instead would change the output compared
        // below.
        const nlohmann::json value = to_value(c.event);
        auto parsed = json::parse(c.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(value, parsed->to_generic());
        // Written out, every object's keys are ascending: same text as the sorted re-dump.
        EXPECT_EQ(json::compact(value), json::compact(parsed->to_generic()));
    }
    // A literal expectation, so the order is pinned without relying on to_generic, which supplies
    // the other side of the comparison in the loop. "args_json" comes first and "type" last, and
    // the nested object is sorted too: "a" before "z", and "b" before "y" inside "a".
    EXPECT_EQ(json::compact(to_value(cases()[4].event)),
              R"({"args_json":{"a":{"b":null,"y":true},"z":1},"at":"2026-01-02T03:04:05.123+00:00","session_id":"s1","tool":"Bash","type":"tool_call"})");
    // Repeats the check for records inside an array: each option's keys are sorted as well, giving
    // id, kind, label where the text form writes id, label, kind. It also covers
    // ApprovalKind::Safe, which no row of the table uses.
    EXPECT_EQ(json::compact(to_value(ApprovalRequested{"s", "r", "k", "p", {{"y", "Yes", ApprovalKind::Safe}}, "t"})),
              R"({"at":"t","kind":"k","options":[{"id":"y","kind":"safe","label":"Yes"}],"prompt":"p","request_id":"r","session_id":"s","type":"approval_requested"})");
}

// The reader takes "type" anywhere, ignores keys that name no field, and reads the array form.
TEST(SessionEventForms, OtherShapesOfTheSameEventReadEqual) {
    // Each row's text is taken apart and rebuilt in four other shapes, all of which must read as
    // the same event. Since the shapes are derived from the table, a new row is covered here
    // without further work.
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.text);
        auto parsed = json::parse(c.text);
        ASSERT_TRUE(parsed);
        // Must be the ordered variant. The array form identifies fields by position alone, so a
        // key-sorted object would put the values in the wrong places.
        const nlohmann::ordered_json obj = parsed->to_ordered();

        nlohmann::ordered_json type_last = nlohmann::ordered_json::object();
        nlohmann::ordered_json type_middle = nlohmann::ordered_json::object();
        nlohmann::ordered_json with_extras = nlohmann::ordered_json::object();
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto& [key, value] : obj.items()) {
            // A nested unknown value goes in front of each real key, so "x_type" even comes before
            // "type". The reader must skip whole objects and arrays, including the "s" key and the
            // null inside them, without mistaking their content for fields of the event.
            with_extras["x_" + key] = nlohmann::ordered_json::parse(R"({"deep":[1,{"a":null}],"s":"t"})");
            with_extras[key] = value;
            // The type is held back from the three shapes that place it themselves. with_extras
            // already received it on the line above, so this check must stay below that
            // assignment.
            if (key == "type") continue;
            type_last[key] = value;
            // Null values are pushed as well, because they hold a place: a Completed event without
            // an exit code becomes ["completed","s1",null,"2026-…"]. Leaving the null out would
            // move the time into the exit code's position.
            array.push_back(value);
            type_middle[key] = value;
            // Runs just after session_id has been stored, so the type ends up as the second key,
            // with the remaining fields following it.
            if (key == "session_id") type_middle["type"] = obj["type"];
        }
        // ordered_json appends new keys, so assigning after the loop makes the type the very last
        // key. The reader then meets all the fields before it knows which kind they belong to.
        type_last["type"] = obj["type"];
        // The tag goes to index 0 and the fields follow in written order, for example
        // ["stdout","s1","","2026-…"] for row 1.
        array.insert(array.begin(), obj["type"]);
        with_extras["zzz"] = 1.5;

        for (const auto& shape : {type_last, type_middle, with_extras, array}) {
            const std::string text = json::compact(shape);
            auto r = read_event(text);
            ASSERT_TRUE(r) << text << ": " << r.error().full();
            EXPECT_EQ(*r, c.event) << text;
        }
    }
}

// Covers input that differs from what the writer produces but still reads as an event. Each result
// is compared through to_text, so a row shows both that the input is accepted and what it turns
// into. In the delta row, identity comes as the array ["f",1], the item's type comes last, and the
// empty display object is filled with activity, info, an empty summary and false.
TEST(SessionEventReader, AcceptsWhatTheWriterWouldNormalise) {
    struct {
        // The input as given to read_event, and the text that to_text gives for the event read
        // from it.
        const char* in;
        const char* out;
    } cases[] = {
        // A field of another kind is an extra key; optional numbers missing or null are absent.
        {R"({"type":"completed","session_id":"s","line":"x","at":"t"})",
         R"({"type":"completed","session_id":"s","exit_code":null,"at":"t"})"},
        {R"({"type":"pr_created","session_id":"s","url":"u","number":null,"at":"t"})",
         R"({"type":"pr_created","session_id":"s","url":"u","number":null,"at":"t"})"},
        // args_json comes back with its keys ascending.
        {R"({"type":"tool_call","session_id":"s","tool":"x","args_json":{"b":[{"d":1,"c":2}],"a":0},"at":"t"})",
         R"({"type":"tool_call","session_id":"s","tool":"x","args_json":{"a":0,"b":[{"c":2,"d":1}]},"at":"t"})"},
        // An option without "kind" is safe; an item's missing "at" stays absent.
        {R"({"type":"approval_requested","session_id":"s","request_id":"r","kind":"k","prompt":"p","options":[{"label":"Yes","id":"y"}],"at":"t"})",
         R"({"type":"approval_requested","session_id":"s","request_id":"r","kind":"k","prompt":"p","options":[{"id":"y","label":"Yes","kind":"safe"}],"at":"t"})"},
        {R"({"type":"external_thread_delta","session_id":"s","runtime_kind":"r","thread_id":"i","workspace":"w","identity":["f",1],"from_offset":0,"new_offset":0,"items":[{"display":{},"content":[],"role":"user","type":"message","at":null}],"reset":false,"at":"t"})",
         R"({"type":"external_thread_delta","session_id":"s","runtime_kind":"r","thread_id":"i","workspace":"w","identity":{"fingerprint":"f","size":1},"from_offset":0,"new_offset":0,"items":[{"type":"message","role":"user","content":[],"display":{"layer":"activity","severity":"info","summary":"","promote":false}}],"reset":false,"at":"t"})"},
        // Statuses also as {"word": null}; text fields are not checked (times neither).
        {R"({"type":"external_thread_status","session_id":"s","runtime_kind":"r","thread_id":"i","workspace":"w","prev":{"done":null},"curr":"thinking","at":"not a time"})",
         R"({"type":"external_thread_status","session_id":"s","runtime_kind":"r","thread_id":"i","workspace":"w","prev":"done","curr":"thinking","at":"not a time"})"},
        {R"({"type":"driver_changed","session_id":"s","driver":"robot","reason":"","at":"t"})",
         R"({"type":"driver_changed","session_id":"s","driver":"robot","reason":"","at":"t"})"},
        // White space around the event; escapes in keys and values.
        {" \t\r\n{\"typ\\u0065\":\"stdout\",\"session_id\":\"s\",\"line\":\"\\u00e9\\ud83d\\ude00\",\"at\":\"t\"}\n ",
         R"({"type":"stdout","session_id":"s","line":"é😀","at":"t"})"},
    };
    for (const auto& c : cases) {
        auto r = read_event(c.in);
        ASSERT_TRUE(r) << c.in << ": " << r.error().full();
        EXPECT_EQ(to_text(*r), c.out) << c.in;
    }
}

// Pins the complete error messages. Bad JSON and a bad or absent "type" are reported with a line
// and column; a problem with a field of the chosen kind is reported without them. Code that shows
// or matches these messages must cope with both forms.
TEST(SessionEventReader, ErrorsCarryThePositionOnlyForTheTextAndTheTag) {
    // Builds the list of names from the same table the library exposes, in the form `a`, `b`, `c`.
    // A new kind therefore extends the expected "unknown variant" messages without any edit here.
    std::string all_types;
    for (const auto name : session_event_type_names())
        all_types += fmt::format("{}`{}`", all_types.empty() ? "" : ", ", name);
    // The event's own object is level 1, so 127 arrays inside it reach level 128, one more than
    // the reader accepts. In the row that uses this string, 60 characters come before the first
    // bracket, so the 127th bracket stands at 60 + 127 = 187, the column in the message.
    const std::string too_deep = std::string(127, '[') + std::string(127, ']');
    // One bracket fewer gives 1 + 126 = 127 levels, the deepest nesting accepted. The two strings
    // together hold the limit from both sides.
    const std::string deep_ok = std::string(126, '[') + std::string(126, ']');

    struct {
        // Columns count from 1 and point at the last character taken in: the closing quote of
        // "abc" is column 5, and the second "type" key of the duplicate row ends at column 23.
        // Empty input gives column 0. For numbers, an integer outside the range is an "invalid
        // value" (256 for u8), while a number written with a fraction or exponent is an "invalid
        // type", even when it is whole, as 1.0 and 1e0 are. In the array form, lengths leave out
        // the tag: ["stdout","s","x"] has length 2 of 3.
        std::string in;
        std::string message;
    } cases[] = {
        // Not an event at all.
        {R"("abc")", R"(invalid type: string "abc", expected internally tagged enum SessionEvent at line 1 column 5)"},
        {"5", "invalid type: integer `5`, expected internally tagged enum SessionEvent at line 1 column 1"},
        {"null", "invalid type: null, expected internally tagged enum SessionEvent at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum SessionEvent at line 1 column 4"},
        // The tag.
        {"{}", "missing field `type` at line 1 column 2"},
        {"[]", "missing field `type` at line 1 column 2"},
        {"{\n\"session_id\":\"s\"}", "missing field `type` at line 2 column 17"},
        {R"({"type":"stdout","type":"stdout"})", "duplicate field `type` at line 1 column 23"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"(["stdout"x])", "expected `,` or `]` at line 1 column 10"},
        {R"([null,"s","l","t"])", "invalid type: null, expected variant identifier at line 1 column 5"},
        {R"({"type":"Stdout"})", "unknown variant `Stdout`, expected one of " + all_types + " at line 1 column 16"},
        {R"({"at":"t","type":"stdout "})", "unknown variant `stdout `, expected one of " + all_types +
                                               " at line 1 column 26"},
        // The text.
        {R"({"type":"stdout","session_id":"s","line":"x","at":"t"} x)", "trailing characters at line 1 column 56"},
        {R"({"type":"stdout","session_id":"s","line":"x","at":"t"}{})", "trailing characters at line 1 column 55"},
        {R"({"type":)", "EOF while parsing a value at line 1 column 8"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"type":"tool_call","session_id":"s","tool":"t","args_json":)" + too_deep + R"(,"at":"t"})",
         "recursion limit exceeded at line 1 column 187"},
        // The chosen kind's fields: no position.
        {R"({"type":"stdout","session_id":"s","at":"t"})", "missing field `line`"},
        {R"({"type":"tool_call","session_id":"s","tool":"x","at":"t"})", "missing field `args_json`"},
        {R"({"type":"stdout","line":"a","session_id":"s","line":"b","at":"t"})", "duplicate field `line`"},
        {R"({"type":"stdout","session_id":"s","line":5,"at":"t"})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"stdout","session_id":null,"line":"","at":"t"})", "invalid type: null, expected a string"},
        {R"({"type":"memory_loaded","session_id":"s","project_memory_present":"true","session_memory_present":false,"at":"t"})",
         R"(invalid type: string "true", expected a boolean)"},
        {R"({"type":"skill_extracted","session_id":"s","skill_id":"k","confidence":256,"at":"t"})",
         "invalid value: integer `256`, expected u8"},
        {R"({"type":"skill_extracted","session_id":"s","skill_id":"k","confidence":1.5,"at":"t"})",
         "invalid type: floating point `1.5`, expected u8"},
        {R"({"type":"retry_scheduled","session_id":"s","retry_count":-1,"at":"t"})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"type":"concurrency_rejected","session_id":"s","kind":"k","limit":4294967296,"at":"t"})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"test_result","session_id":"s","passed":true,"command":"c","duration_ms":1.0,"tail":"","at":"t"})",
         "invalid type: floating point `1.0`, expected u64"},
        {R"({"type":"completed","session_id":"s","exit_code":2147483648,"at":"t"})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"type":"completed","session_id":"s","exit_code":-2147483649,"at":"t"})",
         "invalid value: integer `-2147483649`, expected i32"},
        {R"({"type":"completed","session_id":"s","exit_code":1e0,"at":"t"})",
         "invalid type: floating point `1.0`, expected i32"},
        {R"({"type":"pr_created","session_id":"s","url":"u","number":"7","at":"t"})",
         R"(invalid type: string "7", expected u64)"},
        {R"({"type":"elicitation_resolved","session_id":"s","request_id":"r","value":5,"at":"t"})",
         "invalid type: integer `5`, expected a string"},
        // Nested records fail the whole event, without a position either.
        {R"({"type":"external_thread_delta","session_id":"s","runtime_kind":"r","thread_id":"i","workspace":"w","identity":{"fingerprint":"f","size":1},"from_offset":-1,"new_offset":0,"items":[],"reset":false,"at":"t"})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"external_thread_delta","session_id":"s","runtime_kind":"r","thread_id":"i","workspace":"w","identity":{"fingerprint":"f","size":1},"from_offset":1.5,"new_offset":0,"items":[],"reset":false,"at":"t"})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"type":"external_thread_delta","session_id":"s","runtime_kind":"r","thread_id":"i","workspace":"w","identity":{"fingerprint":"f","size":1},"from_offset":0,"new_offset":0,"items":[],"reset":"true","at":"t"})",
         R"(invalid type: string "true", expected a boolean)"},
        {R"({"type":"external_thread_delta","session_id":"s","runtime_kind":"r","thread_id":"i","workspace":"w","identity":{"fingerprint":"f"},"from_offset":0,"new_offset":0,"items":[],"reset":false,"at":"t"})",
         "missing field `size`"},
        {R"({"type":"external_thread_delta","session_id":"s","runtime_kind":"r","thread_id":"i","workspace":"w","identity":{"fingerprint":"f","size":1},"from_offset":0,"new_offset":0,"items":[{"type":"message","role":"user","content":[]}],"reset":false,"at":"t"})",
         "missing field `display`"},
        {R"({"type":"external_thread_delta","session_id":"s","runtime_kind":"r","thread_id":"i","workspace":"w","identity":{"fingerprint":"f","size":1},"from_offset":0,"new_offset":0,"items":[{"type":"image","display":{}}],"reset":false,"at":"t"})",
         "unknown variant `image`, expected one of `message`, `reasoning`, `function_call`, `function_call_output`, `other`"},
        {R"({"type":"external_thread_status","session_id":"s","runtime_kind":"r","thread_id":"i","workspace":"w","prev":"Waiting","curr":"done","at":"t"})",
         "unknown variant `Waiting`, expected one of `thinking`, `executing`, `waiting`, `rate_limited`, `done`"},
        {R"({"type":"approval_requested","session_id":"s","request_id":"r","kind":"k","prompt":"p","options":[{"id":"y","label":"Yes","kind":"maybe"}],"at":"t"})",
         "unknown variant `maybe`, expected one of `primary`, `safe`, `danger`"},
        {R"({"type":"approval_requested","session_id":"s","request_id":"r","kind":"k","prompt":"p","options":[{"id":"y"}],"at":"t"})",
         "missing field `label`"},
        // Array form.
        {R"(["stdout","s","x"])", "invalid length 2, expected struct variant SessionEvent::Stdout with 3 elements"},
        {R"(["completed","s"])", "invalid length 1, expected struct variant SessionEvent::Completed with 3 elements"},
        {R"(["stdout","s","x","t","extra"])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["stdout",5,"x","t"])", "invalid type: integer `5`, expected a string"},
    };
    // The whole message is compared, so a position that appears or disappears fails the row just
    // as different wording does. EXPECT lets the remaining rows run after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.in), c.message) << c.in;

    // 127 levels (the event's own object and 126 arrays) are fine.
    const std::string ok = R"({"type":"tool_call","session_id":"s","tool":"t","args_json":)" + deep_ok + R"(,"at":"t"})";
    EXPECT_TRUE(read_event(ok)) << read_error(ok);
}

// Covers escaping in both directions. Quotes, backslashes and control characters are escaped,
// while the slash, é and the emoji are written as they are.
TEST(SessionEventForms, TextIsEscapedOntoOneLineAndNonAsciiStaysUtf8) {
    // The character after a \x escape must not be a hex digit, because C++ lets such an escape run
    // on as long as digits follow. Here \x1f is ended by the slash; putting a letter such as "e"
    // there would change the value.
    const SessionEvent e = Stdout{"s", "a\nb\"c\\d\te\x01\x1f/é😀\r", "t"};
    const std::string text = to_text(e);
    EXPECT_EQ(text, R"({"type":"stdout","session_id":"s","line":"a\nb\"c\\d\te\u0001\u001f/é😀\r","at":"t"})");
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto back = read_event(text);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, e);
    // The value form carries the same text, unescaped.
    EXPECT_EQ(to_value(e)["line"], "a\nb\"c\\d\te\x01\x1f/é😀\r");
}

// A string field can hold arbitrary bytes, yet the text form must still be valid UTF-8 for the
// reader to take it.
TEST(SessionEventForms, InvalidUtf8IsReplacedInTheTextForm) {
    const SessionEvent e = Stdout{"s", "ok\xff\xfe!", "t"};
    const std::string text = to_text(e);
    // Each invalid byte becomes its own U+FFFD, written as EF BF BD, so \xff\xfe turns into two of
    // them and not one. The characters around them are kept.
    EXPECT_EQ(text, "{\"type\":\"stdout\",\"session_id\":\"s\",\"line\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD!\",\"at\":\"t\"}");
    // Only success is checked, not equality with e: the original bytes were replaced on writing
    // and cannot come back, so this is a case where the round trip does not restore the event.
    EXPECT_TRUE(read_event(text));
}

// The key is "ext:", the kind, a colon and the thread id, with nothing escaped or checked. Since
// either part may contain colons, a key cannot be split back without doubt: "ext:custom:x:a:b"
// would also come from "custom" and "x:a:b". Empty parts are accepted and leave just the
// separators.
TEST(SessionEventModel, ExternalThreadKeyJoinsThePartsAsTheyAre) {
    EXPECT_EQ(SessionEvent::external_thread_key("codex", "t-1"), "ext:codex:t-1");
    EXPECT_EQ(SessionEvent::external_thread_key("custom:x", "a:b"), "ext:custom:x:a:b");
    EXPECT_EQ(SessionEvent::external_thread_key("", ""), "ext::");
}

TEST(SessionEventModel, NowIsUtcTextWithTheFewestExactFractionDigits) {
    // The offset is fixed as +00:00, so a time ending in Z would not match. The fraction is either
    // absent or has exactly 3, 6 or 9 digits; other lengths are refused.
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
    // The clock's fraction differs from call to call, so one sample could meet the rule by chance.
    // Repeating the check gives more values a chance to show a needless group of zeros.
    for (int k = 0; k < 50; ++k) {
        const std::string t = now_rfc3339();
        ASSERT_TRUE(std::regex_match(t, shape)) << t;
        const size_t dot = t.find('.');
        // A time on a whole second has no fraction, and so no last group to check.
        if (dot == std::string::npos) continue;
        // The 6 is the length of "+00:00". For a time such as 2026-01-02T03:04:05.123+00:00 the
        // dot is at index 19 of 29 characters, so the slice starts at 20 and takes 29 - 19 - 1 - 6
        // = 3 characters, "123".
        const std::string frac = t.substr(dot + 1, t.size() - dot - 1 - 6);
        // The shape check has already ensured at least three digits, so this substr cannot start
        // before the string. A fraction of 123000 would fail because 123 says the same, and a lone
        // 000 would fail because the fraction should then be absent.
        EXPECT_NE(frac.substr(frac.size() - 3), "000") << t;  // a shorter form would be exact
    }
}

}  // namespace
}  // namespace velmora::model
