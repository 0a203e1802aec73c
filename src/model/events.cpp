/*
 * Turns session events into JSON text or JSON values and back, and estimates how much memory they
 * hold. One field description per kind, given by the macro list, drives the writers, the reader
 * and the size estimate, so they can't disagree on fields. Tables built at compile time in variant
 * order turn a kind's index into its type name or its reader. Reading parses the text, finds the
 * kind by its type name, then hands the fields to that kind's reader. Output lines may also come
 * as blocks of many lines, written to text with a shared head and tail or expanded into one event
 * per line for a sink.
 */
#include "model/events.hpp"

#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/record.hpp"
#include "core/time.hpp"

namespace velmora::model {

namespace json = core::json;

// ---- The fields of each kind, in written order ----

#define VELMORA_EVENT(K, ...) VELMORA_RECORD_AS(K, "struct variant SessionEvent::" #K, __VA_ARGS__)

// The order of the fields matters twice: it is the order they are written in, and the order in
// which the array form of an event is read. Moving a field therefore changes both forms. The first
// must stay session_id and the last at, or the static_assert below stops the build.
VELMORA_EVENT(SessionStarted, field(session_id), field(runtime_id), field(adapter), field(workspace), field(prompt),
              field(at))
VELMORA_EVENT(Stdout, field(session_id), field(line), field(at))
VELMORA_EVENT(Stderr, field(session_id), field(line), field(at))
VELMORA_EVENT(WaitingForInput, field(session_id), field(hint), field(at))
VELMORA_EVENT(ToolCall, field(session_id), field(tool), field(args_json), field(at))
VELMORA_EVENT(FileChanged, field(session_id), field(path), field(change_kind), field(at))
VELMORA_EVENT(CommandRunning, field(session_id), field(command), field(at))
VELMORA_EVENT(CommandFinished, field(session_id), field(command), field(exit_code), field(at))
VELMORA_EVENT(Completed, field(session_id), field(exit_code), field(at))
VELMORA_EVENT(Failed, field(session_id), field(message), field(at))
VELMORA_EVENT(Stopped, field(session_id), field(reason), field(at))
VELMORA_EVENT(TestResult, field(session_id), field(passed), field(command), field(duration_ms), field(tail), field(at))
VELMORA_EVENT(TestFailed, field(session_id), field(command), field(error), field(at))
VELMORA_EVENT(CommitCreated, field(session_id), field(sha), field(message), field(at))
VELMORA_EVENT(CommitFailed, field(session_id), field(error), field(at))
VELMORA_EVENT(PrCreated, field(session_id), field(url), field(number), field(at))
VELMORA_EVENT(PrFailed, field(session_id), field(error), field(at))
VELMORA_EVENT(SessionResumed, field(session_id), field(parent_session_id), field(at))
VELMORA_EVENT(RetryScheduled, field(session_id), field(retry_count), field(at))
VELMORA_EVENT(ConcurrencyRejected, field(session_id), field(kind), field(limit), field(at))
VELMORA_EVENT(MemoryLoaded, field(session_id), field(project_memory_present), field(session_memory_present), field(at))
VELMORA_EVENT(MemoryInjected, field(session_id), field(summary), field(at))
VELMORA_EVENT(SkillExtracted, field(session_id), field(skill_id), field(confidence), field(at))
VELMORA_EVENT(SkillInjected, field(session_id), field(skill_id), field(at))
VELMORA_EVENT(ExternalThreadDelta, field(session_id), field(runtime_kind), field(thread_id), field(workspace),
              field(identity), field(from_offset), field(new_offset), field(items), field(reset), field(at))
VELMORA_EVENT(ExternalThreadStatus, field(session_id), field(runtime_kind), field(thread_id), field(workspace),
              field(prev), field(curr), field(at))
VELMORA_EVENT(ExternalThreadAttention, field(session_id), field(runtime_kind), field(thread_id), field(workspace),
              field(reason), field(at))
VELMORA_EVENT(ApprovalRequested, field(session_id), field(request_id), field(kind), field(prompt), field(options),
              field(at))
VELMORA_EVENT(ApprovalResolved, field(session_id), field(request_id), field(chosen_option_id), field(at))
VELMORA_EVENT(ElicitationRequested, field(session_id), field(request_id), field(prompt), field(at))
VELMORA_EVENT(ElicitationResolved, field(session_id), field(request_id), field(value), field(at))
VELMORA_EVENT(DriverChanged, field(session_id), field(driver), field(reason), field(at))
#undef VELMORA_EVENT

namespace {

// The null pointer only selects the describe overload by its type; inside decltype nothing is
// evaluated or dereferenced.
template <class K>
constexpr size_t field_count = std::tuple_size_v<decltype(describe(static_cast<const K*>(nullptr)).fields)>;

// Checks one kind's description at compile time. The name is what follows the last ':' of the
// expected text, so "struct variant SessionEvent::Stdout" yields "Stdout", which must equal the
// type's own kName.
template <class K>
constexpr bool well_formed() {
    constexpr auto d = describe(static_cast<const K*>(nullptr));
    return std::get<0>(d.fields).key == "session_id" && std::get<field_count<K> - 1>(d.fields).key == "at" &&
           d.expected.substr(d.expected.rfind(':') + 1) == K::kName;
}

// Folds the check over the index of every alternative; a single badly described kind makes the
// whole result false.
template <size_t... I>
constexpr bool all_kinds_well_formed(std::index_sequence<I...>) {
    return (well_formed<std::variant_alternative_t<I, SessionEventKinds>>() && ...);
}
static_assert(all_kinds_well_formed(std::make_index_sequence<kSessionEventKindCount>{}),
              "every kind starts with session_id, ends with at, and is named as its type");

// Entry i is the type name of alternative i, so a variant index can be used directly as an index
// here, and a position found in this table selects the matching reader.
template <size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> make_type_names(std::index_sequence<I...>) {
    return {std::variant_alternative_t<I, SessionEventKinds>::kType...};
}
constexpr auto kTypeNames = make_type_names(std::make_index_sequence<kSessionEventKindCount>{});

// ---- Text form: straight into the buffer ----

template <class K>
void append_kind(std::string& out, const K& k) {
    out += "{\"type\":\"";
    out += K::kType;
    out += '"';
    // The type member is already in the buffer, so the members that follow must not be treated as
    // the first: each needs a comma before it.
    bool first = false;
    json::append_members(out, k, first);
    out += '}';
}

// ---- Value form ----

template <class K>
nlohmann::json value_of_kind(const K& k) {
    nlohmann::json j = nlohmann::json::object();
    j[std::string(json::kTagKey)] = K::kType;
    json::write_members(j, k);
    return j;
}

// ---- Reader ----

// The chosen kind's fields, read after the whole text was scanned: their errors carry no position.
// `v` is the event's object (its "type" is not a field, so it is passed over) or the array of
// the elements after the "type" text.
template <class K>
core::Result<SessionEvent> read_kind(const json::Value& v) {
    // The limit message is built from the kind's own field count, without the type: for
    // SessionStarted, with six fields, it reads "6 elements in sequence".
    json::RecordOptions opts;
    opts.read.positions = false;
    opts.too_many_expected = fmt::format("{} elements in sequence", field_count<K>);
    VTRY(K k, json::read_record_as<K>(v, std::move(opts)));
    return SessionEvent(std::move(k));
}

using KindReader = core::Result<SessionEvent> (*)(const json::Value&);

// Instantiates one reader per alternative in the same order as kTypeNames. Both tables come from
// the same index sequence, so reordering the variant keeps them in step.
template <size_t... I>
constexpr std::array<KindReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
    return {&read_kind<std::variant_alternative_t<I, SessionEventKinds>>...};
}
constexpr auto kReaders = make_readers(std::make_index_sequence<kSessionEventKindCount>{});

}  // namespace

