#include "model/events.hpp"

#include <charconv>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/time.hpp"

namespace velmora::model {

namespace {

namespace json = core::json;

// ---- The fields of each kind, in written order ----

template <class K, class M>
struct Field {
    std::string_view name;
    M K::*member;
};

template <class K>
struct Fields;

#define VELMORA_FIELD(f) Field<S, decltype(S::f)>{#f, &S::f}
#define VELMORA_EVENT_FIELDS(K, ...)                                        \
    template <>                                                             \
    struct Fields<K> {                                                      \
        using S = K;                                                        \
        static constexpr auto list = std::make_tuple(__VA_ARGS__);          \
    };

#define F VELMORA_FIELD
VELMORA_EVENT_FIELDS(SessionStarted, F(session_id), F(runtime_id), F(adapter), F(workspace), F(prompt), F(at))
VELMORA_EVENT_FIELDS(Stdout, F(session_id), F(line), F(at))
VELMORA_EVENT_FIELDS(Stderr, F(session_id), F(line), F(at))
VELMORA_EVENT_FIELDS(WaitingForInput, F(session_id), F(hint), F(at))
VELMORA_EVENT_FIELDS(ToolCall, F(session_id), F(tool), F(args_json), F(at))
VELMORA_EVENT_FIELDS(FileChanged, F(session_id), F(path), F(change_kind), F(at))
VELMORA_EVENT_FIELDS(CommandRunning, F(session_id), F(command), F(at))
VELMORA_EVENT_FIELDS(CommandFinished, F(session_id), F(command), F(exit_code), F(at))
VELMORA_EVENT_FIELDS(Completed, F(session_id), F(exit_code), F(at))
VELMORA_EVENT_FIELDS(Failed, F(session_id), F(message), F(at))
VELMORA_EVENT_FIELDS(Stopped, F(session_id), F(reason), F(at))
VELMORA_EVENT_FIELDS(TestResult, F(session_id), F(passed), F(command), F(duration_ms), F(tail), F(at))
VELMORA_EVENT_FIELDS(TestFailed, F(session_id), F(command), F(error), F(at))
VELMORA_EVENT_FIELDS(CommitCreated, F(session_id), F(sha), F(message), F(at))
VELMORA_EVENT_FIELDS(CommitFailed, F(session_id), F(error), F(at))
VELMORA_EVENT_FIELDS(PrCreated, F(session_id), F(url), F(number), F(at))
VELMORA_EVENT_FIELDS(PrFailed, F(session_id), F(error), F(at))
VELMORA_EVENT_FIELDS(SessionResumed, F(session_id), F(parent_session_id), F(at))
VELMORA_EVENT_FIELDS(RetryScheduled, F(session_id), F(retry_count), F(at))
VELMORA_EVENT_FIELDS(ConcurrencyRejected, F(session_id), F(kind), F(limit), F(at))
VELMORA_EVENT_FIELDS(MemoryLoaded, F(session_id), F(project_memory_present), F(session_memory_present), F(at))
VELMORA_EVENT_FIELDS(MemoryInjected, F(session_id), F(summary), F(at))
VELMORA_EVENT_FIELDS(SkillExtracted, F(session_id), F(skill_id), F(confidence), F(at))
VELMORA_EVENT_FIELDS(SkillInjected, F(session_id), F(skill_id), F(at))
VELMORA_EVENT_FIELDS(ExternalThreadDelta, F(session_id), F(runtime_kind), F(thread_id), F(workspace), F(identity),
                     F(from_offset), F(new_offset), F(items), F(reset), F(at))
VELMORA_EVENT_FIELDS(ExternalThreadStatus, F(session_id), F(runtime_kind), F(thread_id), F(workspace), F(prev),
                     F(curr), F(at))
VELMORA_EVENT_FIELDS(ExternalThreadAttention, F(session_id), F(runtime_kind), F(thread_id), F(workspace), F(reason),
                     F(at))
VELMORA_EVENT_FIELDS(ApprovalRequested, F(session_id), F(request_id), F(kind), F(prompt), F(options), F(at))
VELMORA_EVENT_FIELDS(ApprovalResolved, F(session_id), F(request_id), F(chosen_option_id), F(at))
VELMORA_EVENT_FIELDS(ElicitationRequested, F(session_id), F(request_id), F(prompt), F(at))
VELMORA_EVENT_FIELDS(ElicitationResolved, F(session_id), F(request_id), F(value), F(at))
VELMORA_EVENT_FIELDS(DriverChanged, F(session_id), F(driver), F(reason), F(at))
#undef F
#undef VELMORA_EVENT_FIELDS
#undef VELMORA_FIELD

template <class K>
constexpr size_t field_count = std::tuple_size_v<std::decay_t<decltype(Fields<K>::list)>>;

template <class K>
constexpr bool common_fields_in_place() {
    constexpr auto& list = Fields<K>::list;
    return std::get<0>(list).name == "session_id" && std::get<field_count<K> - 1>(list).name == "at";
}

template <size_t... I>
constexpr bool all_kinds_well_formed(std::index_sequence<I...>) {
    return (common_fields_in_place<std::variant_alternative_t<I, SessionEventKinds>>() && ...);
}
static_assert(all_kinds_well_formed(std::make_index_sequence<kSessionEventKindCount>{}),
              "every kind starts with session_id and ends with at");

template <size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> make_type_names(std::index_sequence<I...>) {
    return {std::variant_alternative_t<I, SessionEventKinds>::kType...};
}
constexpr auto kTypeNames = make_type_names(std::make_index_sequence<kSessionEventKindCount>{});

// ---- Text form: straight into the buffer ----

void put(std::string& out, const std::string& s) { json::append_string(out, s); }
void put(std::string& out, bool b) { out += b ? "true" : "false"; }

template <json::detail::Integer T>
void put(std::string& out, T n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

template <class T>
void put(std::string& out, const std::optional<T>& o) {
    if (o) put(out, *o);
    else out += "null";
}

void put(std::string& out, const nlohmann::json& j) { out += json::compact(j); }
void put(std::string& out, const ThreadIdentity& i) { append_json(out, i); }
void put(std::string& out, ThreadStatus s) { append_json(out, s); }

template <class T>
void put(std::string& out, const std::vector<T>& items) {
    out += '[';
    for (size_t k = 0; k < items.size(); ++k) {
        if (k) out += ',';
        append_json(out, items[k]);
    }
    out += ']';
}

template <class K>
void append_kind(std::string& out, const K& k) {
    out += "{\"type\":\"";
    out += K::kType;
    out += '"';
    std::apply(
        [&](const auto&... f) {
            ((out += ",\"", out += f.name, out += "\":", put(out, k.*(f.member))), ...);
        },
        Fields<K>::list);
    out += '}';
}

// ---- Value form ----

nlohmann::json val(const std::string& s) { return s; }
nlohmann::json val(bool b) { return b; }
template <json::detail::Integer T>
nlohmann::json val(T n) {
    return n;
}
template <class T>
nlohmann::json val(const std::optional<T>& o) {
    return o ? val(*o) : nlohmann::json(nullptr);
}
nlohmann::json val(const nlohmann::json& j) { return j; }
nlohmann::json val(const ThreadIdentity& i) { return to_value(i); }
nlohmann::json val(ThreadStatus s) { return to_value(s); }
template <class T>
nlohmann::json val(const std::vector<T>& items) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& x : items) a.push_back(to_value(x));
    return a;
}

template <class K>
nlohmann::json value_of_kind(const K& k) {
    nlohmann::json j = nlohmann::json::object();
    j["type"] = K::kType;
    std::apply([&](const auto&... f) { ((j[std::string(f.name)] = val(k.*(f.member))), ...); }, Fields<K>::list);
    return j;
}

// ---- Reader ----

template <class K, class M>
bool read_field(const json::RecordReader& r, K& k, const Field<K, M>& f, std::optional<core::Error>& err) {
    auto x = r.template required<M>(f.name);
    if (!x) {
        err = std::move(x).error();
        return false;
    }
    k.*(f.member) = std::move(*x);
    return true;
}

// The chosen kind's fields, read after the whole text was scanned: their errors carry no position.
// `v` is the event's object (its "type" is not a field, so it is passed over) or the array of
// the elements after the "type" text.
template <class K>
core::Result<SessionEvent> read_kind(const json::Value& v) {
    constexpr size_t n = field_count<K>;
    std::vector<std::string_view> names =
        std::apply([](const auto&... f) { return std::vector<std::string_view>{f.name...}; }, Fields<K>::list);
    json::RecordOptions opts;
    opts.read.positions = false;
    opts.too_many_expected = fmt::format("{} elements in sequence", n);
    VTRY(auto r, json::RecordReader::open(v, fmt::format("struct variant SessionEvent::{}", K::kName), std::move(names),
                                          std::move(opts)));
    K k;
    std::optional<core::Error> err;
    std::apply([&](const auto&... f) { (read_field(r, k, f, err) && ...); }, Fields<K>::list);
    if (err) return std::unexpected(std::move(*err));
    VTRY_VOID(r.finish());
    return SessionEvent(std::move(k));
}

using KindReader = core::Result<SessionEvent> (*)(const json::Value&);

template <size_t... I>
constexpr std::array<KindReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
    return {&read_kind<std::variant_alternative_t<I, SessionEventKinds>>...};
}
constexpr auto kReaders = make_readers(std::make_index_sequence<kSessionEventKindCount>{});

