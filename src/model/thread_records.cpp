#include "model/thread_records.hpp"

#include <array>
#include <span>

namespace velmora::model {

namespace {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

constexpr std::array<std::string_view, 3> kApprovalKinds{"primary", "safe", "danger"};
constexpr std::array<std::string_view, 5> kThreadStatuses{"thinking", "executing", "waiting", "rate_limited", "done"};
constexpr std::array<std::string_view, 3> kDisplayLayers{"primary", "activity", "trace"};
constexpr std::array<std::string_view, 3> kSeverities{"info", "warn", "error"};
constexpr std::array<std::string_view, 5> kItemTypes{"message", "reasoning", "function_call", "function_call_output",
                                                     "other"};
constexpr std::array<std::string_view, 3> kContentTypes{"input_text", "output_text", "input_image"};
constexpr std::array<std::string_view, 2> kTurnInputTypes{"input_text", "input_image"};

std::string_view content_field(ContentPart::Type t) {
    return t == ContentPart::Type::InputImage ? "image_url" : "text";
}
std::string_view turn_input_field(TurnInputItem::Type t) {
    return t == TurnInputItem::Type::InputImage ? "url" : "text";
}

// ---- One writer for both trees: J is ordered_json (declared order) or json (sorted). ----

template <class J>
J tree(ApprovalKind k) {
    return J(name_of(k));
}
template <class J>
J tree(ThreadStatus s) {
    return J(name_of(s));
}
template <class J>
J tree(DisplayLayer l) {
    return J(name_of(l));
}
template <class J>
J tree(Severity s) {
    return J(name_of(s));
}

template <class J>
J tree(const ApprovalOption& o) {
    J j = J::object();
    j["id"] = o.id;
    j["label"] = o.label;
    j["kind"] = name_of(o.kind);
    return j;
}

template <class J>
J tree(const ThreadIdentity& i) {
    J j = J::object();
    j["fingerprint"] = i.fingerprint;
    j["size"] = i.size;
    return j;
}

template <class J>
J tree(const ContentPart& p) {
    J j = J::object();
    j["type"] = kContentTypes[static_cast<size_t>(p.type)];
    j[std::string(content_field(p.type))] = p.text;
    return j;
}

template <class J>
J tree(const ReasoningSummary& r) {
    J j = J::object();
    j["text"] = r.text;
    return j;
}

template <class J>
J tree(const ThreadItem& item);
template <class J>
J tree(const EnvelopedThreadItem& e);

template <class J, class T>
J tree_list(const std::vector<T>& items) {
    J a = J::array();
    for (const auto& x : items) a.push_back(tree<J>(x));
    return a;
}

// The item's members into an existing object, "type" first.
template <class J>
void item_members(J& j, const ThreadItem& item) {
    j["type"] = item.type_name();
    std::visit(overloaded{
                   [&](const ThreadItem::Message& m) {
                       j["role"] = m.role;
                       j["content"] = tree_list<J>(m.content);
                   },
                   [&](const ThreadItem::Reasoning& r) { j["summary"] = tree_list<J>(r.summary); },
                   [&](const ThreadItem::FunctionCall& c) {
                       j["name"] = c.name;
                       j["arguments"] = J(c.arguments);
                       if (c.call_id) j["call_id"] = *c.call_id;
                   },
                   [&](const ThreadItem::FunctionCallOutput& o) {
                       j["call_id"] = o.call_id;
                       j["output"] = o.output;
                   },
                   [&](const ThreadItem::Other& o) {
                       j["kind"] = o.kind;
                       j["payload"] = J(o.payload);
                   },
               },
               item.value);
    if (const auto& at = item.at()) j["at"] = *at;
}

template <class J>
J tree(const ThreadItem& item) {
    J j = J::object();
    item_members(j, item);
    return j;
}

template <class J>
J tree(const DisplayHint& d) {
    J j = J::object();
    j["layer"] = name_of(d.layer);
    j["severity"] = name_of(d.severity);
    j["summary"] = d.summary;
    if (d.group_key) j["group_key"] = *d.group_key;
    j["promote"] = d.promote;
    return j;
}

template <class J>
J tree(const EnvelopedThreadItem& e) {
    J j = J::object();
    item_members(j, e.item);
    j["display"] = tree<J>(e.display);
    return j;
}

template <class J>
J tree(const ThreadInfo& t) {
    J j = J::object();
    j["id"] = t.id;
    j["title"] = core::json::or_null<J>(t.title);
    j["cwd"] = core::json::or_null<J>(t.cwd);
    j["created_at"] = core::json::or_null<J>(t.created_at);
    j["updated_at"] = core::json::or_null<J>(t.updated_at);
    j["archived"] = t.archived;
    j["runtime_kind"] = t.runtime_kind;
    j["source_path"] = t.source_path;
    j["state"] = core::json::or_null<J>(t.state);
    return j;
}

template <class J>
J tree(const ThreadDelta& d) {
    J j = J::object();
    j["thread_id"] = d.thread_id;
    j["identity"] = tree<J>(d.identity);
    j["from_offset"] = d.from_offset;
    j["new_offset"] = d.new_offset;
    j["items"] = tree_list<J>(d.items);
    j["reset"] = d.reset;
    return j;
}

template <class J>
J tree(const ThreadPage& p) {
    J j = J::object();
    j["items"] = tree_list<J>(p.items);
    j["total"] = p.total;
    j["start_index"] = p.start_index;
    return j;
}

template <class J>
J tree(const TurnInputItem& t) {
    J j = J::object();
    j["type"] = kTurnInputTypes[static_cast<size_t>(t.type)];
    j[std::string(turn_input_field(t.type))] = t.text;
    return j;
}

// ---- Streaming text ----

// `"key":`, after a comma unless it is the object's first key.
void key(std::string& out, std::string_view k, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += k;
    out += "\":";
}

void str(std::string& out, std::string_view s) { core::json::append_string(out, s); }

void append_content(std::string& out, const ContentPart& p) {
    key(out.append("{"), "type", true);
    str(out, kContentTypes[static_cast<size_t>(p.type)]);
    key(out, content_field(p.type));
    str(out, p.text);
    out += '}';
}

template <class T, class F>
void append_list(std::string& out, const std::vector<T>& items, F each) {
    out += '[';
    for (size_t k = 0; k < items.size(); ++k) {
        if (k) out += ',';
        each(out, items[k]);
    }
    out += ']';
}

void append_item_members(std::string& out, const ThreadItem& item) {
    key(out, "type", true);
    str(out, item.type_name());
    std::visit(overloaded{
                   [&](const ThreadItem::Message& m) {
                       key(out, "role");
                       str(out, m.role);
                       key(out, "content");
                       append_list(out, m.content, append_content);
                   },
                   [&](const ThreadItem::Reasoning& r) {
                       key(out, "summary");
                       append_list(out, r.summary, [](std::string& o, const ReasoningSummary& s) {
                           key(o.append("{"), "text", true);
                           str(o, s.text);
                           o += '}';
                       });
                   },
                   [&](const ThreadItem::FunctionCall& c) {
                       key(out, "name");
                       str(out, c.name);
                       key(out, "arguments");
                       out += core::json::compact(c.arguments);
                       if (c.call_id) {
                           key(out, "call_id");
                           str(out, *c.call_id);
                       }
                   },
                   [&](const ThreadItem::FunctionCallOutput& o) {
                       key(out, "call_id");
                       str(out, o.call_id);
                       key(out, "output");
                       str(out, o.output);
                   },
                   [&](const ThreadItem::Other& o) {
                       key(out, "kind");
                       str(out, o.kind);
                       key(out, "payload");
                       out += core::json::compact(o.payload);
                   },
               },
               item.value);
    if (const auto& at = item.at()) {
        key(out, "at");
        str(out, *at);
    }
}

void append_display(std::string& out, const DisplayHint& d) {
    key(out.append("{"), "layer", true);
    str(out, name_of(d.layer));
    key(out, "severity");
    str(out, name_of(d.severity));
    key(out, "summary");
    str(out, d.summary);
    if (d.group_key) {
        key(out, "group_key");
        str(out, *d.group_key);
    }
    key(out, "promote");
    out += d.promote ? "true" : "false";
    out += '}';
}

}  // namespace

std::string_view name_of(ApprovalKind k) { return kApprovalKinds[static_cast<size_t>(k)]; }
std::string_view name_of(ThreadStatus s) { return kThreadStatuses[static_cast<size_t>(s)]; }
std::string_view name_of(DisplayLayer l) { return kDisplayLayers[static_cast<size_t>(l)]; }
std::string_view name_of(Severity s) { return kSeverities[static_cast<size_t>(s)]; }

std::string_view ThreadItem::type_name() const { return kItemTypes[value.index()]; }

const std::optional<std::string>& ThreadItem::at() const {
    return std::visit([](const auto& v) -> const std::optional<std::string>& { return v.at; }, value);
}

#define VELMORA_MODEL_WRITERS(T)                                                            \
    nlohmann::ordered_json to_json(T x) { return tree<nlohmann::ordered_json>(x); } \
    nlohmann::json to_value(T x) { return tree<nlohmann::json>(x); }

VELMORA_MODEL_WRITERS(ApprovalKind)
VELMORA_MODEL_WRITERS(ThreadStatus)
VELMORA_MODEL_WRITERS(DisplayLayer)
VELMORA_MODEL_WRITERS(Severity)
VELMORA_MODEL_WRITERS(const ApprovalOption&)
VELMORA_MODEL_WRITERS(const ThreadIdentity&)
VELMORA_MODEL_WRITERS(const ContentPart&)
VELMORA_MODEL_WRITERS(const ReasoningSummary&)
VELMORA_MODEL_WRITERS(const ThreadItem&)
VELMORA_MODEL_WRITERS(const DisplayHint&)
VELMORA_MODEL_WRITERS(const EnvelopedThreadItem&)
VELMORA_MODEL_WRITERS(const ThreadInfo&)
VELMORA_MODEL_WRITERS(const ThreadDelta&)
VELMORA_MODEL_WRITERS(const ThreadPage&)
VELMORA_MODEL_WRITERS(const TurnInputItem&)

#undef VELMORA_MODEL_WRITERS

void append_json(std::string& out, ThreadStatus s) { str(out, name_of(s)); }

void append_json(std::string& out, const ApprovalOption& o) {
    key(out.append("{"), "id", true);
    str(out, o.id);
    key(out, "label");
    str(out, o.label);
    key(out, "kind");
    str(out, name_of(o.kind));
    out += '}';
}

void append_json(std::string& out, const ThreadIdentity& i) {
    key(out.append("{"), "fingerprint", true);
    str(out, i.fingerprint);
    key(out, "size");
    out += std::to_string(i.size);
    out += '}';
}

void append_json(std::string& out, const EnvelopedThreadItem& e) {
    out += '{';
    append_item_members(out, e.item);
    key(out, "display");
    append_display(out, e.display);
    out += '}';
}

}  // namespace velmora::model

