/*
 * Reads JSON text into a tree of Values that carry positions, checks such trees against typed
 * expectations, and writes JSON text. parse() runs the Parser once over the text; the typed
 * readers and RecordReader then take the Values and build their errors from a value's own wording
 * and position. to_json and from_json convert to and from nlohmann's types, whose dump() serves
 * compact() and pretty(). The escaping functions near the end work on plain strings without a tree
 * and share next_special(). The tree keeps repeated object keys, so find(), to_json() and
 * RecordReader each settle them their own way.
 */
#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "core/text.hpp"

namespace velmora::core::json {

// ---- Value ----

Value Value::null(Position pos) {
    // A fresh Value is already null, so the other makers start from null(pos) for the position and
    // then replace data_.
    Value v;
    v.pos_ = pos;
    return v;
}

Value Value::boolean(bool b, Position pos) {
    Value v = null(pos);
    v.data_ = b;
    return v;
}

Value Value::number(Number n, Position pos) {
    Value v = null(pos);
    v.data_ = std::move(n);
    return v;
}

Value Value::string(std::string s, Position pos) {
    Value v = null(pos);
    v.data_ = std::move(s);
    return v;
}

Value Value::array(Array items, Position pos) {
    Value v = null(pos);
    v.data_ = std::move(items);
    return v;
}

Value Value::object(Object members, Position pos) {
    Value v = null(pos);
    v.data_ = std::move(members);
    return v;
}

// A linear search that answers with the first match, while to_json lets the last of several equal
// keys win. The pointer leads into this Value's own members, so it lasts no longer than they do.
const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const auto& m : members())
        if (m.key == key) return &m.value;
    return nullptr;
}

namespace {

// The magnitude must be at most 2^63. For 2^63 this computes -(2^63 - 1) - 1, the lowest int64_t,
// with no step that overflows. Zero is split off because magnitude - 1 would wrap around.
int64_t negated(uint64_t magnitude) {
    // -2^63 has no positive counterpart, so negate through the unsigned value.
    return magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
}

constexpr uint64_t kMinI64Magnitude = uint64_t{1} << 63;

// One body serves both nlohmann types, the sorted json and the insertion-ordered ordered_json. It
// calls itself once per nesting level, so stack use grows with the depth of the tree.
template <class J>
J to_json(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null: return J(nullptr);
        case Value::Kind::boolean: return J(v.as_bool());
        case Value::Kind::number: {
            const Number& n = v.as_number();
            // Integers stay exact as long as a 64-bit type holds them: unsigned up to 2^64 - 1,
            // signed down to -2^63. Others, such as 18446744073709551616 or -9223372036854775809,
            // fall through to the double and lose their low digits.
            if (n.integer && n.fits_u64) {
                if (!n.negative) return J(n.magnitude);
                if (n.magnitude <= kMinI64Magnitude) return J(negated(n.magnitude));
            }
            return J(n.value);
        }
        case Value::Kind::string: return J(v.as_string());
        case Value::Kind::array: {
            J out = J::array();
            for (const auto& item : v.as_array()) out.push_back(to_json<J>(item));
            return out;
        }
        case Value::Kind::object: {
            J out = J::object();
            // operator[] overwrites a repeated key: the last one wins (in place, for ordered_json).
            for (const auto& m : v.members()) out[m.key] = to_json<J>(m.value);
            return out;
        }
    }
    return J(nullptr);
}

// The reverse of to_json. A generic tree knows nothing of source text, so no positions are handed
// to the Values made here.
template <class J>
Value from_json(const J& j) {
    using NlohmannType = nlohmann::detail::value_t;
    switch (j.type()) {
        case NlohmannType::boolean: return Value::boolean(j.template get<bool>());
        case NlohmannType::number_integer: {
            const auto x = j.template get<int64_t>();
            Number n;
            n.text = std::to_string(x);
            n.integer = true;
            n.negative = x < 0;
            n.fits_u64 = true;
            // Subtracting in unsigned arithmetic also works for the lowest int64_t, whose negation
            // would overflow: it gives 2^63.
            n.magnitude = x < 0 ? uint64_t{0} - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
            n.value = static_cast<double>(x);
            return Value::number(std::move(n));
        }
        case NlohmannType::number_unsigned: {
            const auto x = j.template get<uint64_t>();
            Number n;
            n.text = std::to_string(x);
            n.integer = true;
            n.fits_u64 = true;
            n.magnitude = x;
            n.value = static_cast<double>(x);
            return Value::number(std::move(n));
        }
        case NlohmannType::number_float: {
            const auto d = j.template get<double>();
            // Not representable in JSON; the writers turn it into null as well.
            if (!std::isfinite(d)) return Value::null();
            Number n;
            // dump() writes 2.0 as "2.0", so the text of a float still shows that it is one.
            n.text = j.dump();
            n.negative = std::signbit(d);
            n.value = d;
            return Value::number(std::move(n));
        }
        case NlohmannType::string: return Value::string(j.template get_ref<const std::string&>());
        case NlohmannType::array: {
            Value::Array items;
            items.reserve(j.size());
            for (const auto& item : j) items.push_back(from_json(item));
            return Value::array(std::move(items));
        }
        case NlohmannType::object: {
            Value::Object members;
            members.reserve(j.size());
            // The empty braces stand for the key's position, which a generic tree does not have.
            for (auto it = j.begin(); it != j.end(); ++it) members.push_back({it.key(), {}, from_json(it.value())});
            return Value::object(std::move(members));
        }
        // JSON has no binary type, so the bytes become an array of numbers from 0 to 255; a
        // subtype is dropped.
        case NlohmannType::binary: {
            Value::Array items;
            for (uint8_t b : j.get_binary()) items.push_back(from_json(J(b)));
            return Value::array(std::move(items));
        }
        case NlohmannType::null:
        case NlohmannType::discarded: break;
    }
    return Value::null();
}