core::Error error_at_pos(json::Position p, std::string message) {
    return json::error_at(json::Value::null(p), std::move(message), {});
}

}  // namespace

std::string_view SessionEvent::type_name() const { return kTypeNames[index()]; }

const std::string& SessionEvent::session_id() const {
    return std::visit([](const auto& k) -> const std::string& { return k.session_id; }, kinds());
}

const std::string& SessionEvent::at() const {
    return std::visit([](const auto& k) -> const std::string& { return k.at; }, kinds());
}

std::string SessionEvent::external_thread_key(std::string_view runtime_kind, std::string_view thread_id) {
    std::string key;
    key.reserve(5 + runtime_kind.size() + thread_id.size());
    key += "ext:";
    key += runtime_kind;
    key += ':';
    key += thread_id;
    return key;
}

const std::array<std::string_view, kSessionEventKindCount>& session_event_type_names() { return kTypeNames; }

std::string now_rfc3339() { return core::now_rfc3339(); }

void append_text(std::string& out, const SessionEvent& e) {
    std::visit([&](const auto& k) { append_kind(out, k); }, e.kinds());
}

std::string to_text(const SessionEvent& e) {
    std::string out;
    out.reserve(160);
    append_text(out, e);
    return out;
}

nlohmann::json to_value(const SessionEvent& e) {
    return std::visit([](const auto& k) { return value_of_kind(k); }, e.kinds());
}

core::Result<SessionEvent> read_event(std::string_view text) {
    VTRY(json::Value v, json::parse(text));
    const json::VariantOptions tag_opts{};  // positions on
    if (v.is_object()) {
        // "type" may stand anywhere; every other member waits for the chosen kind's reader.
        std::optional<size_t> kind;
        for (const auto& m : v.members()) {
            if (m.key != "type") continue;
            if (kind) return std::unexpected(error_at_pos(m.key_pos, "duplicate field `type`"));
            VTRY(kind, json::read_variant(m.value, kTypeNames, tag_opts));
        }
        if (!kind) return std::unexpected(json::error_at(v, "missing field `type`", {}));
        return kReaders[*kind](v);
    }
    if (v.is_array()) {
        const auto& items = v.as_array();
        if (items.empty()) return std::unexpected(json::error_at(v, "missing field `type`", {}));
        VTRY(size_t kind, json::read_variant(items.front(), kTypeNames, tag_opts));
        const json::Value fields = json::Value::array(json::Value::Array(items.begin() + 1, items.end()), v.pos());
        return kReaders[kind](fields);
    }
    return std::unexpected(json::invalid_type(v, "internally tagged enum SessionEvent", {}));
}

}  // namespace velmora::model
