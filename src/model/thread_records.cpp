#include "model/thread_records.hpp"

#include "core/record.hpp"

namespace velmora::model {

namespace json = core::json;

// ---- The description of each record: its reader and its three writers ----

#define F(name) VELMORA_FIELD(S, name)

constexpr auto describe(const ApprovalOption*) {
    using S = ApprovalOption;
    return json::record("struct ApprovalOption", F(id), F(label), F(kind).or_default());
}

constexpr auto describe(const ThreadIdentity*) {
    using S = ThreadIdentity;
    return json::record("struct ThreadIdentity", F(fingerprint), F(size));
}

// The image's address travels in `text`, under the key "image_url".
constexpr auto describe(const ContentPart*) {
    using S = ContentPart;
    return json::tagged_by(
        &S::type, "internally tagged enum ContentPart",
        json::view("input_text", json::record("struct variant ContentPart::InputText", F(text))),
        json::view("output_text", json::record("struct variant ContentPart::OutputText", F(text))),
        json::view("input_image",
                   json::record("struct variant ContentPart::InputImage", json::field("image_url", &S::text))));
}

constexpr auto describe(const ReasoningSummary*) {
    using S = ReasoningSummary;
    return json::record("struct ReasoningSummary", F(text));
}

constexpr auto describe(const ThreadItem::Message*) {
    using S = ThreadItem::Message;
    return json::record("struct variant ThreadItem::Message", F(role), F(content), F(at).omit_absent());
}

constexpr auto describe(const ThreadItem::Reasoning*) {
    using S = ThreadItem::Reasoning;
    return json::record("struct variant ThreadItem::Reasoning", F(summary), F(at).omit_absent());
}

constexpr auto describe(const ThreadItem::FunctionCall*) {
    using S = ThreadItem::FunctionCall;
    return json::record("struct variant ThreadItem::FunctionCall", F(name), F(arguments), F(call_id).omit_absent(),
                        F(at).omit_absent());
}

constexpr auto describe(const ThreadItem::FunctionCallOutput*) {
    using S = ThreadItem::FunctionCallOutput;
    return json::record("struct variant ThreadItem::FunctionCallOutput", F(call_id), F(output), F(at).omit_absent());
}

constexpr auto describe(const ThreadItem::Other*) {
    using S = ThreadItem::Other;
    return json::record("struct variant ThreadItem::Other", F(kind), F(payload), F(at).omit_absent());
}

constexpr auto describe(const ThreadItem*) {
    return json::tagged("internally tagged enum ThreadItem", &ThreadItem::value, "message", "reasoning",
                        "function_call", "function_call_output", "other");
}

constexpr auto describe(const DisplayHint*) {
    using S = DisplayHint;
    return json::record("struct DisplayHint", F(layer), F(severity), F(summary), F(group_key).omit_absent(),
                        F(promote))
        .fields_default();
}

// The item's members ("type" first), then "display".
constexpr auto describe(const EnvelopedThreadItem*) {
    using S = EnvelopedThreadItem;
    return json::record("struct EnvelopedThreadItem", json::flatten(&S::item), F(display)).objects_only();
}

constexpr auto describe(const ThreadInfo*) {
    using S = ThreadInfo;
    return json::record("struct ThreadInfo", F(id), F(title), F(cwd), F(created_at), F(updated_at), F(archived),
                        F(runtime_kind), F(source_path), F(state));
}

constexpr auto describe(const ThreadDelta*) {
    using S = ThreadDelta;
    return json::record("struct ThreadDelta", F(thread_id), F(identity), F(from_offset), F(new_offset), F(items),
                        F(reset));
}

constexpr auto describe(const ThreadPage*) {
    using S = ThreadPage;
    return json::record("struct ThreadPage", F(items), F(total), F(start_index));
}

// The image's address travels in `text`, under the key "url".
constexpr auto describe(const TurnInputItem*) {
    using S = TurnInputItem;
    return json::tagged_by(
        &S::type, "internally tagged enum TurnInputItem",
        json::view("input_text", json::record("struct variant TurnInputItem::InputText", F(text))),
        json::view("input_image", json::record("struct variant TurnInputItem::InputImage", json::field("url", &S::text))));
}

#undef F

// ---- Names ----

std::string_view name_of(ApprovalKind k) { return json::enum_name(k); }
std::string_view name_of(ThreadStatus s) { return json::enum_name(s); }
std::string_view name_of(DisplayLayer l) { return json::enum_name(l); }
std::string_view name_of(Severity s) { return json::enum_name(s); }

std::string_view ThreadItem::type_name() const {
    static constexpr auto d = describe(static_cast<const ThreadItem*>(nullptr));
    return d.tags[value.index()];
}

const std::optional<std::string>& ThreadItem::at() const {
    return std::visit([](const auto& v) -> const std::optional<std::string>& { return v.at; }, value);
}

// ---- Writers ----

// An enumeration as its name.
#define VELMORA_ENUM_WRITERS(E)                                                                    \
    nlohmann::ordered_json to_json(E x) { return json::write_value<nlohmann::ordered_json>(x); } \
    nlohmann::json to_value(E x) { return json::write_value<nlohmann::json>(x); }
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
VELMORA_STREAM_WRITERS(ApprovalOption, ThreadIdentity, ContentPart, ReasoningSummary, DisplayHint,
                       EnvelopedThreadItem)

}  // namespace velmora::model

// ---- Readers ----

VELMORA_DEFINE_READERS(velmora::model, ApprovalOption, ThreadIdentity, ContentPart, ReasoningSummary, ThreadItem,
                       DisplayHint, EnvelopedThreadItem, TurnInputItem)
