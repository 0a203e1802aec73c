#pragma once
// The one strict JSON reader for records, and the writers.
//
// The reader is our own small parser: it keeps every member of an object (duplicates too) with
// the position of each key and value, so record readers can say where a repeated key or a wrong
// type sits. Its messages follow the wording our documents quote ("invalid type: integer `5`,
// expected a string at line 1 column 7").
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace velmora::core::json {

// Line from 1; column counts bytes on the line up to the last character consumed. A value that
// did not come from text has line 0 and its position is left out of messages.
struct Position {
    size_t line = 0;
    size_t column = 0;

    bool known() const { return line != 0; }
    bool operator==(const Position&) const = default;
};

struct ParseOptions {
    // The top value's array or object is level 1; opening level max_depth fails.
    size_t max_depth = 128;
};

class Value;

struct Number {
    std::string text;      // as written (or as generated, for a value from generic JSON)
    bool integer = false;  // no fraction, no exponent
    bool negative = false;
    bool fits_u64 = false;  // integers only: magnitude is exact
    uint64_t magnitude = 0;
    double value = 0;  // nearest double, for any number
};

struct Member;

class Value {
public:
    enum class Kind { null, boolean, number, string, array, object };
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;  // source order, duplicates kept

    Value() = default;  // null, no position

    static Value null(Position pos = {});
    static Value boolean(bool b, Position pos = {});
    static Value number(Number n, Position pos = {});
    static Value string(std::string s, Position pos = {});
    static Value array(Array items, Position pos = {});
    static Value object(Object members, Position pos = {});

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    bool is_bool() const { return kind() == Kind::boolean; }
    bool is_number() const { return kind() == Kind::number; }
    bool is_string() const { return kind() == Kind::string; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_object() const { return kind() == Kind::object; }

    // Each accessor requires the matching kind.
    bool as_bool() const { return std::get<bool>(data_); }
    const Number& as_number() const { return std::get<Number>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    const Object& members() const { return std::get<Object>(data_); }

    // The first member with this key; nullptr when absent or not an object.
    const Value* find(std::string_view key) const;

    // Where the parser stopped after this value.
    Position pos() const { return pos_; }

    // Keys sorted (json) or in source order (ordered_json); of a repeated key the last value wins.
    // An integer beyond 64 bits becomes a double.
    nlohmann::json to_generic() const;
    nlohmann::ordered_json to_ordered() const;

    // The "found" part of a type error: "null", "boolean `true`", "integer `5`",
    // "floating point `1.5`", "string \"abc\"", "sequence", "map".
    std::string unexpected() const;

private:
    std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
    Position pos_;
};

struct Member {
    std::string key;
    Position key_pos;  // after the key's closing quote
    Value value;
};

Result<Value> parse(std::string_view text, ParseOptions opts = {});

// Positions are 0/0, so messages about these values carry none.
Value from_generic(const nlohmann::json& j);
Value from_generic(const nlohmann::ordered_json& j);

// ---- Typed reading ----

struct ReadOptions {
    // Append " at line L column C" to errors about values that came from text.
    bool positions = true;
};

// Errors with the value's position appended (when known and asked for).
Error error_at(const Value& v, std::string message, const ReadOptions& opts);
// "invalid type: {found}, expected {expected}"
Error invalid_type(const Value& v, std::string_view expected, const ReadOptions& opts);
// "invalid value: {found}, expected {expected}"
Error invalid_value(const Value& v, std::string_view expected, const ReadOptions& opts);

// Specialise for a record type:
//   template <> struct velmora::core::json::FromJson<MyRecord> {
//       static Result<MyRecord> read(const Value& v, const ReadOptions& opts);
//   };
// and read<MyRecord>, read<std::vector<MyRecord>>, ... work.
template <class T>
struct FromJson;

template <class T>
Result<T> read(const Value& v, const ReadOptions& opts = {}) {
    return FromJson<T>::read(v, opts);
}

template <class T>
Result<T> read_text(std::string_view text, const ReadOptions& opts = {}) {
    VTRY(Value v, parse(text));
    return read<T>(v, opts);
}

template <>
struct FromJson<bool> {
    static Result<bool> read(const Value& v, const ReadOptions& opts);
};

template <>
struct FromJson<std::string> {
    static Result<std::string> read(const Value& v, const ReadOptions& opts);
};

template <>
struct FromJson<double> {
    static Result<double> read(const Value& v, const ReadOptions& opts);
};

namespace detail {
// Range-checks an integer value; `name` is "u8", "i64", ...
Result<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view name, const ReadOptions& opts);
Result<int64_t> read_signed(const Value& v, int64_t min, int64_t max, std::string_view name,
                            const ReadOptions& opts);

template <class T>
constexpr std::string_view int_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t> && sizeof(T) <= 8;

template <class T>
inline constexpr bool is_optional = false;
template <class U>
inline constexpr bool is_optional<std::optional<U>> = true;
}  // namespace detail

template <detail::Integer T>
struct FromJson<T> {
    static Result<T> read(const Value& v, const ReadOptions& opts) {
        if constexpr (std::is_signed_v<T>) {
            VTRY(int64_t x, detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                                detail::int_name<T>(), opts));
            return static_cast<T>(x);
        } else {
            VTRY(uint64_t x, detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>(), opts));
            return static_cast<T>(x);
        }
    }
};