// A double the short way and without exponent, always with a decimal point: 1.0, 0.0001, 1e20 as
// 100000000000000000000.0.
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    // The shortest scientific form of a double takes at most 24 characters, as in
    // -1.7976931348623157e+308, so the buffer cannot run out and the result's error code needs no
    // check.
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // e.g. "-1.25e+02"
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    std::string_view es = sci.substr(e + 1);
    // from_chars does not accept a leading plus, and to_chars writes one for exponents of zero and
    // above.
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
    // Places the point among the collected digits. 1e-04 gives digits "1" and point -3, so three
    // zeros go in after "0." for 0.0001. 1.25e+02 gives "125" and point 3, all digits used, so
    // ".0" follows: 125.0. 1.25e+01 gives point 2 and is split into 12.5.
    const long point = static_cast<long>(exp) + 1;  // digits before the decimal point
    const long k = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (point >= k) {
        out += digits;
        out.append(static_cast<size_t>(point - k), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<size_t>(point));
        out += '.';
        out += digits.substr(static_cast<size_t>(point));
    }
    return out;
}

}  // namespace

nlohmann::json Value::to_generic() const { return to_json<nlohmann::json>(*this); }

nlohmann::ordered_json Value::to_ordered() const { return to_json<nlohmann::ordered_json>(*this); }

Value from_generic(const nlohmann::json& j) { return from_json(j); }

Value from_generic(const nlohmann::ordered_json& j) { return from_json(j); }

// Words the value found for the "invalid type" and "invalid value" messages. Scalars show their
// content, while arrays and objects show just their kind, so a large subtree does not end up in an
// error text.
std::string Value::unexpected() const {
    switch (kind()) {
        case Kind::null: return "null";
        case Kind::boolean: return as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::number: {
            const Number& n = as_number();
            // The stored text is used rather than the magnitude, which is 0 for integers beyond 64
            // bits.
            if (n.integer) return fmt::format("integer `{}`", n.text);
            return fmt::format("floating point `{}`", float_text(n.value));
        }
        case Kind::string: return fmt::format("string \"{}\"", as_string());
        case Kind::array: return "sequence";
        case Kind::object: return "map";
    }
    return "null";
}

// ---- Parser ----

namespace {

// The character a backslash and `c` stand for, or -1; "\\u" is not one of these.
int short_escape(char c) {
    switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return -1;
    }
}

// The value of a hex digit, or -1.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits the code point into six-bit groups behind a lead byte that tells the length: U+00E9
// becomes C3 A9. Surrogates are not checked here, so callers must have combined or refused them
// before.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A recursive-descent parser over a borrowed text, which must outlive it. i_ is the next unread
// byte, and each method leaves it just past what it consumed. The first error ends the parse, so
// no method restores the position after failing. One instance parses one document.
class Parser {
public:
    Parser(std::string_view text, ParseOptions opts) : s_(text), max_depth_(opts.max_depth) {}

    Result<Value> document() {
        VTRY(Value v, value(0));
        // White space may follow the value; any other byte, even the start of a second valid
        // value, is an error.
        if (skip_ws() >= 0) return error("trailing characters", peek_pos());
        return v;
    }

private:
    // Newlines only occur in white space (strings refuse raw control characters), so the line is
    // tracked there and every position on the current line is an offset from its start.
    Position at(size_t index) const { return {line_, index - line_start_}; }
    // i_ already stands one past the last byte read, so this offset is the 1-based column of that
    // byte. Values get their position from here after they are read, which means it marks their
    // end, not their start.
    Position here() const { return at(i_); }
    // Counts the byte about to be read as consumed, as errors about it do.
    Position peek_pos() const { return at(std::min(s_.size(), i_ + 1)); }