// ---- Readers ----

namespace velmora::core::json {

namespace {

using namespace ::velmora::model;

template <class E, size_t N>
Result<E> read_unit(const Value& v, std::string_view expected, const std::array<std::string_view, N>& names,
                    const ReadOptions& opts) {
    if (!v.is_string() && !v.is_object()) return std::unexpected(invalid_type(v, expected, opts));
    VTRY(size_t k, read_variant(v, names, {.read = opts, .allow_tagged_unit = true}));
    return static_cast<E>(k);
}

// The variant named by the object's "type" member, which may stand anywhere in it.
template <size_t N>
Result<size_t> read_tag(const Value& v, std::string_view expected, const std::array<std::string_view, N>& names,
                        const ReadOptions& opts) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expected, opts));
    std::optional<size_t> tag;
    for (const auto& m : v.members()) {
        if (m.key != "type") continue;
        if (tag) {
            Value at_key = Value::null(m.key_pos);
            return std::unexpected(error_at(at_key, "duplicate field `type`", opts));
        }
        VTRY(tag, read_variant(m.value, names, {.read = opts}));
    }
    if (!tag) return std::unexpected(error_at(v, "missing field `type`", opts));
    return *tag;
}

RecordOptions object_only(const ReadOptions& opts) { return {.read = opts, .allow_array = false}; }