template <class T>
struct FromJson<std::optional<T>> {
    static Result<std::optional<T>> read(const Value& v, const ReadOptions& opts) {
        if (v.is_null()) return std::optional<T>();
        VTRY(T x, FromJson<T>::read(v, opts));
        return std::optional<T>(std::move(x));
    }
};

template <class T>
struct FromJson<std::vector<T>> {
    static Result<std::vector<T>> read(const Value& v, const ReadOptions& opts) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence", opts));
        std::vector<T> out;
        out.reserve(v.as_array().size());
        for (const auto& item : v.as_array()) {
            VTRY(T x, FromJson<T>::read(item, opts));
            out.push_back(std::move(x));
        }
        return out;
    }
};

template <class T>
struct FromJson<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(const Value& v, const ReadOptions& opts) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, "a map", opts));
        std::map<std::string, T> out;
        for (const auto& m : v.members()) {
            VTRY(T x, FromJson<T>::read(m.value, opts));
            out.insert_or_assign(m.key, std::move(x));  // a repeated key: the last one is kept
        }
        return out;
    }
};

template <>
struct FromJson<nlohmann::json> {
    static Result<nlohmann::json> read(const Value& v, const ReadOptions&) { return v.to_generic(); }
};

template <>
struct FromJson<nlohmann::ordered_json> {
    static Result<nlohmann::ordered_json> read(const Value& v, const ReadOptions&) { return v.to_ordered(); }
};

template <>
struct FromJson<Value> {
    static Result<Value> read(const Value& v, const ReadOptions&) { return v; }
};

// ---- Records with declared fields ----

// Reads a record given as an object (declared fields by name; other keys ignored whatever their
// value; a declared field given twice is an error) or, unless refused, as an array of its fields
// by position. The Value must outlive the reader; field names are usually literals.
struct RecordOptions {
    ReadOptions read{};
    bool allow_array = true;
    // The "expected" part of the error for an array with more elements than fields.
    std::string too_many_expected = "fewer elements in array";
};

class RecordReader {
public:
    using Options = RecordOptions;

    // `expected` names the record in type errors, e.g. "struct AppConfig".
    static Result<RecordReader> open(const Value& v, std::string_view expected, std::vector<std::string_view> fields,
                                     Options opts = {});

    // Missing: "missing field `x`" (object form) or "invalid length N, expected ... with M elements"
    // (array form). A missing std::optional<U> field in the object form is nullopt.
    template <class T>
    Result<T> required(std::string_view name) const {
        VTRY(const Value* slot, slot_of(name));
        if (!slot) {
            if constexpr (detail::is_optional<T>) {
                if (!array_form_) return T();
            }
            return std::unexpected(missing(name));
        }
        return FromJson<T>::read(*slot, opts_.read);
    }

    // Missing or null: nullopt, in either form.
    template <class T>
    Result<std::optional<T>> optional(std::string_view name) const {
        VTRY(const Value* slot, slot_of(name));
        if (!slot || slot->is_null()) return std::optional<T>();
        VTRY(T x, FromJson<T>::read(*slot, opts_.read));
        return std::optional<T>(std::move(x));
    }

    // Missing: `def`, in either form. A present null is read as T (an error unless T accepts it).
    template <class T>
    Result<T> or_default(std::string_view name, T def) const {
        VTRY(const Value* slot, slot_of(name));
        if (!slot) return def;
        return FromJson<T>::read(*slot, opts_.read);
    }

    // Call after reading the fields: refuses an array with more elements than fields.
    Result<void> finish() const;

    bool array_form() const { return array_form_; }
    // The field's value, or nullptr when it is missing.
    const Value* get(std::string_view name) const;

private:
    RecordReader() = default;
    Result<const Value*> slot_of(std::string_view name) const;
    Error missing(std::string_view name) const;

    const Value* value_ = nullptr;
    std::string expected_;
    std::vector<std::string_view> fields_;
    std::vector<const Value*> slots_;  // one per field; nullptr when missing
    Options opts_;
    bool array_form_ = false;
};

// ---- Enums ----