    static std::unexpected<Error> error(std::string_view what, Position p) {
        return failf("{} at line {} column {}", what, p.line, p.column);
    }

    bool at_end() const { return i_ >= s_.size(); }
    unsigned char cur() const { return static_cast<unsigned char>(s_[i_]); }
    static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

    // Skips white space; the next byte, or -1 at the end.
    int skip_ws() {
        while (!at_end()) {
            const unsigned char c = cur();
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else if (c == '\n') {
                ++i_;
                ++line_;
                // Columns count from the byte after the newline. A "\r" is skipped as plain white
                // space, so a "\r\n" pair counts as one line.
                line_start_ = i_;
            } else {
                return c;
            }
        }
        return -1;
    }

    // Picks the reader from the first character alone, since no two kinds of JSON value start
    // alike. depth is the number of arrays and objects already open around this value.
    Result<Value> value(size_t depth) {
        const int c = skip_ws();
        switch (c) {
            case -1: return error("EOF while parsing a value", peek_pos());
            case 'n': {
                ++i_;
                VTRY_VOID(ident("ull"));
                return Value::null(here());
            }
            case 't': {
                ++i_;
                VTRY_VOID(ident("rue"));
                return Value::boolean(true, here());
            }
            case 'f': {
                ++i_;
                VTRY_VOID(ident("alse"));
                return Value::boolean(false, here());
            }
            case '-':
                ++i_;
                // The index of the sign is passed on, so that the number's text includes it.
                return number(i_ - 1);
            case '"': {
                ++i_;
                std::string s;
                VTRY_VOID(string(s));
                return Value::string(std::move(s), here());
            }
            case '[':
            case '{':
                // Checked before the bracket is consumed and before recursing, so hostile or
                // broken nesting ends in an error instead of exhausting the stack. With a limit of
                // 3, two nested containers pass and the third is refused.
                if (depth + 1 >= max_depth_) return error("recursion limit exceeded", peek_pos());
                ++i_;
                return c == '[' ? array(depth + 1) : object(depth + 1);
            default:
                if (digit(static_cast<unsigned char>(c))) return number(i_);
                return error("expected value", peek_pos());
        }
    }

    // Compares the rest of a literal whose first letter value() has taken. Nothing checks what
    // follows it: in "nullx" the x is left for the caller, which refuses it as trailing characters
    // or a missing comma.
    Result<void> ident(std::string_view rest) {
        for (char want : rest) {
            if (at_end()) return error("EOF while parsing a value", here());
            if (s_[i_++] != want) return error("expected ident", here());
        }
        return {};
    }

    // Moves to the next element of an array or object that `close` ends: true once the close is taken,
    // else false with `c` at the element's first character. Elements after the first follow a comma.
    Result<bool> next_element(int& c, bool first, char close, std::string_view eof, std::string_view expected) {
        c = skip_ws();
        if (c == close) {
            ++i_;
            return true;
        }
        // A comma before the first element is not taken here. It goes back to the caller in `c`,
        // where an array fails with "expected value" and an object with "key must be a string".
        if (c == ',' && !first) {
            ++i_;
            c = skip_ws();
        } else if (c < 0) {
            return error(eof, peek_pos());
        } else if (!first) {
            return error(expected, peek_pos());
        }
        // Reached with the closing character only after a comma, as in "[1,]", because a close
        // without one has returned above.
        if (c == close) return error("trailing comma", peek_pos());
        if (c < 0) return error("EOF while parsing a value", peek_pos());
        return false;
    }

    Result<Value> array(size_t depth) {
        Value::Array items;
        for (bool first = true;; first = false) {
            int c = 0;
            VTRY(bool closed, next_element(c, first, ']', "EOF while parsing a list", "expected `,` or `]`"));
            if (closed) return Value::array(std::move(items), here());
            VTRY(Value v, value(depth));
            items.push_back(std::move(v));
        }
    }

    Result<Value> object(size_t depth) {
        Value::Object members;
        for (bool first = true;; first = false) {
            int c = 0;
            VTRY(bool closed, next_element(c, first, '}', "EOF while parsing an object", "expected `,` or `}`"));
            if (closed) return Value::object(std::move(members), here());
            // The quote is checked here and consumed below, because string() expects to start
            // behind it.
            if (c != '"') return error("key must be a string", peek_pos());
            ++i_;
            Member m;
            VTRY_VOID(string(m.key));
            // Taken before white space is skipped, so that it points at the key's closing quote
            // even when the colon stands on a later line.
            m.key_pos = here();
            c = skip_ws();
            if (c < 0) return error("EOF while parsing an object", peek_pos());
            if (c != ':') return error("expected `:`", peek_pos());
            ++i_;
            VTRY(Value v, value(depth));
            m.value = std::move(v);
            // Repeated keys are kept in source order; rejecting them is left to the readers, which
            // know which fields matter.
            members.push_back(std::move(m));
        }
    }