std::string_view SessionEvent::type_name() const { return kTypeNames[index()]; }

// Only these three kinds end a session. TestFailed, CommitFailed and PrFailed report a failed step
// and leave this false.
bool SessionEvent::is_terminal() const {
    return std::holds_alternative<Completed>(kinds()) || std::holds_alternative<Failed>(kinds()) ||
           std::holds_alternative<Stopped>(kinds());
}

// Compiles only while every alternative has a session_id string. The reference points into the
// event and lives no longer than it does.
const std::string& SessionEvent::session_id() const {
    return std::visit([](const auto& k) -> const std::string& { return k.session_id; }, kinds());
}

const std::string& SessionEvent::at() const {
    return std::visit([](const auto& k) -> const std::string& { return k.at; }, kinds());
}

std::string SessionEvent::external_thread_key(std::string_view runtime_kind, std::string_view thread_id) {
    std::string key;
    // The 5 is the four bytes of "ext:" plus the second ':'. Kind "ab" and thread "7" give
    // "ext:ab:7", 8 bytes, so the key is built without growing.
    key.reserve(5 + runtime_kind.size() + thread_id.size());
    key += "ext:";
    key += runtime_kind;
    key += ':';
    key += thread_id;
    return key;
}

const std::array<std::string_view, kSessionEventKindCount>& session_event_type_names() { return kTypeNames; }

