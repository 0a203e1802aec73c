// The external-thread records: readers with their defaults and errors, and both writers.
#include "model/thread_records.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace velmora::model {
namespace {

namespace json = core::json;
using nlohmann::json_literals::operator""_json;

// Reads T from text and writes it back in its text form, or returns the error.
template <class T>
std::string reread(std::string_view text) {
    // Success and failure both end up as one string, so a table row can state either outcome in
    // the same column.
    auto r = json::read_text<T>(text);
    if (!r) return r.error().full();
    // Writing the record back makes a row check the reader and the declared-order writer together.
    // Defaults become visible this way, such as "kind":"safe" for an option that named no kind,
    // and ignored keys show by their absence.
    return json::compact(to_json(*r));
}

using Reread = std::string (*)(std::string_view);

// Columns count from 1 and point at the last character read when the error was found. A missing
// field is known only at the closing brace, so {"label":"Yes"} fails at column 15, its full
// length. A duplicate is caught at the end of the second key, before its value: column 14 for the
// repeated "id". A wrong value is reported at its own end, so the null in {"summary":null} gives
// column 15.
TEST(ThreadRecordReaders, DefaultsAndErrors) {
    struct {
        // A plain function pointer, so that readers of different record types fit in one table.
        Reread read;
        // Column numbers in the expected errors are counted on this exact text; adding a space or
        // reordering keys in a row shifts them.
        const char* in;
        const char* out;  // the record written back, or the error
    } cases[] = {
        // ApprovalOption: "kind" defaults to safe, also in the array form; unknown keys ignored.
        {reread<ApprovalOption>, R"({"id":"y","label":"Yes"})", R"({"id":"y","label":"Yes","kind":"safe"})"},
        {reread<ApprovalOption>, R"(["y","Yes"])", R"({"id":"y","label":"Yes","kind":"safe"})"},
        {reread<ApprovalOption>, R"(["y","Yes","danger"])", R"({"id":"y","label":"Yes","kind":"danger"})"},
        {reread<ApprovalOption>, R"({"kind":{"primary":null},"label":"Yes","id":"y"})",
         R"({"id":"y","label":"Yes","kind":"primary"})"},
        {reread<ApprovalOption>, R"({"id":"y","label":"Yes","x":{"a":[1]},"x":2})",
         R"({"id":"y","label":"Yes","kind":"safe"})"},
        {reread<ApprovalOption>, R"({"label":"Yes"})", "missing field `id` at line 1 column 15"},
        {reread<ApprovalOption>, R"({"id":"y","id":"z","label":"L"})", "duplicate field `id` at line 1 column 14"},
        {reread<ApprovalOption>, R"({"id":"y","label":"Yes","kind":"Primary"})",
         "unknown variant `Primary`, expected one of `primary`, `safe`, `danger` at line 1 column 40"},
        {reread<ApprovalOption>, R"({"id":"y","label":"Yes","kind":3})",
         "invalid type: integer `3`, expected enum ApprovalKind at line 1 column 32"},
        {reread<ApprovalOption>, R"({"id":"y","label":"Yes","kind":null})",
         "invalid type: null, expected enum ApprovalKind at line 1 column 35"},
        {reread<ApprovalOption>, R"("y")", R"(invalid type: string "y", expected struct ApprovalOption at line 1 column 3)"},
        {reread<ApprovalOption>, R"(["y","Yes","safe",1])",
         "invalid length 4, expected fewer elements in array at line 1 column 20"},
        // ThreadIdentity: both fields required.
        {reread<ThreadIdentity>, R"(["f",1])", R"({"fingerprint":"f","size":1})"},
        {reread<ThreadIdentity>, R"({"fingerprint":"f"})", "missing field `size` at line 1 column 19"},
        {reread<ThreadIdentity>, R"(["f"])", "invalid length 1, expected struct ThreadIdentity with 2 elements at line 1 column 5"},
        {reread<ThreadIdentity>, R"({"fingerprint":"f","size":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 28"},
        // DisplayHint: every key optional.
        {reread<DisplayHint>, "{}", R"({"layer":"activity","severity":"info","summary":"","promote":false})"},
        {reread<DisplayHint>, R"({"promote":true,"group_key":"g","summary":"s","severity":"warn","layer":"trace"})",
         R"({"layer":"trace","severity":"warn","summary":"s","group_key":"g","promote":true})"},
        {reread<DisplayHint>, R"({"group_key":null})", R"({"layer":"activity","severity":"info","summary":"","promote":false})"},
        {reread<DisplayHint>, R"({"layer":"Trace"})",
         "unknown variant `Trace`, expected one of `primary`, `activity`, `trace` at line 1 column 16"},
        {reread<DisplayHint>, R"({"severity":"fatal"})",
         "unknown variant `fatal`, expected one of `info`, `warn`, `error` at line 1 column 19"},
        {reread<DisplayHint>, R"({"summary":null})", "invalid type: null, expected a string at line 1 column 15"},
        // ContentPart: tagged; the image's key is image_url.
        {reread<ContentPart>, R"({"text":"a","type":"output_text"})", R"({"type":"output_text","text":"a"})"},
        {reread<ContentPart>, R"({"type":"input_image","image_url":"u"})", R"({"type":"input_image","image_url":"u"})"},
        {reread<ContentPart>, R"({"type":"input_image","url":"u"})", "missing field `image_url` at line 1 column 32"},
        {reread<ContentPart>, R"({"type":"image"})",
         "unknown variant `image`, expected one of `input_text`, `output_text`, `input_image` at line 1 column 15"},
        {reread<ContentPart>, R"({"text":"a"})", "missing field `type` at line 1 column 12"},
        {reread<ContentPart>, R"(["input_text","a"])",
         "invalid type: sequence, expected internally tagged enum ContentPart at line 1 column 18"},
        // ReasoningSummary.
        {reread<ReasoningSummary>, R"({"text":"a"})", R"({"text":"a"})"},
        {reread<ReasoningSummary>, "{}", "missing field `text` at line 1 column 2"},
        // ThreadItem: optional members left out; "type" anywhere, once.
        {reread<ThreadItem>, R"({"content":[],"role":"user","type":"message"})", R"({"type":"message","role":"user","content":[]})"},
        {reread<ThreadItem>, R"({"type":"message","role":"user","content":[],"at":null})",
         R"({"type":"message","role":"user","content":[]})"},
        {reread<ThreadItem>, R"({"type":"message","content":[]})", "missing field `role` at line 1 column 31"},
        {reread<ThreadItem>, R"({"type":"message","role":1,"content":[]})",
         "invalid type: integer `1`, expected a string at line 1 column 26"},
        {reread<ThreadItem>, R"({"type":"message","role":"u","content":[{"type":"image"}]})",
         "unknown variant `image`, expected one of `input_text`, `output_text`, `input_image` at line 1 column 55"},
        {reread<ThreadItem>, R"({"type":"function_call","name":"n","arguments":null})",
         R"({"type":"function_call","name":"n","arguments":null})"},
        {reread<ThreadItem>, R"({"type":"function_call","name":"n","arguments":{"b":1,"a":2},"call_id":"c","at":"t"})",
         R"({"type":"function_call","name":"n","arguments":{"a":2,"b":1},"call_id":"c","at":"t"})"},
        {reread<ThreadItem>, R"({"type":"function_call","name":"n"})", "missing field `arguments` at line 1 column 35"},
        {reread<ThreadItem>, R"({"type":"function_call_output","output":"o"})", "missing field `call_id` at line 1 column 44"},
        {reread<ThreadItem>, R"({"type":"reasoning","summary":[{"text":"a"}],"at":"t"})",
         R"({"type":"reasoning","summary":[{"text":"a"}],"at":"t"})"},
        {reread<ThreadItem>, R"({"type":"other","kind":"k","payload":[{"z":0,"y":1}]})",
         R"({"type":"other","kind":"k","payload":[{"y":1,"z":0}]})"},
        {reread<ThreadItem>, R"({"type":"other","type":"other","kind":"k","payload":0})",
         "duplicate field `type` at line 1 column 22"},
        {reread<ThreadItem>, R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {reread<ThreadItem>, "null", "invalid type: null, expected internally tagged enum ThreadItem at line 1 column 4"},
        // EnvelopedThreadItem: "display" required and read apart from the item's members.
        {reread<EnvelopedThreadItem>, R"({"display":{"promote":true},"type":"function_call_output","call_id":"c","output":""})",
         R"({"type":"function_call_output","call_id":"c","output":"","display":{"layer":"activity","severity":"info","summary":"","promote":true}})"},
        {reread<EnvelopedThreadItem>, R"({"type":"message","role":"user","content":[]})",
         "missing field `display` at line 1 column 45"},
        {reread<EnvelopedThreadItem>, R"({"type":"x","display":{}})",
         "unknown variant `x`, expected one of `message`, `reasoning`, `function_call`, `function_call_output`, `other` at line 1 column 11"},
        {reread<EnvelopedThreadItem>, R"({"type":"other","kind":"k","payload":0,"display":5})",
         "invalid type: integer `5`, expected struct DisplayHint at line 1 column 50"},
        {reread<EnvelopedThreadItem>, R"({"display":{},"display":{},"type":"other","kind":"k","payload":0})",
         "duplicate field `display` at line 1 column 23"},
        {reread<EnvelopedThreadItem>, "[]", "invalid type: sequence, expected struct EnvelopedThreadItem at line 1 column 2"},
        // TurnInputItem: two variants; the image's key is url.
        {reread<TurnInputItem>, R"({"url":"u","type":"input_image"})", R"({"type":"input_image","url":"u"})"},
        {reread<TurnInputItem>, R"({"type":"input_image","image_url":"u"})", "missing field `url` at line 1 column 38"},
        {reread<TurnInputItem>, R"({"type":"output_text","text":"a"})",
         "unknown variant `output_text`, expected `input_text` or `input_image` at line 1 column 21"},
        // Unit enumerations.
        {reread<ThreadStatus>, R"("rate_limited")", R"("rate_limited")"},
        {reread<ThreadStatus>, R"({"done":null})", R"("done")"},
        {reread<ThreadStatus>, R"("Waiting")",
         "unknown variant `Waiting`, expected one of `thinking`, `executing`, `waiting`, `rate_limited`, `done` at line 1 column 9"},
        {reread<ThreadStatus>, "5", "invalid type: integer `5`, expected enum ThreadStatus at line 1 column 1"},
        {reread<ThreadStatus>, R"({"done":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
        {reread<ThreadStatus>, R"({"done":null,"waiting":null})",
         "invalid value: map, expected map with a single key at line 1 column 28"},
        {reread<Severity>, R"("error")", R"("error")"},
        {reread<DisplayLayer>, R"("primary")", R"("primary")"},
        // Sizes are unsigned integers: no fraction or exponent, not even 1.0.
        {reread<ThreadIdentity>, R"({"fingerprint":"f","size":0})", R"({"fingerprint":"f","size":0})"},
        {reread<ThreadIdentity>, R"({"fingerprint":"f","size":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 29"},
        {reread<ThreadIdentity>, R"({"fingerprint":"f","size":1.0})",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 29"},
        {reread<ThreadIdentity>, R"({"fingerprint":"f","size":1e2})",
         "invalid type: floating point `100.0`, expected u64 at line 1 column 29"},
        // A call's id may be null; an output's may not, nor may "promote". Extra keys of an
        // enveloped item are skipped.
        {reread<ThreadItem>, R"({"type":"function_call","name":"n","arguments":{},"call_id":null})",
         R"({"type":"function_call","name":"n","arguments":{}})"},
        {reread<ThreadItem>, R"({"type":"function_call_output","call_id":null,"output":""})",
         "invalid type: null, expected a string at line 1 column 45"},
        {reread<DisplayHint>, R"({"promote":null})",
         "invalid type: null, expected a boolean at line 1 column 15"},
        {reread<EnvelopedThreadItem>, R"({"id":"i1","type":"other","kind":"k","payload":null,"display":{}})",
         R"({"type":"other","kind":"k","payload":null,"display":{"layer":"activity","severity":"info","summary":"","promote":false}})"},
        {reread<ThreadItem>, R"({"type":"tool_call","name":"n"})",
         "unknown variant `tool_call`, expected one of `message`, `reasoning`, `function_call`, `function_call_output`, `other` at line 1 column 19"},
        {reread<ThreadStatus>, R"("Done")",
         "unknown variant `Done`, expected one of `thinking`, `executing`, `waiting`, `rate_limited`, `done` at line 1 column 6"},
        {reread<TurnInputItem>, R"({"type":"input_text"})",
         "missing field `text` at line 1 column 21"},
    };
    // Null follows three rules in these rows. For an optional member, such as "group_key", "at" or
    // a call's "call_id", it means absent. For a member that merely has a default, such as "kind",
    // "summary" or "promote", it is an error, as the default applies only when the key is missing.
    // For "arguments" and "payload" it is a real value and is written back as null, yet leaving
    // "arguments" out is an error.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.in), c.out) << c.in;
}

// Reading a list gives either the whole list or one error, with no partial result. Errors from a
// value tree keep the same wording but end without the line and column, because no text was read.
TEST(ThreadRecordReaders, ListsFailOnTheirFirstBadElementAndValueTreesCarryNoPosition) {
    // The second and third elements are both incomplete, but only the second is reported. The
    // first element fills columns 2 to 23, the comma is column 24, and the second runs from 25 to
    // 34, where its closing brace reveals the missing label.
    auto list = json::read_text<std::vector<ApprovalOption>>(R"([{"id":"a","label":"A"},{"id":"b"},{"label":"C"}])");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().full(), "missing field `label` at line 1 column 34");

    // The tree has a role but no content, so the tag is accepted first and the error comes from
    // the message's own members.
    const json::Value tree = json::from_generic(R"({"type":"message","role":"user"})"_json);
    auto item = json::read<ThreadItem>(tree);
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().full(), "missing field `content`");

    auto ok = json::read<std::vector<TurnInputItem>>(
        json::from_generic(R"([{"type":"input_text","text":"hi"},{"type":"input_image","url":"u"}])"_json));
    // The list is dereferenced below, so a failed read has to end the test here; the error text is
    // then shown.
    ASSERT_TRUE(ok) << ok.error().full();
    // Both variants keep their string in the same member, so the type alone tells whether it is
    // text or an image's address.
    EXPECT_EQ(*ok, (std::vector<TurnInputItem>{{TurnInputItem::Type::InputText, "hi"},
                                                {TurnInputItem::Type::InputImage, "u"}}));
}

// A small thread of every item kind, reused by the writer tests.
std::vector<EnvelopedThreadItem> sample_items() {
    // The writer tests pick entries by index, so add new ones at the end. The entries differ on
    // purpose: with and without a time, with and without a call id, an empty output, a bare string
    // as arguments, default hints, and text with a line feed, quotes and non-ASCII letters that
    // must survive a round trip.
    return {
        {ThreadItem{ThreadItem::Message{"assistant",
                                        {{ContentPart::Type::OutputText, "a\n\"b\""}, {ContentPart::Type::InputImage, "u"}},
                                        "t1"}},
         DisplayHint{DisplayLayer::Primary, Severity::Info, "a", std::nullopt, false}},
        {ThreadItem{ThreadItem::Reasoning{{{"x"}, {"é"}}, std::nullopt}},
         DisplayHint{DisplayLayer::Activity, Severity::Info, "💭", "reasoning", false}},
        {ThreadItem{ThreadItem::FunctionCall{"Bash", R"({"z":{"y":1,"x":[true]},"a":null})"_json, "c1", std::nullopt}},
         DisplayHint{DisplayLayer::Activity, Severity::Warn, "▸", "bash", false}},
        {ThreadItem{ThreadItem::FunctionCall{"Read", R"("text")"_json, std::nullopt, "t2"}}, DisplayHint{}},
        {ThreadItem{ThreadItem::FunctionCallOutput{"c1", "", std::nullopt}},
         DisplayHint{DisplayLayer::Trace, Severity::Error, "", "output", true}},
        {ThreadItem{ThreadItem::Other{"k", R"([1,{"b":2,"a":1}])"_json, "t3"}}, DisplayHint{}},
    };
}

TEST(ThreadRecordWriters, DeclaredOrderLeavesOutAbsentItemMembersAndNullsAbsentInfoFields) {
    const auto items = sample_items();
    // The display object comes after the item's own members in the same JSON object, not around
    // them. Its unset group_key is left out rather than written as null, and the line feed and
    // quotes in the text are escaped.
    EXPECT_EQ(json::compact(to_json(items[0])),
              R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a\n\"b\""},{"type":"input_image","image_url":"u"}],"at":"t1","display":{"layer":"primary","severity":"info","summary":"a","promote":false}})");
    // Only the record's own members keep their declared order. The arguments are a generic JSON
    // value whose objects hold their keys sorted, so "z" before "a" in the sample comes out as "a"
    // before "z", and the nested "y" and "x" swap too.
    EXPECT_EQ(json::compact(to_json(items[2].item)),
              R"({"type":"function_call","name":"Bash","arguments":{"a":null,"z":{"x":[true],"y":1}},"call_id":"c1"})");
    // An empty output is still written as "", since the reader requires the member; only the unset
    // time disappears.
    EXPECT_EQ(json::compact(to_json(items[4].item)), R"({"type":"function_call_output","call_id":"c1","output":""})");

    // Unlike the items, this record writes an unset field as null, so its nine keys are present
    // whatever is set. The initialiser is positional and follows the order of the keys in the
    // expected text.
    const ThreadInfo info{"t", std::nullopt, "/w", std::nullopt, "u", true, "codex", "/f", std::nullopt};
    EXPECT_EQ(json::compact(to_json(info)),
              R"({"id":"t","title":null,"cwd":"/w","created_at":null,"updated_at":"u","archived":true,"runtime_kind":"codex","source_path":"/f","state":null})");
    // An empty item list is written as [] and zero offsets as 0, so no key drops out of an empty
    // delta.
    EXPECT_EQ(json::compact(to_json(ThreadDelta{"t", {"fallback", 0}, 0, 0, {}, true})),
              R"({"thread_id":"t","identity":{"fingerprint":"fallback","size":0},"from_offset":0,"new_offset":0,"items":[],"reset":true})");
    // A page carries bare items without a display object, whereas a delta carries enveloped ones.
    // Total and start index differ (9 and 8), so swapping the two would show.
    EXPECT_EQ(json::compact(to_json(ThreadPage{{items[4].item}, 9, 8})),
              R"({"items":[{"type":"function_call_output","call_id":"c1","output":""}],"total":9,"start_index":8})");
    // The image's key is "url" here but "image_url" in a message's content; the two records are
    // not interchangeable, and each reader rejects the other's key.
    EXPECT_EQ(json::compact(to_json(TurnInputItem{TurnInputItem::Type::InputImage, "u"})), R"({"type":"input_image","url":"u"})");
    EXPECT_EQ(json::compact(to_json(TurnInputItem{TurnInputItem::Type::InputText, "hi"})), R"({"type":"input_text","text":"hi"})");
}