    // After the opening quote; leaves the position after the closing one.
    Result<void> string(std::string& out) {
        // Bad UTF-8 is remembered and reported at the closing quote. A broken escape, a raw
        // control character or the end of the text further on in the same string is therefore
        // reported instead.
        bool valid = true;
        for (;;) {
            const size_t start = i_;
            while (!at_end()) {
                const unsigned char c = cur();
                // Stops at the bytes that need a decision, so everything between them is checked
                // and copied as one run.
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i_;
            }
            const std::string_view raw = s_.substr(start, i_ - start);
            // An escape starts with an ASCII byte, so it never splits a valid sequence.
            if (valid && !is_valid_utf8(raw)) valid = false;
            out.append(raw);
            if (at_end()) return error("EOF while parsing a string", here());
            // The byte is consumed before it is judged, so errors point at the offending byte
            // itself.
            const unsigned char c = s_[i_++];
            if (c == '"') {
                if (!valid) return error("invalid unicode code point", here());
                return {};
            }
            if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string", here());
            VTRY_VOID(escape(out));
        }
    }

    Result<void> escape(std::string& out) {
        if (at_end()) return error("EOF while parsing a string", here());
        const char c = s_[i_++];
        if (c == 'u') return unicode_escape(out);
        const int plain = short_escape(c);
        if (plain < 0) return error("invalid escape", here());
        out += static_cast<char>(plain);
        return {};
    }