std::string now_rfc3339() { return core::now_rfc3339(); }

namespace {

// What a value holds beyond its own object: the texts, containers and JSON values inside it.
size_t held_bytes(const nlohmann::json& j) {
    // A number, flag or null adds nothing here because its node is counted by its parent. An
    // object {"a":"xy"} gives 1 for the key, one node size, and 2 for the text.
    size_t n = 0;
    if (j.is_string()) {
        n = j.get_ref<const std::string&>().size();
    } else if (j.is_object()) {
        for (const auto& [key, value] : j.items()) n += key.size() + sizeof(nlohmann::json) + held_bytes(value);
    } else if (j.is_array()) {
        for (const auto& value : j) n += sizeof(nlohmann::json) + held_bytes(value);
    }
    return n;
}

// Picks the counting rule from the shape of the type, and the order of the tests matters: a string
// would also pass as a container, so it is tested first. JSON values don't come here, since the
// plain overload above wins for them.
template <class M>
size_t held_bytes(const M& m) {
    if constexpr (std::is_same_v<M, std::string>) {
        return m.size();
    } else if constexpr (requires { m.has_value(); *m; }) {
        return m ? held_bytes(*m) : 0;
    } else if constexpr (requires { m.begin(); m.end(); m.size(); }) {
        // The elements' own sizes are counted at once and the loop adds only what each holds
        // beyond that. A vector with "ab" and "c" gives two string sizes plus 3.
        size_t n = m.size() * sizeof(*m.begin());
        for (const auto& e : m) n += held_bytes(e);
        return n;
    } else if constexpr (requires { describe(static_cast<const M*>(nullptr)).fields; }) {
        size_t n = 0;
        // Visits each described field through its member pointer, so nested records with a
        // description are counted to any depth.
        std::apply([&](const auto&... f) { ((n += held_bytes(m.*(f.member))), ...); },
                   describe(static_cast<const M*>(nullptr)).fields);
        return n;
    } else {
        return 0;  // numbers, flags, and records whose fields are not described here
    }
}

}  // namespace

size_t approx_size(const SessionEvent& e) {
    // The fixed part of every field lies within sizeof(SessionEvent), so only the bytes held
    // beyond it are added.
    return sizeof(SessionEvent) + std::visit([](const auto& k) { return held_bytes(k); }, e.kinds());
}