TEST(ThreadRecordWriters, ValueTreesSortEveryObjectsKeys) {
    // In declared order "total" comes before "start_index"; the value tree turns them round, which
    // is the visible difference between to_json and to_value.
    EXPECT_EQ(json::compact(to_value(ThreadPage{{}, 9, 8})), R"({"items":[],"start_index":8,"total":9})");
    // Sorting reaches the nested display object as well, and it moves "type" from first to last,
    // so a reader of this form cannot count on meeting the tag first.
    EXPECT_EQ(json::compact(to_value(sample_items()[1])),
              R"({"display":{"group_key":"reasoning","layer":"activity","promote":false,"severity":"info","summary":"💭"},"summary":[{"text":"x"},{"text":"é"}],"type":"reasoning"})");
    EXPECT_EQ(json::compact(to_value(ApprovalOption{"n", "No", ApprovalKind::Danger})),
              R"({"id":"n","kind":"danger","label":"No"})");
    // Same content as the declared-order form.
    for (const auto& e : sample_items()) {
        // The writer's own text is parsed again, which gives a generic value to hold against the
        // tree built by to_value.
        auto parsed = json::parse(json::compact(to_json(e)));
        ASSERT_TRUE(parsed);
        // This compares content, not key order; the literal texts above pin the order.
        EXPECT_EQ(to_value(e), parsed->to_generic());
    }
}