// The item's fields from an object that may hold other members too (the envelope's "display").
Result<ThreadItem> read_item(const Value& v, const ReadOptions& opts) {
    VTRY(size_t tag, read_tag(v, "internally tagged enum ThreadItem", kItemTypes, opts));
    switch (tag) {
        case 0: {
            VTRY(auto r, RecordReader::open(v, "struct variant ThreadItem::Message", {"role", "content", "at"},
                                            object_only(opts)));
            ThreadItem::Message m;
            VTRY(m.role, r.required<std::string>("role"));
            VTRY(m.content, r.required<std::vector<ContentPart>>("content"));
            VTRY(m.at, r.optional<std::string>("at"));
            return ThreadItem{std::move(m)};
        }
        case 1: {
            VTRY(auto r,
                 RecordReader::open(v, "struct variant ThreadItem::Reasoning", {"summary", "at"}, object_only(opts)));
            ThreadItem::Reasoning m;
            VTRY(m.summary, r.required<std::vector<ReasoningSummary>>("summary"));
            VTRY(m.at, r.optional<std::string>("at"));
            return ThreadItem{std::move(m)};
        }
        case 2: {
            VTRY(auto r, RecordReader::open(v, "struct variant ThreadItem::FunctionCall",
                                            {"name", "arguments", "call_id", "at"}, object_only(opts)));
            ThreadItem::FunctionCall m;
            VTRY(m.name, r.required<std::string>("name"));
            VTRY(m.arguments, r.required<nlohmann::json>("arguments"));
            VTRY(m.call_id, r.optional<std::string>("call_id"));
            VTRY(m.at, r.optional<std::string>("at"));
            return ThreadItem{std::move(m)};
        }
        case 3: {
            VTRY(auto r, RecordReader::open(v, "struct variant ThreadItem::FunctionCallOutput",
                                            {"call_id", "output", "at"}, object_only(opts)));
            ThreadItem::FunctionCallOutput m;
            VTRY(m.call_id, r.required<std::string>("call_id"));
            VTRY(m.output, r.required<std::string>("output"));
            VTRY(m.at, r.optional<std::string>("at"));
            return ThreadItem{std::move(m)};
        }
        default: {
            VTRY(auto r, RecordReader::open(v, "struct variant ThreadItem::Other", {"kind", "payload", "at"},
                                            object_only(opts)));
            ThreadItem::Other m;
            VTRY(m.kind, r.required<std::string>("kind"));
            VTRY(m.payload, r.required<nlohmann::json>("payload"));
            VTRY(m.at, r.optional<std::string>("at"));
            return ThreadItem{std::move(m)};
        }
    }
}

}  // namespace

