/*
 * Holds one description of the JSON form of each thread record, from which its writers and readers
 * are generated. The VELMORA_RECORD lines describe plain records; types whose "type" tag selects
 * the form have a describe function written out. The macro lists at the end decide which types get
 * which functions and have to agree with the header's declarations. ThreadInfo, ThreadDelta and
 * ThreadPage are in the writer lists but not in the reader list.
 */
#include "model/thread_records.hpp"

#include "core/record.hpp"

namespace velmora::model {

namespace json = core::json;

// ---- The description of each record: its reader and its three writers ----

VELMORA_RECORD(ApprovalOption, field(id), field(label), field(kind).or_default())

VELMORA_RECORD(ThreadIdentity, field(fingerprint), field(size))

// The image's address travels in `text`, under the key "image_url".
constexpr auto describe(const ContentPart*) {
    // Shared by both text forms; the image form binds the same member under another key, so the
    // struct needs no separate member for the address.
    constexpr auto text = json::field("text", &ContentPart::text);
    // No view names its enumerator; they stand in the order of ContentPart::Type, and a new
    // enumerator needs its view at the same position.
    return json::tagged_by(
        &ContentPart::type, "internally tagged enum ContentPart",
        json::view("input_text", json::record("struct variant ContentPart::InputText", text)),
        json::view("output_text", json::record("struct variant ContentPart::OutputText", text)),
        json::view("input_image", json::record("struct variant ContentPart::InputImage",
                                               json::field("image_url", &ContentPart::text))));
}

VELMORA_RECORD(ReasoningSummary, field(text))

VELMORA_RECORD_AS(ThreadItem::Message, "struct variant ThreadItem::Message", field(role), field(content),
                  field(at).omit_absent())

VELMORA_RECORD_AS(ThreadItem::Reasoning, "struct variant ThreadItem::Reasoning", field(summary),
                  field(at).omit_absent())

VELMORA_RECORD_AS(ThreadItem::FunctionCall, "struct variant ThreadItem::FunctionCall", field(name), field(arguments),
                  field(call_id).omit_absent(), field(at).omit_absent())

VELMORA_RECORD_AS(ThreadItem::FunctionCallOutput, "struct variant ThreadItem::FunctionCallOutput", field(call_id),
                  field(output), field(at).omit_absent())

VELMORA_RECORD_AS(ThreadItem::Other, "struct variant ThreadItem::Other", field(kind), field(payload),
                  field(at).omit_absent())

constexpr auto describe(const ThreadItem*) {
    // The tags stand in the order of the variant's alternatives, and type_name relies on it:
    // FunctionCall has index 2 and so gets "function_call". Reordering one list without the other
    // would give items the wrong tag.
    return json::tagged("internally tagged enum ThreadItem", &ThreadItem::value, "message", "reasoning",
                        "function_call", "function_call_output", "other");
}

VELMORA_RECORD(DisplayHint, field(layer), field(severity), field(summary), field(group_key).omit_absent(),
               field(promote), fields_default)

// The item's members ("type" first), then "display".
VELMORA_RECORD(EnvelopedThreadItem, flatten(item), field(display), objects_only)

VELMORA_RECORD(ThreadInfo, field(id), field(title), field(cwd), field(created_at), field(updated_at), field(archived),
               field(runtime_kind), field(source_path), field(state))

VELMORA_RECORD(ThreadDelta, field(thread_id), field(identity), field(from_offset), field(new_offset), field(items),
               field(reset))

VELMORA_RECORD(ThreadPage, field(items), field(total), field(start_index))

// The image's address travels in `text`, under the key "url".
constexpr auto describe(const TurnInputItem*) {
    // Unlike ContentPart there is no "output_text" form, since a turn's input holds only text and
    // images; here too the views follow the order of the Type enumerators.
    return json::tagged_by(
        &TurnInputItem::type, "internally tagged enum TurnInputItem",
        json::view("input_text",
                   json::record("struct variant TurnInputItem::InputText", json::field("text", &TurnInputItem::text))),
        json::view("input_image",
                   json::record("struct variant TurnInputItem::InputImage", json::field("url", &TurnInputItem::text))));
}

// ---- Names ----

std::string_view name_of(ApprovalKind k) { return json::enum_name(k); }
// The names come from the describe overloads in the header, which list them by enumerator value:
// RateLimited has value 3 and takes the fourth name, "rate_limited".
std::string_view name_of(ThreadStatus s) { return json::enum_name(s); }
std::string_view name_of(DisplayLayer l) { return json::enum_name(l); }
std::string_view name_of(Severity s) { return json::enum_name(s); }

// The null pointer only selects the describe overload and is not dereferenced. The description is
// a static constant, so the returned view outlives the call. The variant must hold a value: a
// valueless one has index variant_npos, far outside the table.
std::string_view ThreadItem::type_name() const {
    static constexpr auto d = describe(static_cast<const ThreadItem*>(nullptr));
    return d.tags[value.index()];
}

const std::optional<std::string>& ThreadItem::at() const {
    // The lambda's return type is spelled out because a deduced one would be a copy, leaving the
    // caller with a reference to a dead temporary. As it is, the reference is good while the item
    // lives and keeps its alternative. Each alternative needs an at member for this to compile.
    return std::visit([](const auto& v) -> const std::optional<std::string>& { return v.at; }, value);
}

// ---- Writers ----

// An enumeration as its name.
#define VELMORA_ENUM_WRITERS(E)                                                                    \
    nlohmann::ordered_json to_json(E x) { return json::write_value<nlohmann::ordered_json>(x); } \
    nlohmann::json to_value(E x) { return json::write_value<nlohmann::json>(x); }
// Each use defines a to_json and a to_value overload for one enumeration. Both write the bare
// name, so the key order that separates the two JSON types for records makes no difference here.
VELMORA_ENUM_WRITERS(ApprovalKind)
VELMORA_ENUM_WRITERS(ThreadStatus)
VELMORA_ENUM_WRITERS(DisplayLayer)
VELMORA_ENUM_WRITERS(Severity)
#undef VELMORA_ENUM_WRITERS

VELMORA_ORDERED_WRITERS(ApprovalOption, ThreadIdentity, ContentPart, ReasoningSummary, ThreadItem, DisplayHint,
                        EnvelopedThreadItem, ThreadInfo, ThreadDelta, ThreadPage, TurnInputItem)
VELMORA_SORTED_WRITERS(ApprovalOption, ThreadIdentity, ContentPart, ReasoningSummary, ThreadItem, DisplayHint,
                       EnvelopedThreadItem, ThreadInfo, ThreadDelta, ThreadPage, TurnInputItem)

void append_json(std::string& out, ThreadStatus s) { json::append_value(out, s); }
// Only these records, and ThreadStatus just above, can be streamed; the list matches the
// append_json declarations in the header, so a further type has to be added in both places.
VELMORA_STREAM_WRITERS(ApprovalOption, ThreadIdentity, ContentPart, ReasoningSummary, DisplayHint,
                       EnvelopedThreadItem)

}  // namespace velmora::model

// ---- Readers ----

VELMORA_DEFINE_READERS(velmora::model, ApprovalOption, ThreadIdentity, ContentPart, ReasoningSummary, ThreadItem,
                       DisplayHint, EnvelopedThreadItem, TurnInputItem)