// For every record: the value tree holds the text form's content with its keys sorted.
TEST(ThreadRecordWriters, EveryRecordsValueTreeIsItsTextFormSorted) {
    const auto items = sample_items();
    // The two infos are opposites: one has its five optional fields unset and an empty path, the
    // other has each field filled. Together they take both branches of the null handling.
    const ThreadInfo bare{"t", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, "claude", "", std::nullopt};
    const ThreadInfo full{"t", "T", "/w", "c", "u", true, "codex", "/f", "active"};
    // The pair's types matter: ordered_json keeps the keys as the writer added them, while json
    // sorts them. Storing the first side as json would hide a wrong declared order in the messages
    // and blur the two forms.
    const std::vector<std::pair<nlohmann::ordered_json, nlohmann::json>> cases = {
        {to_json(ApprovalKind::Danger), to_value(ApprovalKind::Danger)},
        {to_json(ThreadStatus::RateLimited), to_value(ThreadStatus::RateLimited)},
        {to_json(DisplayLayer::Trace), to_value(DisplayLayer::Trace)},
        {to_json(Severity::Warn), to_value(Severity::Warn)},
        {to_json(ApprovalOption{"y", "Yes", ApprovalKind::Primary}), to_value(ApprovalOption{"y", "Yes", ApprovalKind::Primary})},
        {to_json(ThreadIdentity{"fp", 7}), to_value(ThreadIdentity{"fp", 7})},
        {to_json(ContentPart{ContentPart::Type::InputImage, "u"}), to_value(ContentPart{ContentPart::Type::InputImage, "u"})},
        {to_json(ContentPart{ContentPart::Type::InputText, "t"}), to_value(ContentPart{ContentPart::Type::InputText, "t"})},
        {to_json(ReasoningSummary{"r"}), to_value(ReasoningSummary{"r"})},
        {to_json(items[3].item), to_value(items[3].item)},
        {to_json(items[5].item), to_value(items[5].item)},
        {to_json(items[2].display), to_value(items[2].display)},
        {to_json(items[0].display), to_value(items[0].display)},
        {to_json(bare), to_value(bare)},
        {to_json(full), to_value(full)},
        {to_json(ThreadDelta{"t", {"fp", 1}, 2, 3, items, false}), to_value(ThreadDelta{"t", {"fp", 1}, 2, 3, items, false})},
        {to_json(ThreadPage{{items[0].item, items[1].item}, 2, 0}), to_value(ThreadPage{{items[0].item, items[1].item}, 2, 0})},
        {to_json(TurnInputItem{TurnInputItem::Type::InputImage, "u"}), to_value(TurnInputItem{TurnInputItem::Type::InputImage, "u"})},
    };
    for (const auto& [ordered, sorted] : cases) {
        // Parsing the declared-order text and turning it into a generic value sorts its keys, so
        // both sides can be compared as plain text.
        auto parsed = json::parse(json::compact(ordered));
        ASSERT_TRUE(parsed);
        // Compares two writers with each other, so a wrong key name shared by both would pass
        // here.
        EXPECT_EQ(json::compact(sorted), json::compact(parsed->to_generic())) << json::compact(ordered);
    }
    // Literal texts catch what the loop cannot, such as a key misspelt in both writers or unset
    // fields dropped instead of written as null.
    EXPECT_EQ(json::compact(to_value(bare)),
              R"({"archived":false,"created_at":null,"cwd":null,"id":"t","runtime_kind":"claude","source_path":"","state":null,"title":null,"updated_at":null})");
    // Arguments that are a bare string stay a string, and the unset call id leaves no key, while
    // the time that was set is kept.
    EXPECT_EQ(json::compact(to_value(items[3].item)), R"({"arguments":"text","at":"t2","name":"Read","type":"function_call"})");
    EXPECT_EQ(json::compact(to_json(full)),
              R"({"id":"t","title":"T","cwd":"/w","created_at":"c","updated_at":"u","archived":true,"runtime_kind":"codex","source_path":"/f","state":"active"})");
}

