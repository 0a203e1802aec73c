#pragma once
// One description per record drives its strict reader and its writers.
//
// The record's .cpp describes it once, in the record's own namespace, with a function that
// argument-dependent lookup finds, written by VELMORA_RECORD (at the end of this file):
//
//     VELMORA_RECORD(Session, field(id), ..., field(retry_count).or_default())
//
// and defines what its header declares with VELMORA_DEFINE_READERS and the writer macros at the
// end of this file. Only such a .cpp includes this file: the templates are compiled where the
// records are, not in every user of their headers. (A unit enumeration's description, a
// core::json::UnitEnum, is light and stands in the enum's header.)
//
// Reading follows RecordReader: keys that name no field are ignored, a field given twice is an
// error, a std::optional field is absent when missing or null (in both forms), a field marked
// or_default keeps the record's initial value (its member initialiser) when missing, every other
// field is required. A record may come as an array of its fields unless it is objects_only.
// Writing puts the fields in declared order; an absent optional is written as null unless the
// field is omit_absent. A member that is itself a record is read through read<M> and written
// through its own to_json, to_value or append_json; an enum as its name. A key that differs from
// the member's name is given with field_as("register", register_).
//
// Besides plain records: tagged records ("type" names the alternative: a std::variant member, or
// an enum member with the fields each value carries), a flattened member whose fields stand among
// the record's, and a rest that keeps the keys the record does not declare.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/preprocessor/cat.hpp>
#include <boost/preprocessor/punctuation/is_begin_parens.hpp>
#include <boost/preprocessor/tuple/rem.hpp>
#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace velmora::core::json {

// ---- Describing ----

template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    bool defaulted = false;  // missing: the member keeps its initial value
    bool omitted = false;    // an absent optional: the key is left out instead of written as null

    constexpr Field or_default() const {
        Field f = *this;
        f.defaulted = true;
        return f;
    }
    constexpr Field omit_absent() const
        requires detail::is_optional<M>
    {
        Field f = *this;
        f.omitted = true;
        return f;
    }
};

// The member's own fields stand among the record's, in its place; read after the record's own.
template <class R, class M>
struct Flattened {
    M R::*member;
};

// Every key that the record does not declare, with its value (of a repeated key, the last).
template <class R>
struct Rest {
    std::map<std::string, nlohmann::json> R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
    return {key, member};
}

template <class R, class M>
constexpr Flattened<R, M> flatten(M R::*member) {
    return {member};
}

template <class R>
constexpr Rest<R> rest(std::map<std::string, nlohmann::json> R::*member) {
    return {member};
}

// The field of a member whose key is its own name.
#define VELMORA_FIELD(R, name) ::velmora::core::json::field(#name, &R::name)

template <class... F>
struct Record {
    std::string_view expected;  // names the record in errors: "struct Session"
    std::tuple<F...> fields;
    bool arrays = true;          // also read from an array of the fields, by position
    bool defaults = false;       // every field or_default
    bool required_last = false;  // the required fields are read after the others and the length check

    constexpr Record objects_only() const {
        Record r = *this;
        r.arrays = false;
        return r;
    }
    constexpr Record fields_default() const {
        Record r = *this;
        r.defaults = true;
        return r;
    }
    // So that a bad optional field is reported before a missing required one.
    constexpr Record required_fields_last() const {
        Record r = *this;
        r.required_last = true;
        return r;
    }
};

namespace detail {
template <class F>
inline constexpr bool is_flattened = false;
template <class R, class M>
inline constexpr bool is_flattened<Flattened<R, M>> = true;
template <class F>
inline constexpr bool is_rest = false;
template <class R>
inline constexpr bool is_rest<Rest<R>> = true;
}  // namespace detail

template <class... F>
constexpr Record<F...> record(std::string_view expected, F... fields) {
    // The rest would take the flattened member's keys too.
    static_assert(!((detail::is_flattened<F> || ...) && (detail::is_rest<F> || ...)),
                  "a record with a flattened member keeps no rest");
    return {expected, std::tuple<F...>(fields...)};
}