    Result<uint32_t> hex4() {
        // With fewer than four bytes left the position moves to the end of the text, where the
        // error is then reported, even if one of those bytes is not a hex digit. i_ never exceeds
        // the size, so the subtraction cannot wrap.
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return error("EOF while parsing a string", here());
        }
        uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = hex_value(static_cast<unsigned char>(s_[i_++]));
            if (d < 0) return error("invalid escape", here());
            n = n * 16 + static_cast<uint32_t>(d);
        }
        return n;
    }

    // Expects the next byte to be `want`, as the second half of a surrogate pair: anything else leaves the
    // leading surrogate alone.
    Result<void> pair_byte(char want) {
        if (at_end()) return error("EOF while parsing a string", here());
        if (s_[i_++] != want) return error("lone leading surrogate in hex escape", here());
        return {};
    }

    Result<void> unicode_escape(std::string& out) {
        VTRY(uint32_t n1, hex4());
        // A low surrogate has meaning only behind a high one, and that case is read further down,
        // so one met first stands alone.
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone trailing surrogate in hex escape", here());
        uint32_t cp = n1;
        if (n1 >= 0xD800 && n1 <= 0xDBFF) {
            VTRY_VOID(pair_byte('\\'));
            VTRY_VOID(pair_byte('u'));
            VTRY(uint32_t n2, hex4());
            if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape", here());
            cp = 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00);
        }
        append_utf8(out, cp);
        return {};
    }

    // `start` is the index of the sign or first digit; a sign is already consumed.
    Result<Value> number(size_t start) {
        // Walks the JSON number grammar by hand and gathers an exact integer magnitude on the way,
        // then settles the double from the finished text. The grammar check has to come first,
        // because from_chars alone would not enforce JSON's rules, such as the ban on leading
        // zeros.
        Number n;
        n.negative = s_[start] == '-';
        if (at_end()) return error("EOF while parsing a value", here());
        const unsigned char first = s_[i_++];
        n.fits_u64 = true;
        // A zero must be the whole integer part: "0", "0.5" and "0e1" pass, "01" does not.
        if (first == '0') {
            if (!at_end() && digit(cur())) return error("invalid number", peek_pos());
        } else if (first >= '1' && first <= '9') {
            n.magnitude = first - '0';
            for (; !at_end() && digit(cur()); ++i_) {
                const uint64_t d = cur() - '0';
                // Tests for overflow before multiplying. After 1844674407370955161 a final 5 still
                // fits, giving 2^64 - 1, but for a 6 the bound drops to ...160 and the flag falls.
                // Once it is false the remaining digits are just skipped.
                if (n.fits_u64 && n.magnitude > (UINT64_MAX - d) / 10) n.fits_u64 = false;
                if (n.fits_u64) n.magnitude = n.magnitude * 10 + d;
            }
        } else {
            return error("invalid number", here());
        }
        // The spelling decides, not the value: a fraction or an exponent clears this, so 1.0 and
        // 1e2 are not integers to the typed readers.
        n.integer = true;
        if (!at_end() && cur() == '.') {
            n.integer = false;
            ++i_;
            const size_t digits_start = i_;
            while (!at_end() && digit(cur())) ++i_;
            // At least one digit must follow the point, so "1." is refused.
            if (i_ == digits_start)
                return error(at_end() ? "EOF while parsing a value" : "invalid number", peek_pos());
        }
        if (!at_end() && (cur() == 'e' || cur() == 'E')) {
            n.integer = false;
            ++i_;
            if (!at_end() && (cur() == '+' || cur() == '-')) ++i_;
            if (at_end()) return error("EOF while parsing a value", here());
            if (!digit(s_[i_++])) return error("invalid number", here());
            while (!at_end() && digit(cur())) ++i_;
        }
        n.text = std::string(s_.substr(start, i_ - start));
        // An exact magnitude is converted directly. The sign is applied to the double, so "-0"
        // keeps a negative zero there while its magnitude is 0.
        if (n.integer && n.fits_u64) {
            n.value = static_cast<double>(n.magnitude);
            if (n.negative) n.value = -n.value;
        } else {
            // Fractions and exponents reach this branch even when their leading digits fitted, so
            // the flag is cleared for them. fits_u64 thus implies integer from here on.
            n.fits_u64 = n.fits_u64 && n.integer;
            const char* b = n.text.data();
            const auto r = std::from_chars(b, b + n.text.size(), n.value);
            // On this error from_chars leaves the value untouched and does not say which end of
            // the range was missed, so overflows() decides. 1e400 is refused, 1e-400 becomes zero,
            // and an integer of 400 digits is kept with an infinite double. In the other cases
            // from_chars has read the sign itself.
            if (r.ec == std::errc::result_out_of_range) {
                if (overflows(n.text)) {
                    if (!n.integer) return error("number out of range", here());
                    n.value = HUGE_VAL;
                } else {
                    n.value = 0;
                }
                if (n.negative) n.value = -n.value;
            }
        }
        // Digits gathered before an overflow, a point or an exponent are not the number's value,
        // so they are cleared.
        if (!n.fits_u64) n.magnitude = 0;
        return Value::number(std::move(n), here());
    }

    // For a number out of the double's range: too large (rather than too small)? Decided by the
    // decimal exponent of its first significant digit.
    static bool overflows(std::string_view text) {
        if (!text.empty() && text.front() == '-') text.remove_prefix(1);
        const size_t e = text.find_first_of("eE");
        const std::string_view mant = text.substr(0, e);
        const size_t dot = mant.find('.');
        const size_t int_len = dot == std::string_view::npos ? mant.size() : dot;
        long long exp10 = 0;
        bool found = false;
        for (size_t k = 0; k < mant.size(); ++k) {
            if (mant[k] == '.' || mant[k] == '0') continue;
            // The power of ten of the first nonzero digit, before the written exponent. In
            // "0.001e400" the 1 is at index 4 and the integer part has length 1, giving -3; with
            // the exponent that makes 397, too large. "12e-400" gives 1 - 400 = -399, too small.
            exp10 = k < int_len ? static_cast<long long>(int_len - k - 1) : -static_cast<long long>(k - int_len);
            found = true;
            break;
        }
        // All digits are zero, so the number is zero whatever its exponent.
        if (!found) return false;
        long long exp = 0;
        if (e != std::string_view::npos) {
            std::string_view es = text.substr(e + 1);
            bool neg = false;
            if (!es.empty() && (es.front() == '+' || es.front() == '-')) {
                neg = es.front() == '-';
                es.remove_prefix(1);
            }
            // The cap keeps an exponent with very many digits from overflowing the long long.
            for (char c : es) exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000);
            if (neg) exp = -exp;
        }
        // Numbers that come here lie far outside the range in one direction, so the sign of the
        // exponent is enough to tell which.
        return exp10 + exp > 0;
    }

    std::string_view s_;
    size_t max_depth_;
    size_t i_ = 0;
    size_t line_ = 1;
    // Index of the first byte of the current line. It changes together with line_ in skip_ws(),
    // and the two must stay in step for positions to be right.
    size_t line_start_ = 0;
};

}  // namespace

Result<Value> parse(std::string_view text, ParseOptions opts) { return Parser(text, opts).document(); }

// ---- Typed reading ----

namespace {

// The position is left out when the caller turned positions off or when the value has none, so the
// message still reads as a whole sentence.
std::string with_position(std::string message, Position p, const ReadOptions& opts) {
    if (opts.positions && p.known()) message += fmt::format(" at line {} column {}", p.line, p.column);
    return message;
}

}  // namespace

Error error_at(const Value& v, std::string message, const ReadOptions& opts) {
    return Error(with_position(std::move(message), v.pos(), opts));
}

// For a value of the wrong kind, such as a string where a number belongs. invalid_value below is
// for the right kind with content that is not acceptable, such as 300 for a limit of 255.
Error invalid_type(const Value& v, std::string_view expected, const ReadOptions& opts) {
    return error_at(v, fmt::format("invalid type: {}, expected {}", v.unexpected(), expected), opts);
}