struct VariantOptions {
    ReadOptions read{};
    // Also accept {"name": null}: a unit variant written in the externally tagged form.
    bool allow_tagged_unit = false;
};

// The index of the variant a string names; "unknown variant `x`, expected one of `a`, `b`, `c`"
// for another string, "invalid type: {found}, expected variant identifier" for anything else.
Result<size_t> read_variant(const Value& v, std::span<const std::string_view> names, VariantOptions opts = {});

// The variant named by the object's `key` member, which may stand anywhere in it, once.
// "invalid type: {found}, expected {expected}" for a value that is not an object.
Result<size_t> read_tag(const Value& v, std::string_view key, std::string_view expected,
                        std::span<const std::string_view> names, const ReadOptions& opts);

// A unit enumeration written as its name: the one description of an enum E, found by
// argument-dependent lookup as `describe(const E*)`, e.g.
//   constexpr auto describe(const Severity*) {
//       return core::json::unit_enum<Severity>("info", "warn", "error").expecting("enum Severity");
//   }
// gives read<Severity> (the name, or {"name": null}) and enum_name(Severity).
template <class E, size_t N>
struct UnitEnum {
    std::array<std::string_view, N> names;  // in the order of the values, from 0
    // A value that is neither a string nor an object: "invalid type: {found}, expected {expected}"
    // when set, else `other` as the whole message when set, else "expected variant identifier".
    std::string_view expected = {};
    std::string_view other = {};

    constexpr UnitEnum expecting(std::string_view e) const {
        UnitEnum u = *this;
        u.expected = e;
        return u;
    }
    constexpr UnitEnum otherwise(std::string_view message) const {
        UnitEnum u = *this;
        u.other = message;
        return u;
    }
};

template <class E, class... S>
constexpr UnitEnum<E, sizeof...(S)> unit_enum(S... names) {
    return {{std::string_view(names)...}};
}

Result<size_t> read_unit(const Value& v, std::span<const std::string_view> names, std::string_view expected,
                         std::string_view other, const ReadOptions& opts);

template <class E>
    requires std::is_enum_v<E>
std::string_view enum_name(E e) {
    static constexpr auto d = describe(static_cast<const E*>(nullptr));
    return d.names[static_cast<size_t>(e)];
}

template <class E>
    requires std::is_enum_v<E>
struct FromJson<E> {
    static Result<E> read(const Value& v, const ReadOptions& opts) {
        static constexpr auto d = describe(static_cast<const E*>(nullptr));
        VTRY(size_t k, read_unit(v, d.names, d.expected, d.other, opts));
        return static_cast<E>(k);
    }
};

// Declares read<T> for each record T of namespace `ns` whose .cpp defines it from its description
// (VELMORA_DEFINE_READERS in core/record.hpp). At global scope.
#define VELMORA_DECLARE_READERS(ns, ...) \
    BOOST_PP_SEQ_FOR_EACH(VELMORA_DECLARE_READER_, ns, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))
#define VELMORA_DECLARE_READER_(r, ns, T)                                                          \
    template <>                                                                                   \
    struct velmora::core::json::FromJson<ns::T> {                                                 \
        static ::velmora::core::Result<ns::T> read(const ::velmora::core::json::Value& v,         \
                                                   const ::velmora::core::json::ReadOptions& opts); \
    };

// ---- Writers ----
// Non-ASCII as UTF-8; only `"`, `\` and control characters escaped; invalid UTF-8 becomes U+FFFD.

// An optional value as itself, or JSON null: record writers write every key.
template <class J = nlohmann::ordered_json, class T>
J or_null(const std::optional<T>& v) {
    return v ? J(*v) : J(nullptr);
}

std::string compact(const nlohmann::json& j);
std::string compact(const nlohmann::ordered_json& j);
// Two-space indent, "key": value, empty containers as {} and [], no final newline.
std::string pretty(const nlohmann::json& j);
std::string pretty(const nlohmann::ordered_json& j);

// Appends `s` as a JSON string literal, quotes included.
void append_string(std::string& out, std::string_view s);
// Appends the escaped text of `s`, known to be valid UTF-8, without quotes and without a check.
void append_escaped_utf8(std::string& out, std::string_view s);
// The same for the first line of `s` only: up to its first "\n" (not written), or its end. Answers the
// line's length.
size_t append_escaped_line(std::string& out, std::string_view s);

// ---- A string without the parser ----

// For a reader of text in our writers' own form: appends the text of the string literal whose body
// starts `s` (its opening quote passed) as parse() would read it, and answers the bytes taken, the
// closing quote included. nullopt where parse() would fail, and for an escaped surrogate (parse()
// reads those); `out` then holds part of the text. `s` is known to be valid UTF-8.
std::optional<size_t> read_string_body(std::string& out, std::string_view s);

}  // namespace velmora::core::json