// Tagged records: an object whose "type" names the alternative, the alternative's fields beside it.
inline constexpr std::string_view kTagKey = "type";

// The alternatives of a std::variant member, each a described record (objects only).
template <class R, class V, size_t N>
struct TaggedVariant {
    std::string_view expected;  // "internally tagged enum ThreadItem"
    V R::*member;
    std::array<std::string_view, N> tags;  // one per alternative, in order
};

template <class R, class V, class... T>
constexpr TaggedVariant<R, V, sizeof...(T)> tagged(std::string_view expected, V R::*member, T... tags) {
    static_assert(sizeof...(T) == std::variant_size_v<V>, "one tag per alternative");
    return {expected, member, {std::string_view(tags)...}};
}

// One record over the same struct per value of an enum member: the fields that value carries.
template <class Rec>
struct View {
    std::string_view tag;
    Rec record;
};

template <class Rec>
constexpr View<Rec> view(std::string_view tag, Rec record) {
    return {tag, record.objects_only()};
}

template <class R, class E, class... V>
struct TaggedViews {
    std::string_view expected;
    E R::*member;
    std::array<std::string_view, sizeof...(V)> tags;
    std::tuple<V...> views;
};

template <class R, class E, class... V>
constexpr TaggedViews<R, E, V...> tagged_by(E R::*member, std::string_view expected, V... views) {
    return {expected, member, {views.tag...}, std::tuple<V...>(views...)};
}

namespace detail {

template <class T>
constexpr auto description_of() {
    return describe(static_cast<const T*>(nullptr));
}

template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

template <class T>
inline constexpr bool is_string_map = false;
template <class T>
inline constexpr bool is_string_map<std::map<std::string, T>> = true;

template <class D>
inline constexpr bool is_record = false;
template <class... F>
inline constexpr bool is_record<Record<F...>> = true;

template <class D>
inline constexpr bool is_tagged_variant = false;
template <class R, class V, size_t N>
inline constexpr bool is_tagged_variant<TaggedVariant<R, V, N>> = true;

// Fields read after the record's own, from the whole object: such a record is an object only.
template <class... F>
constexpr bool objects_only_if_late(const Record<F...>& d) {
    return !d.arrays || !((is_flattened<F> || is_rest<F>) || ...);
}

// Calls f(std::integral_constant<size_t, I>) for the I that equals i.
template <size_t N, class F>
void with_index(size_t i, F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (void)((i == I ? (f(std::integral_constant<size_t, I>{}), true) : false) || ...);
    }(std::make_index_sequence<N>{});
}

// ---- Reading ----

enum class Pass : uint8_t { own, not_required, required, late };

template <class R>
struct ReadState {
    const RecordReader& reader;
    const Value& value;
    const ReadOptions& opts;
    const std::vector<std::string_view>& keys;
    bool defaults;
    R& out;
    std::optional<Error> error;
};

template <class R, class M>
void add_key(std::vector<std::string_view>& keys, const Field<R, M>& f) {
    keys.push_back(f.key);
}
template <class F>
void add_key(std::vector<std::string_view>&, const F&) {}

template <class R, class M>
bool read_one(ReadState<R>& s, const Field<R, M>& f, Pass pass) {
    const bool required = !is_optional<M> && !f.defaulted && !s.defaults;
    if (pass == Pass::late || (pass == Pass::not_required && required) || (pass == Pass::required && !required))
        return true;
    M& slot = s.out.*(f.member);
    Result<M> x = [&]() -> Result<M> {
        if constexpr (is_optional<M>) {
            return s.reader.template optional<typename M::value_type>(f.key);
        } else {
            if (!required) return s.reader.template or_default<M>(f.key, std::move(slot));
            return s.reader.template required<M>(f.key);
        }
    }();
    if (!x) {
        s.error = std::move(x).error();
        return false;
    }
    slot = std::move(*x);
    return true;
}