Error invalid_value(const Value& v, std::string_view expected, const ReadOptions& opts) {
    return error_at(v, fmt::format("invalid value: {}, expected {}", v.unexpected(), expected), opts);
}

Result<bool> FromJson<bool>::read(const Value& v, const ReadOptions& opts) {
    if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean", opts));
    return v.as_bool();
}

Result<std::string> FromJson<std::string>::read(const Value& v, const ReadOptions& opts) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string", opts));
    return v.as_string();
}

// Integers are accepted too, since each number carries a double. Above 2^53 that double may be
// rounded.
Result<double> FromJson<double>::read(const Value& v, const ReadOptions& opts) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64", opts));
    return v.as_number().value;
}

namespace detail {

Result<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view name, const ReadOptions& opts) {
    // A float is a wrong type here even if it is whole: 1.0 is refused, 1 is accepted.
    if (!v.is_number() || !v.as_number().integer) return std::unexpected(invalid_type(v, name, opts));
    const Number& n = v.as_number();
    // fits_u64 has to be tested first, because the magnitude of an integer that does not fit is 0
    // and would pass the limit. "-0" counts as 0.
    if (!n.fits_u64 || n.magnitude > max || (n.negative && n.magnitude != 0))
        return std::unexpected(invalid_value(v, name, opts));
    return n.magnitude;
}

Result<int64_t> read_signed(const Value& v, int64_t min, int64_t max, std::string_view name,
                            const ReadOptions& opts) {
    if (!v.is_number() || !v.as_number().integer) return std::unexpected(invalid_type(v, name, opts));
    const Number& n = v.as_number();
    // The limit is the distance from zero on the number's own side. For -128 to 127 it is 128 for
    // a negative number and 127 otherwise. The unsigned subtraction also handles the lowest
    // int64_t. This requires min to be at most 0 and max at least 0.
    const uint64_t limit = n.negative ? uint64_t{0} - static_cast<uint64_t>(min) : static_cast<uint64_t>(max);
    if (!n.fits_u64 || n.magnitude > limit) return std::unexpected(invalid_value(v, name, opts));
    return n.negative ? negated(n.magnitude) : static_cast<int64_t>(n.magnitude);
}

}  // namespace detail

// ---- RecordReader ----

Result<RecordReader> RecordReader::open(const Value& v, std::string_view expected, std::vector<std::string_view> fields,
                                        Options opts) {
    // Sorts the value's members into one slot per declared field, in the order of `fields`, so
    // later lookups need no search through the value. A slot stays null when its field is absent;
    // a field that is present as JSON null has a pointer to that null value.
    RecordReader r;
    // The reader and its slots point into `v`, which must stay alive and unmoved as long as they
    // are used.
    r.value_ = &v;
    r.expected_ = std::string(expected);
    r.fields_ = std::move(fields);
    r.opts_ = std::move(opts);
    r.slots_.assign(r.fields_.size(), nullptr);
    if (v.is_object()) {
        for (const auto& m : v.members()) {
            const auto it = std::find(r.fields_.begin(), r.fields_.end(), m.key);
            if (it == r.fields_.end()) continue;  // not ours: ignored, repeated or not
            auto& slot = r.slots_[static_cast<size_t>(it - r.fields_.begin())];
            // Tests the pointer and not the value, so {"a":null,"a":1} is a duplicate as well. The
            // error names the position of the second key.
            if (slot)
                return fail(with_position(fmt::format("duplicate field `{}`", m.key), m.key_pos, r.opts_.read));
            slot = &m.value;
        }
    } else if (v.is_array() && r.opts_.allow_array) {
        r.array_form_ = true;
        const auto& items = v.as_array();
        // Fields take array items by position. Items missing at the end leave null slots for
        // missing() to report, and surplus items wait for finish().
        for (size_t k = 0; k < r.slots_.size() && k < items.size(); ++k) r.slots_[k] = &items[k];
    } else {
        return std::unexpected(invalid_type(v, r.expected_, r.opts_.read));
    }
    return r;
}

// Separates two cases that get() answers alike with null: a name that was never declared, which is
// an error here, and a declared field that the input lacks.
Result<const Value*> RecordReader::slot_of(std::string_view name) const {
    const auto it = std::find(fields_.begin(), fields_.end(), name);
    if (it == fields_.end()) return failf("field `{}` is not declared in {}", name, expected_);
    return slots_[static_cast<size_t>(it - fields_.begin())];
}

const Value* RecordReader::get(std::string_view name) const {
    auto slot = slot_of(name);
    return slot ? *slot : nullptr;
}