Result<ApprovalKind> FromJson<ApprovalKind>::read(const Value& v, const ReadOptions& opts) {
    return read_unit<ApprovalKind>(v, "enum ApprovalKind", kApprovalKinds, opts);
}

Result<ThreadStatus> FromJson<ThreadStatus>::read(const Value& v, const ReadOptions& opts) {
    return read_unit<ThreadStatus>(v, "enum ThreadStatus", kThreadStatuses, opts);
}

Result<DisplayLayer> FromJson<DisplayLayer>::read(const Value& v, const ReadOptions& opts) {
    return read_unit<DisplayLayer>(v, "enum DisplayLayer", kDisplayLayers, opts);
}

Result<Severity> FromJson<Severity>::read(const Value& v, const ReadOptions& opts) {
    return read_unit<Severity>(v, "enum Severity", kSeverities, opts);
}

Result<ApprovalOption> FromJson<ApprovalOption>::read(const Value& v, const ReadOptions& opts) {
    VTRY(auto r, RecordReader::open(v, "struct ApprovalOption", {"id", "label", "kind"}, {.read = opts}));
    ApprovalOption o;
    VTRY(o.id, r.required<std::string>("id"));
    VTRY(o.label, r.required<std::string>("label"));
    VTRY(o.kind, r.or_default<ApprovalKind>("kind", ApprovalKind::Safe));
    VTRY_VOID(r.finish());
    return o;
}