template <class R, class M>
bool read_one(ReadState<R>& s, const Flattened<R, M>& f, Pass pass) {
    if (pass != Pass::late) return true;
    auto x = FromJson<M>::read(s.value, s.opts);
    if (!x) {
        s.error = std::move(x).error();
        return false;
    }
    s.out.*(f.member) = std::move(*x);
    return true;
}

template <class R>
bool read_one(ReadState<R>& s, const Rest<R>& f, Pass pass) {
    if (pass != Pass::late || !s.value.is_object()) return true;
    for (const auto& m : s.value.members()) {
        if (std::find(s.keys.begin(), s.keys.end(), m.key) != s.keys.end()) continue;
        (s.out.*(f.member)).insert_or_assign(m.key, m.value.to_generic());
    }
    return true;
}

// The fields that `d` describes, from `v` into `out`.
template <class R, class... F>
Result<void> read_fields(R& out, const Value& v, const Record<F...>& d, RecordOptions ro) {
    std::vector<std::string_view> keys;
    keys.reserve(sizeof...(F));
    std::apply([&](const auto&... f) { (add_key(keys, f), ...); }, d.fields);
    const ReadOptions opts = ro.read;
    VTRY(auto r, RecordReader::open(v, d.expected, keys, std::move(ro)));
    ReadState<R> s{r, v, opts, keys, d.defaults, out, std::nullopt};
    const auto pass = [&](Pass p) {
        return std::apply([&](const auto&... f) { return (read_one(s, f, p) && ...); }, d.fields);
    };
    if (!pass(d.required_last ? Pass::not_required : Pass::own)) return fail(std::move(*s.error));
    VTRY_VOID(r.finish());
    if (d.required_last && !pass(Pass::required)) return fail(std::move(*s.error));
    if (!pass(Pass::late)) return fail(std::move(*s.error));
    return {};
}

template <class R, class V, size_t I>
Result<R> read_alternative(const Value& v, const ReadOptions& opts) {
    using A = std::variant_alternative_t<I, V>;
    static constexpr auto alt = description_of<A>();
    A a{};
    VTRY_VOID(read_fields(a, v, alt.objects_only(), {.read = opts}));
    R out{};
    out.*(description_of<R>().member) = V(std::in_place_index<I>, std::move(a));
    return out;
}

template <class R, size_t I>
Result<R> read_view(const Value& v, const ReadOptions& opts) {
    static constexpr auto d = description_of<R>();
    using E = std::remove_cvref_t<decltype(std::declval<R&>().*(d.member))>;
    R out{};
    out.*(d.member) = static_cast<E>(I);
    VTRY_VOID(read_fields(out, v, std::get<I>(d.views).record, {.read = opts, .allow_array = false}));
    return out;
}

template <class R, size_t... I>
Result<R> read_tagged(const Value& v, const ReadOptions& opts, std::index_sequence<I...>) {
    static constexpr auto d = description_of<R>();
    using Reader = Result<R> (*)(const Value&, const ReadOptions&);
    static constexpr std::array<Reader, sizeof...(I)> readers = [] {
        if constexpr (is_tagged_variant<std::remove_cvref_t<decltype(d)>>) {
            using V = std::remove_cvref_t<decltype(std::declval<R&>().*(d.member))>;
            return std::array<Reader, sizeof...(I)>{&read_alternative<R, V, I>...};
        } else {
            return std::array<Reader, sizeof...(I)>{&read_view<R, I>...};
        }
    }();
    VTRY(size_t tag, read_tag(v, kTagKey, d.expected, d.tags, opts));
    return readers[tag](v, opts);
}

}  // namespace detail