size_t approx_size(const LogEntry& e) {
    if (const auto* o = std::get_if<OutputLines>(&e))
        return sizeof(LogEntry) + o->session_id.size() + o->at.size() + o->lines.size();
    // The event's estimate already includes sizeof(SessionEvent); the difference raises it to a
    // full LogEntry. It can't wrap below zero, as the entry stores the event by value.
    return approx_size(std::get<SessionEvent>(e)) + (sizeof(LogEntry) - sizeof(SessionEvent));
}

// Prepares everything of a line event but the line itself, so one pair serves all lines of a
// block. The head ends inside the opened quotes of the line and the tail begins by closing them.
// Member order must match the Stdout and Stderr descriptions, or this text would differ from
// append_text's; the tail also adds a line end, which append_text does not.
LineEventText line_event_text(const OutputLines& o) {
    LineEventText t;
    t.head = "{\"type\":\"";
    t.head += o.is_stderr ? Stderr::kType : Stdout::kType;
    t.head += "\",\"session_id\":";
    json::append_string(t.head, o.session_id);
    t.head += ",\"line\":\"";
    t.tail = "\",\"at\":";
    json::append_string(t.tail, o.at);
    t.tail += "}\n";
    return t;
}

// Writes the first line of the block as one event and returns how many bytes to skip to reach the
// next. With "ab\ncd" the first call returns 3, the "\n" included; called on the remaining "cd" it
// returns 2, as no line end follows.
size_t append_line_text(std::string& out, const LineEventText& t, std::string_view lines) {
    out += t.head;
    const size_t line = json::append_escaped_line(out, lines);
    out += t.tail;
    return line < lines.size() ? line + 1 : line;
}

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

// Accepts an object with a type member, or an array whose first element is the type name. Errors
// about the text or the type carry a position; errors from the kind's reader don't.
core::Result<SessionEvent> read_event(std::string_view text) {
    VTRY(json::Value v, json::parse(text));
    const json::ReadOptions tag_opts{};  // positions on
    if (v.is_array()) {
        const auto& items = v.as_array();
        if (items.empty()) return std::unexpected(json::error_at(v, "missing field `type`", tag_opts));
        VTRY(size_t kind, json::read_variant(items.front(), kTypeNames, {.read = tag_opts}));
        // Drops the type element so the fields start at position 0, as the reader expects. The
        // check for an empty array above is what makes begin() + 1 valid.
        const json::Value fields = json::Value::array(json::Value::Array(items.begin() + 1, items.end()), v.pos());
        return kReaders[kind](fields);
    }
    // "type" may stand anywhere; every other member waits for the chosen kind's reader.
    VTRY(size_t kind, json::read_tag(v, json::kTagKey, "internally tagged enum SessionEvent", kTypeNames, tag_opts));
    return kReaders[kind](v);
}

// Handles entries strictly one after another, each awaited before the next, so the sink sees them
// in order. The entries are taken by reference and must outlive the coroutine.
boost::asio::awaitable<void> SessionEventSink::handle_output(const std::vector<LogEntry>& entries) {
    for (const auto& entry : entries) {
        if (const auto* event = std::get_if<SessionEvent>(&entry)) {
            co_await handle(*event);
            continue;
        }
        const auto& o = std::get<OutputLines>(entry);
        std::string_view rest = o.lines;
        while (!rest.empty()) {
            // A last line without "\n" gives npos, and substr then takes all that remains. A
            // closing "\n" adds no extra empty line, while one in the middle does: "a\n\nb\n"
            // gives "a", "" and "b".
            const size_t end = rest.find('\n');
            std::string line(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            // Each line of the block gets its own copy of the block's session id and time. The
            // event is a named local so that it stays alive while handle is awaited.
            SessionEvent event = o.is_stderr ? SessionEvent(Stderr{o.session_id, std::move(line), o.at})
                                             : SessionEvent(Stdout{o.session_id, std::move(line), o.at});
            co_await handle(event);
        }
    }
}

}  // namespace velmora::model