// In the array form a field has no name to miss, so the complaint is about length: one item for
// two fields reads "invalid length 1, expected ... with 2 elements".
Error RecordReader::missing(std::string_view name) const {
    if (!array_form_) return error_at(*value_, fmt::format("missing field `{}`", name), opts_.read);
    const size_t m = fields_.size();
    return error_at(*value_,
                    fmt::format("invalid length {}, expected {} with {} element{}", value_->as_array().size(),
                                expected_, m, m == 1 ? "" : "s"),
                    opts_.read);
}

// Checks for surplus array items only; unknown members of an object were already passed over in
// open(). It belongs after the fields are read, so that an error in a field is reported before the
// length.
Result<void> RecordReader::finish() const {
    if (array_form_ && value_->as_array().size() > fields_.size())
        return std::unexpected(error_at(
            *value_, fmt::format("invalid length {}, expected {}", value_->as_array().size(), opts_.too_many_expected),
            opts_.read));
    return {};
}

// ---- Enums ----

namespace {

// Lists the names in the order given and changes the sentence with their number: none, one, two
// joined by "or", or a comma list from three on.
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names) {
    std::string out = fmt::format("unknown variant `{}`, ", got);
    switch (names.size()) {
        case 0: out += "there are no variants"; break;
        case 1: out += fmt::format("expected `{}`", names[0]); break;
        case 2: out += fmt::format("expected `{}` or `{}`", names[0], names[1]); break;
        default:
            out += "expected one of ";
            for (size_t k = 0; k < names.size(); ++k) out += fmt::format("{}`{}`", k ? ", " : "", names[k]);
    }
    return out;
}

std::optional<size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::nullopt;
    return static_cast<size_t>(it - names.begin());
}

}  // namespace

// Answers with the index into `names`, so the caller's list must be in the order it maps back
// from. A variant is a plain string, or with allow_tagged_unit also an object such as {"name":
// null}.
Result<size_t> read_variant(const Value& v, std::span<const std::string_view> names, VariantOptions opts) {
    if (v.is_string()) {
        if (auto k = index_of(names, v.as_string())) return *k;
        return std::unexpected(error_at(v, unknown_variant(v.as_string(), names), opts.read));
    }
    if (opts.allow_tagged_unit && v.is_object()) {
        if (v.members().size() != 1) return std::unexpected(invalid_value(v, "map with a single key", opts.read));
        const Member& m = v.members().front();
        const auto k = index_of(names, m.key);
        if (!k) return fail(with_position(unknown_variant(m.key, names), m.key_pos, opts.read));
        // The variants here carry no data, so null is the one content accepted under the key.
        if (!m.value.is_null()) return std::unexpected(invalid_type(m.value, "unit", opts.read));
        return *k;
    }
    return std::unexpected(invalid_type(v, "variant identifier", opts.read));
}

Result<size_t> read_tag(const Value& v, std::string_view key, std::string_view expected,
                        std::span<const std::string_view> names, const ReadOptions& opts) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expected, opts));
    std::optional<size_t> tag;
    for (const auto& m : v.members()) {
        if (m.key != key) continue;
        // The loop goes on after the tag is found, so that a second one is noticed. A first tag
        // with an unknown name fails before that.
        if (tag) return fail(with_position(fmt::format("duplicate field `{}`", key), m.key_pos, opts));
        VTRY(tag, read_variant(m.value, names, {.read = opts}));
    }
    if (!tag) return std::unexpected(error_at(v, fmt::format("missing field `{}`", key), opts));
    return *tag;
}

Result<size_t> read_unit(const Value& v, std::span<const std::string_view> names, std::string_view expected,
                         std::string_view other, const ReadOptions& opts) {
    // Lets the caller replace the general message for values that cannot be a variant at all.
    // `expected` takes precedence over `other`; with both empty the value goes on to read_variant,
    // which refuses it with "variant identifier".
    if (!v.is_string() && !v.is_object()) {
        if (!expected.empty()) return std::unexpected(invalid_type(v, expected, opts));
        if (!other.empty()) return std::unexpected(error_at(v, std::string(other), opts));
    }
    return read_variant(v, names, {.read = opts, .allow_tagged_unit = true});
}

// ---- Writers ----