// The record from `v` in the form its description gives.
template <class R>
Result<R> read_record(const Value& v, const ReadOptions& opts) {
    static constexpr auto d = detail::description_of<R>();
    if constexpr (detail::is_record<std::remove_cvref_t<decltype(d)>>) {
        static_assert(detail::objects_only_if_late(d), "a record with a flattened member or a rest is objects_only");
        R out{};
        VTRY_VOID(detail::read_fields(out, v, d, {.read = opts, .allow_array = d.arrays}));
        return out;
    } else {
        return detail::read_tagged<R>(v, opts, std::make_index_sequence<d.tags.size()>{});
    }
}

// The same with the caller's form in place of the description's (positions, arrays, the surplus
// message).
template <class R>
Result<R> read_record_as(const Value& v, RecordOptions ro) {
    static constexpr auto d = detail::description_of<R>();
    R out{};
    VTRY_VOID(detail::read_fields(out, v, d, std::move(ro)));
    return out;
}

// ---- Writing: J is nlohmann::ordered_json (declared order) or nlohmann::json (sorted keys) ----

template <class J, class T>
void write_members(J& j, const T& x);

template <class J, class M>
J write_value(const M& m) {
    if constexpr (std::is_same_v<M, std::string> || std::is_arithmetic_v<M> || std::is_same_v<M, nlohmann::json>) {
        return J(m);
    } else if constexpr (detail::is_optional<M>) {
        return m ? write_value<J>(*m) : J(nullptr);
    } else if constexpr (detail::is_vector<M>) {
        J a = J::array();
        for (const auto& x : m) a.push_back(write_value<J>(x));
        return a;
    } else if constexpr (detail::is_string_map<M>) {
        J o = J::object();
        for (const auto& [k, x] : m) o[k] = write_value<J>(x);
        return o;
    } else if constexpr (std::is_enum_v<M>) {
        return J(enum_name(m));
    } else if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
        return to_json(m);
    } else {
        return to_value(m);
    }
}

namespace detail {

template <class J, class T, class M>
void write_one(J& j, const T& x, const Field<T, M>& f) {
    const M& m = x.*(f.member);
    if constexpr (is_optional<M>) {
        if (f.omitted && !m) return;
    }
    j[std::string(f.key)] = write_value<J>(m);
}

template <class J, class T, class M>
void write_one(J& j, const T& x, const Flattened<T, M>& f) {
    write_members(j, x.*(f.member));
}

template <class J, class T>
void write_one(J& j, const T& x, const Rest<T>& f) {
    for (const auto& [k, v] : x.*(f.member)) j[k] = J(v);
}

template <class J, class T, class... F>
void write_fields(J& j, const T& x, const Record<F...>& d) {
    std::apply([&](const auto&... f) { (write_one(j, x, f), ...); }, d.fields);
}

}  // namespace detail

// The record's members into an object that may hold others already.
template <class J, class T>
void write_members(J& j, const T& x) {
    static constexpr auto d = detail::description_of<T>();
    using D = std::remove_cvref_t<decltype(d)>;
    if constexpr (detail::is_record<D>) {
        detail::write_fields(j, x, d);
    } else if constexpr (detail::is_tagged_variant<D>) {
        const auto& v = x.*(d.member);
        j[std::string(kTagKey)] = d.tags[v.index()];
        std::visit([&](const auto& alt) { write_members(j, alt); }, v);
    } else {
        const size_t i = static_cast<size_t>(x.*(d.member));
        j[std::string(kTagKey)] = d.tags[i];
        detail::with_index<d.tags.size()>(i, [&](auto k) { detail::write_fields(j, x, std::get<decltype(k)::value>(d.views).record); });
    }
}

template <class J, class T>
J write_record(const T& x) {
    J j = J::object();
    write_members(j, x);
    return j;
}

// ---- Streaming: the same text as compact(write_record<ordered_json>(x)), straight into a buffer ----

template <class T>
void append_members(std::string& out, const T& x, bool& first);