// append_json writes straight into a string, on a separate path from to_json, so the two must
// agree byte for byte, including key order, omitted members and escapes. A member added to one has
// to be added to the other.
TEST(ThreadRecordWriters, StreamedTextEqualsTheDeclaredOrderWriterAndReadsBack) {
    for (const auto& e : sample_items()) {
        // A fresh string for each item, because append_json adds to what is already there.
        std::string out;
        append_json(out, e);
        EXPECT_EQ(out, json::compact(to_json(e)));
        // Reading back proves more than equal texts do: an omitted member must return as unset,
        // and a default hint must return with the same values.
        auto back = json::read_text<EnvelopedThreadItem>(out);
        // The record is dereferenced next, so a failed read must stop the test first; the message
        // shows the text and the error.
        ASSERT_TRUE(back) << out << ": " << back.error().full();
        EXPECT_EQ(*back, e);
    }
    // The second option is the awkward one: an empty id must still be written, and the control
    // character in its label may appear in JSON only as an escape.
    for (const auto& o :
         {ApprovalOption{"y", "Yes", ApprovalKind::Primary}, ApprovalOption{"", "\x01", ApprovalKind::Safe}}) {
        std::string out;
        append_json(out, o);
        EXPECT_EQ(out, json::compact(to_json(o)));
        EXPECT_EQ(json::read_text<ApprovalOption>(out).value(), o);
    }
    std::string out;
    // The size is the largest unsigned 64-bit value, 2^64 - 1. It fits neither a signed 64-bit
    // integer nor a double exactly, so a detour through either would change the digits. The quote
    // at the end of the fingerprint must be escaped, or the string would end early.
    append_json(out, ThreadIdentity{"fp\"", 18446744073709551615ull});
    EXPECT_EQ(out, json::compact(to_json(ThreadIdentity{"fp\"", 18446744073709551615ull})));
    // The reader must take the size as unsigned too, or the value would be rejected or altered on
    // the way back.
    EXPECT_EQ(json::read_text<ThreadIdentity>(out).value(), (ThreadIdentity{"fp\"", 18446744073709551615ull}));
    // These are the five names the reader's unknown-variant error lists. A new status has to be
    // added here by hand, as the loop does not find it by itself.
    for (auto s : {ThreadStatus::Thinking, ThreadStatus::Executing, ThreadStatus::Waiting, ThreadStatus::RateLimited,
                   ThreadStatus::Done}) {
        std::string t;
        append_json(t, s);
        EXPECT_EQ(t, json::compact(to_json(s)));
        // Checks that each name maps back to its own status, which would fail if two statuses
        // shared a name.
        EXPECT_EQ(json::read_text<ThreadStatus>(t).value(), s);
    }
}

}  // namespace
}  // namespace velmora::model