namespace {

template <class J>
std::string dump(const J& j, int indent) {
    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Bytes written as they are.
constexpr auto kPlainByte = [] {
    std::array<bool, 256> t{};
    // Bytes from 0x80 up count as plain, so multi-byte UTF-8 passes through untouched, and so does
    // 0x7F.
    for (int c = 0x20; c < 256; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

// The bytes of the eight at `p` that need escaping (a control character, '"' or '\\'), as the high
// bit of each: the lowest one set is exact (the borrow of the subtraction reaches a high bit only
// past a byte that is below the bound); those above it may be false.
uint64_t eight_special(const char* p) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    uint64_t w;
    // memcpy reads the word at whatever alignment `p` has, and needs eight readable bytes there.
    std::memcpy(&w, p, sizeof w);
    // Subtracting n from each byte sets the high bit where the byte was smaller, and & ~x drops
    // bytes that had it already. XOR with a repeated character turns a match into 0, the one value
    // below 1. In the text "# a false mark can follow: '#' XOR '"' is 1, and the borrow from the
    // match before it takes it below zero.
    const auto below = [](uint64_t x, uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
    return below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1);
}

// The first byte of `s` from `k` on that is not plain (a control character, '"' or '\\'), or s.size().
// Text is mostly plain: it is passed over a word at a time.
size_t next_special(std::string_view s, size_t k) {
    for (; k + 8 <= s.size(); k += 8) {
        const uint64_t special = eight_special(s.data() + k);
        if (special == 0) continue;
        // The lowest byte in memory is the word's lowest on a little-endian machine.
        if constexpr (std::endian::native == std::endian::little)
            return k + static_cast<size_t>(std::countr_zero(special)) / 8;
        // On other byte orders the exact mark is not the first byte in memory, so the loop below
        // searches this word byte by byte. It also handles the last bytes when fewer than eight
        // remain.
        break;
    }
    while (k < s.size() && kPlainByte[static_cast<unsigned char>(s[k])]) ++k;
    return k;
}

// Escapes `s`; with `to_line_end`, only up to its first "\n", and answers where that stands (else s.size()).
template <bool to_line_end>
size_t escape_into(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t run = 0;  // start of the bytes not yet copied
    // Jumps from one special byte to the next and copies the plain stretch between them in one
    // append. For a"b that is a, then the escaped quote, then b after the loop.
    for (size_t k = next_special(s, 0); k < s.size(); k = next_special(s, k + 1)) {
        const unsigned char c = static_cast<unsigned char>(s[k]);
        out.append(s.substr(run, k - run));
        if constexpr (to_line_end) {
            // The text before the newline has been appended by now, but the newline itself is
            // neither written nor skipped: the caller gets its index and decides.
            if (c == '\n') return k;
        }
        run = k + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s.substr(run));
    return s.size();
}

void append_escaped(std::string& out, std::string_view s) { escape_into<false>(out, s); }

}  // namespace

// An indent of -1 makes dump() write everything on one line.
std::string compact(const nlohmann::json& j) { return dump(j, -1); }
std::string compact(const nlohmann::ordered_json& j) { return dump(j, -1); }
std::string pretty(const nlohmann::json& j) { return dump(j, 2); }
std::string pretty(const nlohmann::ordered_json& j) { return dump(j, 2); }

// Bytes are not checked, so the output is valid UTF-8 only if `s` is. No quotes are added around
// the text; append_string() does both.
void append_escaped_utf8(std::string& out, std::string_view s) { append_escaped(out, s); }

size_t append_escaped_line(std::string& out, std::string_view s) { return escape_into<true>(out, s); }

// Decodes a string without a Parser: `s` starts behind the opening quote, and the answer is the
// index behind the closing one. For ab\n" followed by more text that is 5. On nullopt `out` may
// already hold part of the string, so the caller has to discard what was added. UTF-8 is not
// checked here.
std::optional<size_t> read_string_body(std::string& out, std::string_view s) {
    for (size_t k = 0;;) {
        const size_t stop = next_special(s, k);
        out.append(s.substr(k, stop - k));
        if (stop == s.size()) return std::nullopt;  // no closing quote
        if (s[stop] == '"') return stop + 1;
        if (s[stop] != '\\' || stop + 1 == s.size()) return std::nullopt;  // a raw control character, or the end
        // Steps over the backslash and the letter. The check above ensures both exist, so k is at
        // most s.size() and the subtraction below cannot wrap.
        k = stop + 2;
        if (s[stop + 1] != 'u') {
            const int plain = short_escape(s[stop + 1]);
            if (plain < 0) return std::nullopt;
            out += static_cast<char>(plain);
            continue;
        }
        if (s.size() - k < 4) return std::nullopt;
        uint32_t cp = 0;
        for (const char c : s.substr(k, 4)) {
            const int d = hex_value(static_cast<unsigned char>(c));
            if (d < 0) return std::nullopt;
            cp = cp * 16 + static_cast<uint32_t>(d);
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;  // a surrogate: parse() reads those
        append_utf8(out, cp);
        k += 4;
    }
}

void append_string(std::string& out, std::string_view s) {
    out += '"';
    // The check saves a copy in the usual case; text that is not valid UTF-8 is first repaired by
    // utf8_lossy, because the escaping passes high bytes on as they are.
    if (is_valid_utf8(s)) append_escaped(out, s);
    else append_escaped(out, utf8_lossy(s));
    out += '"';
}

}  // namespace velmora::core::json