template <class M>
void append_value(std::string& out, const M& m) {
    if constexpr (std::is_same_v<M, std::string>) {
        append_string(out, m);
    } else if constexpr (std::is_same_v<M, bool>) {
        out += m ? "true" : "false";
    } else if constexpr (detail::Integer<M>) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, m);
        out.append(buf, r.ptr);
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
        out += compact(m);
    } else if constexpr (std::is_floating_point_v<M>) {
        out += compact(nlohmann::json(m));
    } else if constexpr (detail::is_optional<M>) {
        if (m) append_value(out, *m);
        else out += "null";
    } else if constexpr (detail::is_vector<M>) {
        out += '[';
        for (size_t k = 0; k < m.size(); ++k) {
            if (k) out += ',';
            append_value(out, m[k]);
        }
        out += ']';
    } else if constexpr (detail::is_string_map<M>) {
        out += '{';
        bool first = true;
        for (const auto& [k, x] : m) {
            if (!first) out += ',';
            first = false;
            append_string(out, k);
            out += ':';
            append_value(out, x);
        }
        out += '}';
    } else if constexpr (std::is_enum_v<M>) {
        append_string(out, enum_name(m));
    } else {
        append_json(out, m);
    }
}

namespace detail {

// Keys are plain names: written as they are.
inline void append_key(std::string& out, std::string_view key, bool& first) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
}

template <class T, class M>
void append_one(std::string& out, const T& x, const Field<T, M>& f, bool& first) {
    const M& m = x.*(f.member);
    if constexpr (is_optional<M>) {
        if (f.omitted && !m) return;
    }
    append_key(out, f.key, first);
    append_value(out, m);
}

template <class T, class M>
void append_one(std::string& out, const T& x, const Flattened<T, M>& f, bool& first) {
    append_members(out, x.*(f.member), first);
}

template <class T>
void append_one(std::string& out, const T& x, const Rest<T>& f, bool& first) {
    for (const auto& [k, v] : x.*(f.member)) {
        if (!first) out += ',';
        first = false;
        append_string(out, k);
        out += ':';
        out += compact(v);
    }
}

template <class T, class... F>
void append_fields(std::string& out, const T& x, const Record<F...>& d, bool& first) {
    std::apply([&](const auto&... f) { (append_one(out, x, f, first), ...); }, d.fields);
}

}  // namespace detail

// The record's members, after a comma unless `first`.
template <class T>
void append_members(std::string& out, const T& x, bool& first) {
    static constexpr auto d = detail::description_of<T>();
    using D = std::remove_cvref_t<decltype(d)>;
    if constexpr (detail::is_record<D>) {
        detail::append_fields(out, x, d, first);
    } else {
        size_t i;
        if constexpr (detail::is_tagged_variant<D>) i = (x.*(d.member)).index();
        else i = static_cast<size_t>(x.*(d.member));
        detail::append_key(out, kTagKey, first);
        append_string(out, d.tags[i]);
        if constexpr (detail::is_tagged_variant<D>) {
            std::visit([&](const auto& alt) { append_members(out, alt, first); }, x.*(d.member));
        } else {
            detail::with_index<d.tags.size()>(
                i, [&](auto k) { detail::append_fields(out, x, std::get<decltype(k)::value>(d.views).record, first); });
        }
    }
}

template <class T>
void append_record(std::string& out, const T& x) {
    out += '{';
    bool first = true;
    append_members(out, x, first);
    out += '}';
}

}  // namespace velmora::core::json

// Defines read<T> (declared with VELMORA_DECLARE_READERS) from the description of each record T
// of namespace `ns`. At global scope.
#define VELMORA_DEFINE_READERS(ns, ...) \
    BOOST_PP_SEQ_FOR_EACH(VELMORA_DEFINE_READER_, ns, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))
#define VELMORA_DEFINE_READER_(r, ns, T)                                                           \
    ::velmora::core::Result<ns::T> velmora::core::json::FromJson<ns::T>::read(                    \
        const ::velmora::core::json::Value& v, const ::velmora::core::json::ReadOptions& opts) {  \
        return ::velmora::core::json::read_record<ns::T>(v, opts);                                \
    }