Result<ThreadIdentity> FromJson<ThreadIdentity>::read(const Value& v, const ReadOptions& opts) {
    VTRY(auto r, RecordReader::open(v, "struct ThreadIdentity", {"fingerprint", "size"}, {.read = opts}));
    ThreadIdentity i;
    VTRY(i.fingerprint, r.required<std::string>("fingerprint"));
    VTRY(i.size, r.required<uint64_t>("size"));
    VTRY_VOID(r.finish());
    return i;
}

Result<ContentPart> FromJson<ContentPart>::read(const Value& v, const ReadOptions& opts) {
    static constexpr std::array<std::string_view, 3> kExpected{"struct variant ContentPart::InputText",
                                                               "struct variant ContentPart::OutputText",
                                                               "struct variant ContentPart::InputImage"};
    VTRY(size_t tag, read_tag(v, "internally tagged enum ContentPart", kContentTypes, opts));
    ContentPart p;
    p.type = static_cast<ContentPart::Type>(tag);
    const std::string_view field = content_field(p.type);
    VTRY(auto r, RecordReader::open(v, kExpected[tag], {field}, object_only(opts)));
    VTRY(p.text, r.required<std::string>(field));
    return p;
}

Result<ReasoningSummary> FromJson<ReasoningSummary>::read(const Value& v, const ReadOptions& opts) {
    VTRY(auto r, RecordReader::open(v, "struct ReasoningSummary", {"text"}, {.read = opts}));
    ReasoningSummary s;
    VTRY(s.text, r.required<std::string>("text"));
    VTRY_VOID(r.finish());
    return s;
}

Result<ThreadItem> FromJson<ThreadItem>::read(const Value& v, const ReadOptions& opts) { return read_item(v, opts); }

Result<DisplayHint> FromJson<DisplayHint>::read(const Value& v, const ReadOptions& opts) {
    VTRY(auto r, RecordReader::open(v, "struct DisplayHint", {"layer", "severity", "summary", "group_key", "promote"},
                                    {.read = opts}));
    DisplayHint d;
    VTRY(d.layer, r.or_default<DisplayLayer>("layer", DisplayLayer::Activity));
    VTRY(d.severity, r.or_default<Severity>("severity", Severity::Info));
    VTRY(d.summary, r.or_default<std::string>("summary", ""));
    VTRY(d.group_key, r.optional<std::string>("group_key"));
    VTRY(d.promote, r.or_default<bool>("promote", false));
    VTRY_VOID(r.finish());
    return d;
}

Result<EnvelopedThreadItem> FromJson<EnvelopedThreadItem>::read(const Value& v, const ReadOptions& opts) {
    VTRY(auto r, RecordReader::open(v, "struct EnvelopedThreadItem", {"display"}, object_only(opts)));
    EnvelopedThreadItem e;
    VTRY(e.display, r.required<DisplayHint>("display"));
    VTRY(e.item, read_item(v, opts));
    return e;
}

Result<TurnInputItem> FromJson<TurnInputItem>::read(const Value& v, const ReadOptions& opts) {
    static constexpr std::array<std::string_view, 2> kExpected{"struct variant TurnInputItem::InputText",
                                                               "struct variant TurnInputItem::InputImage"};
    VTRY(size_t tag, read_tag(v, "internally tagged enum TurnInputItem", kTurnInputTypes, opts));
    TurnInputItem t;
    t.type = static_cast<TurnInputItem::Type>(tag);
    const std::string_view field = turn_input_field(t.type);
    VTRY(auto r, RecordReader::open(v, kExpected[tag], {field}, object_only(opts)));
    VTRY(t.text, r.required<std::string>(field));
    return t;
}

}  // namespace velmora::core::json