// The writers a record's header declares, from its description, for each record listed. In the
// records' namespace.
#define VELMORA_ORDERED_WRITERS(...) \
    BOOST_PP_SEQ_FOR_EACH(VELMORA_ORDERED_WRITER_, ~, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))
#define VELMORA_SORTED_WRITERS(...) \
    BOOST_PP_SEQ_FOR_EACH(VELMORA_SORTED_WRITER_, ~, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))
#define VELMORA_STREAM_WRITERS(...) \
    BOOST_PP_SEQ_FOR_EACH(VELMORA_STREAM_WRITER_, ~, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))
#define VELMORA_ORDERED_WRITER_(r, data, T) \
    nlohmann::ordered_json to_json(const T& x) { return ::velmora::core::json::write_record<nlohmann::ordered_json>(x); }
#define VELMORA_SORTED_WRITER_(r, data, T) \
    nlohmann::json to_value(const T& x) { return ::velmora::core::json::write_record<nlohmann::json>(x); }
#define VELMORA_STREAM_WRITER_(r, data, T) \
    void append_json(std::string& out, const T& x) { ::velmora::core::json::append_record(out, x); }

// ---- The one-line description ----
//
//     VELMORA_RECORD(WsTicket, field(ticket), field(expires_at).or_default(), objects_only)
//
// writes describe(const WsTicket*), the record named "struct WsTicket" (VELMORA_RECORD_AS names it
// otherwise). After the type come its fields in written order and, anywhere among them, its form:
//     field(member)            the member under its own name; .or_default() or .omit_absent() may follow
//     field_as("key", member)  the member under another key
//     flatten(member)          the member's own fields among the record's
//     rest(member)             the keys the record does not declare
//     objects_only, fields_default, required_fields_last
#define VELMORA_RECORD(K, ...) VELMORA_RECORD_AS(K, "struct " #K, __VA_ARGS__)
#define VELMORA_RECORD_AS(K, name, ...)                                                              \
    constexpr auto describe(const K*) {                                                              \
        using Described = K;                                                                         \
        return ::velmora::core::json::record(                                                        \
            name BOOST_PP_SEQ_FOR_EACH(VELMORA_RECORD_FIELD_, ~, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))) \
            BOOST_PP_SEQ_FOR_EACH(VELMORA_RECORD_FORM_, ~, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__));      \
    }
// Each argument is the macro below that its first word names: `field(x).or_default()` is
// VELMORA_RECORD_field(x) with the call after it. A form comes in parentheses, the call on the record
// it stands for: the fields go into the record, the forms after it, as the calls they are.
#define VELMORA_RECORD_FIELD_(r, data, arg) VELMORA_RECORD_PICK_(0, BOOST_PP_CAT(VELMORA_RECORD_, arg))
#define VELMORA_RECORD_FORM_(r, data, arg) VELMORA_RECORD_PICK_(1, BOOST_PP_CAT(VELMORA_RECORD_, arg))
#define VELMORA_RECORD_PICK_(form, x) \
    BOOST_PP_CAT(VELMORA_RECORD_PICK_, BOOST_PP_CAT(form, BOOST_PP_IS_BEGIN_PARENS(x)))(x)
#define VELMORA_RECORD_PICK_00(...) , __VA_ARGS__
#define VELMORA_RECORD_PICK_01(...)
#define VELMORA_RECORD_PICK_10(...)
#define VELMORA_RECORD_PICK_11(x) BOOST_PP_REM x
#define VELMORA_RECORD_field(member) ::velmora::core::json::field(#member, &Described::member)
#define VELMORA_RECORD_field_as(key, member) ::velmora::core::json::field(key, &Described::member)
#define VELMORA_RECORD_flatten(member) ::velmora::core::json::flatten(&Described::member)
#define VELMORA_RECORD_rest(member) ::velmora::core::json::rest(&Described::member)
#define VELMORA_RECORD_objects_only (.objects_only())
#define VELMORA_RECORD_fields_default (.fields_default())
#define VELMORA_RECORD_required_fields_last (.required_fields_last())
