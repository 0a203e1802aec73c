/*
 * Exercises the JSON layer from text to tree to typed values and back to text, largely through
 * tables of input and exact expected string. Text goes through parse into a Value whose nodes
 * remember where they ended; read, read_text, RecordReader and read_variant turn nodes into C++
 * types, and their errors quote those positions. Small helpers fold success and failure into one
 * string, so a table row can state either outcome. The writer tests compare output with fixed text
 * or nlohmann's own, and finally parse it again.
 */
#include "core/json.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.hpp"

namespace velmora::core::json {

// A record read through the same machinery as the built-in types.
struct Endpoint {
    std::string host;
    // The width sets the accepted range: 65535 fits, while 70000 is refused as an invalid value
    // instead of being cut down to 16 bits.
    uint16_t port = 0;
    std::optional<std::string> label;
    bool tls = false;
};

template <>
struct FromJson<Endpoint> {
    static Result<Endpoint> read(const Value& v, const ReadOptions& opts) {
        // The list order is the array form's order, so ["h", 80, "l", true] fills host, port,
        // label and tls; reordering it would change which element each field takes. Passing opts
        // on lets a caller's positions = false reach the record's own errors.
        VTRY(auto r, RecordReader::open(v, "struct Endpoint", {"host", "port", "label", "tls"}, {.read = opts}));
        Endpoint e;
        VTRY(e.host, r.required<std::string>("host"));
        VTRY(e.port, r.required<uint16_t>("port"));
        VTRY(e.label, r.optional<std::string>("label"));
        // Only absence gives the default. An explicit null for tls is still read as a bool and
        // fails with `invalid type: null, expected a boolean`.
        VTRY(e.tls, r.or_default<bool>("tls", false));
        // Called after the fields are read, since this is where an array with more elements than
        // declared fields is refused; without it ["h", 80, "l", true, 1] would pass.
        VTRY_VOID(r.finish());
        return e;
    }
};

namespace {

std::string parse_error(std::string_view text, ParseOptions opts = {}) {
    auto r = parse(text, opts);
    return r ? "parsed" : r.error().full();
}

// Opening brackets followed by as many closing ones: nested(3) is [[[]]], an empty array three
// levels deep.
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// ---- Parser ----

TEST(JsonParse, SyntaxErrorsNameTheFaultAndWhereItIs) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // A column counts the bytes consumed on its line, so empty input ends at column 0 and a
    // newline starts the count again. A syntax error sits on the byte that broke the rule: in `[1]
    // x` the x is byte 5. Input that stops too early reports its last byte. Invalid UTF-8 is
    // reported at the string's closing quote: with 0xFF at byte 3 of a five-byte string, the
    // column is 5.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n\n  }", "trailing characters at line 3 column 3"},
        {"// note\n1", "expected value at line 1 column 1"},
        {"/* note */ 1", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\n  \"a\": tru }", "expected ident at line 2 column 11"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"True", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"-Infinity", "invalid number at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"[-01]", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1.5e999]", "number out of range at line 1 column 9"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\'\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        // A leading surrogate with no trailing one after it, and a trailing one with no leading one before it.
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "lone leading surrogate in hex escape at line 1 column 9"},
        {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\xFFz\"", "invalid unicode code point at line 1 column 5"},
        {"\"\xC3\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"[\"ok\", \"\xC0\xAF\"]", "invalid unicode code point at line 1 column 11"},
        {"\xC3\xA9", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
}

TEST(JsonParse, DepthLimitRefusesTheLevelItNames) {
    // The default limit refuses the 128th level, so 127 is the deepest nesting that parses.
    EXPECT_EQ(parse_error(nested(127)), "parsed");
    EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    // Five bytes a level and no closing braces: 127 levels take 635 bytes, and the brace of level
    // 128 is byte 636. The limit is thus met before the end of input could be reported.
    for (int k = 0; k < 128; ++k) objects += "{\"a\":";
    EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
    EXPECT_EQ(parse_error("[{\"a\":[1]}]", {.max_depth = 4}), "parsed");
    // The text has three levels, array, object, array, so a limit of 3 refuses the innermost
    // bracket at byte 7 while 4 lets it through.
    EXPECT_EQ(parse_error("[{\"a\":[1]}]", {.max_depth = 3}), "recursion limit exceeded at line 1 column 7");
    // Siblings do not add up.
    EXPECT_EQ(parse_error("[[],[],[[]]]", {.max_depth = 4}), "parsed");

    auto deep = parse(nested(127));
    ASSERT_TRUE(deep);
    EXPECT_EQ(compact(deep->to_generic()), nested(127));
}

TEST(JsonParse, TreeKeepsOrderDuplicatesAndPositions) {
    // The positions asserted below are counted from these spaces and newlines, so re-indenting the
    // JSON text changes the expected numbers.
    const std::string_view text =
        "{\n"
        "  \"b\": [1, \"two\", null],\n"
        "  \"a\": {\"x\": true},\n"
        "  \"b\": false\n"
        "}  ";
    auto v = parse(text);
    ASSERT_TRUE(v) << v.error().full();
    ASSERT_TRUE(v->is_object());
    const auto& m = v->members();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].key, "b");
    EXPECT_EQ(m[1].key, "a");
    EXPECT_EQ(m[2].key, "b");
    // A key's position is its closing quote. The extra parentheses keep the macro from splitting
    // Position{2, 5} at its comma.
    EXPECT_EQ(m[0].key_pos, (Position{2, 5}));
    EXPECT_EQ(m[0].value.pos(), (Position{2, 23}));
    EXPECT_EQ(m[0].value.as_array()[1].pos(), (Position{2, 16}));
    EXPECT_EQ(m[1].value.find("x")->pos(), (Position{3, 17}));
    EXPECT_EQ(m[2].value.pos(), (Position{4, 12}));
    EXPECT_EQ(v->pos(), (Position{5, 1}));

    // find: the first occurrence; generic conversions: the last one.
    ASSERT_NE(v->find("b"), nullptr);
    EXPECT_TRUE(v->find("b")->is_array());
    EXPECT_EQ(v->find("missing"), nullptr);
    EXPECT_EQ(v->find("b")->find("x"), nullptr);
    EXPECT_EQ(v->to_generic(), nlohmann::json::parse(R"({"a":{"x":true},"b":false})"));
    // The last value wins but the key keeps the place of its first occurrence, so `b` stays ahead
    // of `a` with false in it.
    EXPECT_EQ(compact(v->to_ordered()), R"({"b":false,"a":{"x":true}})");
    EXPECT_EQ(compact(v->to_generic()), R"({"a":{"x":true},"b":false})");
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
    struct Case {
        std::string_view text;
        std::string_view decoded;
    };
    const Case cases[] = {
        {R"("")", ""},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u4E2D")", "A\xC3\xA9\xE4\xB8\xAD"},
        {R"("\u0000")", std::string_view("\0", 1)},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        {"\" caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F\"", " caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().full();
        ASSERT_TRUE(v->is_string());
        EXPECT_EQ(v->as_string(), c.decoded) << c.text;
    }
}

TEST(JsonParse, NumbersKeepTextAndClassification) {
    struct Case {
        std::string_view text;
        // Decided by spelling, not by value: a fraction or an exponent makes it false, so 1.0 and
        // 1e2 are not integers.
        bool integer;
        bool negative;
        // True only for an integer whose digits fit 64 unsigned bits, the sign left aside: -42
        // fits with magnitude 42. Where it is false, magnitude is 0 and carries no information.
        bool fits;
        uint64_t magnitude;
        // Filled in for integers too, rounded where double lacks the precision. An exponent too
        // small, as in 1e-400, gives 0, whereas 1e400 is a parse error.
        double value;
    };
    const Case cases[] = {
        {"0", true, false, true, 0, 0},
        {"-0", true, true, true, 0, -0.0},
        {"42", true, false, true, 42, 42},
        {"-42", true, true, true, 42, -42},
        {"18446744073709551615", true, false, true, UINT64_MAX, 18446744073709551615.0},
        {"18446744073709551616", true, false, false, 0, 18446744073709551616.0},
        {"-99999999999999999999", true, true, false, 0, -99999999999999999999.0},
        {"1.0", false, false, false, 0, 1.0},
        {"1e2", false, false, false, 0, 100},
        {"-2.5E-3", false, true, false, 0, -0.0025},
        {"0.1", false, false, false, 0, 0.1},
        {"1e-400", false, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().full();
        ASSERT_TRUE(v->is_number());
        const Number& n = v->as_number();
        EXPECT_EQ(n.text, c.text);
        EXPECT_EQ(n.integer, c.integer) << c.text;
        EXPECT_EQ(n.negative, c.negative) << c.text;
        EXPECT_EQ(n.fits_u64, c.fits) << c.text;
        EXPECT_EQ(n.magnitude, c.magnitude) << c.text;
        // Compared exactly, with no tolerance. Since -0.0 == 0.0, this line cannot tell the sign
        // of a zero; the `negative` check does that.
        EXPECT_EQ(n.value, c.value) << c.text;
    }
}

TEST(JsonParse, GenericConversionOfNumbers) {
    // The values straddle both ends of the 64-bit ranges: 2^64 - 1 and -2^63 stay integers, while
    // one step further out, at 2^64 and -2^63 - 1, they turn into floating point instead of
    // wrapping or failing.
    auto v = parse("[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809, 2.5, -0]");
    ASSERT_TRUE(v);
    const nlohmann::json j = v->to_generic();
    EXPECT_TRUE(j[0].is_number_unsigned());
    EXPECT_EQ(j[0].get<uint64_t>(), UINT64_MAX);
    EXPECT_TRUE(j[1].is_number_float());  // beyond 64 bits
    EXPECT_EQ(j[1].get<double>(), 18446744073709551616.0);
    EXPECT_TRUE(j[2].is_number_integer());
    EXPECT_EQ(j[2].get<int64_t>(), INT64_MIN);
    EXPECT_TRUE(j[3].is_number_float());
    EXPECT_TRUE(j[4].is_number_float());
    EXPECT_EQ(j[5], 0);
}

TEST(JsonValue, UnexpectedDescribesWhatWasFound) {
    struct Case {
        std::string_view text;
        std::string_view found;
    };
    // Integers quote their source digits, which is how a 30-digit number comes through whole.
    // Floating point is written afresh as a plain decimal without exponent, and a whole number
    // gets `.0`: 1e2 becomes 100.0. Strings appear decoded and are not escaped again, so an inner
    // quote or newline stands as it is.
    const Case cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"5", "integer `5`"},
        {"-5", "integer `-5`"},
        {"123456789012345678901234567890", "integer `123456789012345678901234567890`"},
        {"1.5", "floating point `1.5`"},
        {"1.0", "floating point `1.0`"},
        {"1e2", "floating point `100.0`"},
        {"-2.50", "floating point `-2.5`"},
        {"1e20", "floating point `100000000000000000000.0`"},
        {"1.5e-7", "floating point `0.00000015`"},
        {"-0.0", "floating point `-0.0`"},
        {"0.1", "floating point `0.1`"},
        {R"("abc")", "string \"abc\""},
        {R"("a\"b\nc")", "string \"a\"b\nc\""},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->unexpected(), c.found) << c.text;
    }
}

TEST(JsonValue, FromGenericKeepsContentWithoutPositions) {
    const auto j = nlohmann::json::parse(R"({"b":[1,-2,2.5,"s",null,true],"a":{}})");
    const Value v = from_generic(j);
    EXPECT_EQ(v.to_generic(), j);
    EXPECT_FALSE(v.pos().known());
    EXPECT_EQ(v.find("b")->as_array()[1].unexpected(), "integer `-2`");
    EXPECT_EQ(v.find("b")->as_array()[2].unexpected(), "floating point `2.5`");

    const auto o = nlohmann::ordered_json::parse(R"({"z":1,"a":2})");
    const Value vo = from_generic(o);
    ASSERT_EQ(vo.members().size(), 2u);
    EXPECT_EQ(vo.members()[0].key, "z");
    EXPECT_EQ(vo.to_ordered(), o);
}

// ---- Typed reading ----

template <class T>
std::string show(const T& x) {
    // This general overload also catches types that no branch knows, and shows them as `?`. The
    // overloads below for optional, vector and map win over it by being more specialized.
    if constexpr (std::is_same_v<T, std::string>) return x;
    else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
    else if constexpr (std::is_arithmetic_v<T>) return fmt::to_string(x);
    else if constexpr (std::is_same_v<T, nlohmann::json>) return x.dump();
    else return "?";
}

template <class T>
std::string show(const std::optional<T>& x) {
    return x ? "some " + show(*x) : "none";
}

template <class T>
std::string show(const std::vector<T>& x) {
    std::string out = "[";
    // The order of these overloads matters: for std types argument-dependent lookup searches only
    // std, so show(e) finds just the overloads declared up to this point. With optional's moved
    // below, an element of type std::optional<bool> would print as `?`.
    for (const auto& e : x) out += (out.size() > 1 ? "," : "") + show(e);
    return out + "]";
}

template <class T>
std::string show(const std::map<std::string, T>& x) {
    std::string out = "{";
    // A std::map walks its keys in sorted order, so {"b": 2, "a": 1} shows as {a:1,b:2}. The
    // opening brace alone has size 1, hence no comma before the first entry.
    for (const auto& [k, e] : x) out += (out.size() > 1 ? "," : "") + k + ":" + show(e);
    return out + "}";
}

// "ok <value>" or the error.
template <class T>
std::string outcome(std::string_view text) {
    auto r = read_text<T>(text);
    return r ? "ok " + show(*r) : r.error().full();
}

TEST(JsonRead, ScalarsCheckTypeAndRange) {
    struct Case {
        // T appears only inside outcome, not in its signature, so outcome<uint8_t> and
        // outcome<double> share one pointer type and rows for different types can sit in one
        // table.
        std::string (*read)(std::string_view);
        std::string_view text;
        std::string_view result;
    };
    // An integer outside the target's range is an `invalid value`; a value of the wrong kind is an
    // `invalid type`, and for integer targets that includes 1.0 and 1e2. The signed limits are
    // uneven: -2147483648 reads as i32, 2147483648 does not. A double also takes integers, even
    // 2^64, which u64 cannot hold.
    const Case cases[] = {
        {outcome<uint8_t>, "255", "ok 255"},
        {outcome<uint8_t>, "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {outcome<uint16_t>, "65535", "ok 65535"},
        {outcome<uint16_t>, "65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
        {outcome<uint32_t>, "4294967295", "ok 4294967295"},
        {outcome<uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {outcome<uint64_t>, "18446744073709551615", "ok 18446744073709551615"},
        {outcome<uint64_t>, "18446744073709551616",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
        {outcome<uint64_t>, "0", "ok 0"},
        {outcome<uint64_t>, "-0", "ok 0"},
        {outcome<uint64_t>, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {outcome<uint8_t>, " -300", "invalid value: integer `-300`, expected u8 at line 1 column 5"},
        {outcome<int32_t>, "2147483647", "ok 2147483647"},
        {outcome<int32_t>, "2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
        {outcome<int32_t>, "-2147483648", "ok -2147483648"},
        {outcome<int32_t>, "-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
        {outcome<int64_t>, "9223372036854775807", "ok 9223372036854775807"},
        {outcome<int64_t>, "9223372036854775808",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {outcome<int64_t>, "-9223372036854775808", "ok -9223372036854775808"},
        {outcome<int64_t>, "-9223372036854775809",
         "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
        {outcome<uint64_t>, "1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
        {outcome<int32_t>, "1e2", "invalid type: floating point `100.0`, expected i32 at line 1 column 3"},
        {outcome<uint32_t>, "\"5\"", "invalid type: string \"5\", expected u32 at line 1 column 3"},
        {outcome<int64_t>, "null", "invalid type: null, expected i64 at line 1 column 4"},
        {outcome<bool>, "true", "ok true"},
        {outcome<bool>, "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {outcome<bool>, "\"true\"", "invalid type: string \"true\", expected a boolean at line 1 column 6"},
        {outcome<std::string>, "\"h\\u00e9\"", "ok h\xC3\xA9"},
        {outcome<std::string>, "null", "invalid type: null, expected a string at line 1 column 4"},
        {outcome<std::string>, "\n  5", "invalid type: integer `5`, expected a string at line 2 column 3"},
        {outcome<std::string>, "[]", "invalid type: sequence, expected a string at line 1 column 2"},
        {outcome<std::string>, "{}", "invalid type: map, expected a string at line 1 column 2"},
        {outcome<double>, "1.5", "ok 1.5"},
        {outcome<double>, "-7", "ok -7"},
        {outcome<double>, "18446744073709551616", "ok 1.8446744073709552e+19"},
        {outcome<double>, "false", "invalid type: boolean `false`, expected f64 at line 1 column 5"},
        {outcome<std::optional<uint8_t>>, "null", "ok none"},
        {outcome<std::optional<uint8_t>>, "7", "ok some 7"},
        {outcome<std::optional<uint8_t>>, "700", "invalid value: integer `700`, expected u8 at line 1 column 3"},
        {outcome<nlohmann::json>, "null", "ok null"},
        {outcome<nlohmann::json>, "{\"b\":1,\"a\":[true]}", "ok {\"a\":[true],\"b\":1}"},
        // A parse error comes through read_text unchanged.
        {outcome<bool>, "tru", "EOF while parsing a value at line 1 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.result) << "input: " << c.text;
}

TEST(JsonRead, ContainersReadEachElement) {
    struct Case {
        std::string (*read)(std::string_view);
        std::string_view text;
        std::string_view result;
    };
    // An error carries the position of the element at fault, not of the container: 300 on the
    // second line ends at column 4. Repeated map keys are accepted and the last one wins, unlike a
    // record's declared fields, where a repeat is an error.
    const Case cases[] = {
        {outcome<std::vector<uint8_t>>, "[]", "ok []"},
        {outcome<std::vector<uint8_t>>, "[1, 2]", "ok [1,2]"},
        {outcome<std::vector<uint8_t>>, "[1,\n 300]", "invalid value: integer `300`, expected u8 at line 2 column 4"},
        {outcome<std::vector<uint8_t>>, "{}", "invalid type: map, expected a sequence at line 1 column 2"},
        {outcome<std::vector<uint8_t>>, "null", "invalid type: null, expected a sequence at line 1 column 4"},
        {outcome<std::vector<std::optional<bool>>>, "[true, null]", "ok [some true,none]"},
        {outcome<std::map<std::string, int32_t>>, R"({"b": 2, "a": 1})", "ok {a:1,b:2}"},
        {outcome<std::map<std::string, int32_t>>, R"({"a": 1, "a": 2})", "ok {a:2}"},
        {outcome<std::map<std::string, int32_t>>, R"({"a": "x"})",
         "invalid type: string \"x\", expected i32 at line 1 column 9"},
        {outcome<std::map<std::string, int32_t>>, "[]", "invalid type: sequence, expected a map at line 1 column 2"},
        {outcome<std::map<std::string, std::vector<std::string>>>, R"({"k": ["v", "w"]})", "ok {k:[v,w]}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.result) << "input: " << c.text;
}

TEST(JsonRead, PositionsCanBeLeftOut) {
    auto v = parse("{\"a\": \"x\"}");
    ASSERT_TRUE(v);
    const Value& a = *v->find("a");
    EXPECT_EQ(read<uint8_t>(a).error().full(), "invalid type: string \"x\", expected u8 at line 1 column 9");
    EXPECT_EQ(read<uint8_t>(a, {.positions = false}).error().full(), "invalid type: string \"x\", expected u8");
    // A value that never was text has no position to give.
    EXPECT_EQ(read<uint8_t>(from_generic(nlohmann::json(300))).error().full(),
              "invalid value: integer `300`, expected u8");
    EXPECT_EQ(error_at(a, "bad host", {}).full(), "bad host at line 1 column 9");

    auto copy = read<Value>(*v);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->find("a")->pos(), a.pos());
}

// ---- Records ----

std::string endpoint(std::string_view text, RecordReader::Options opts = {}) {
    auto v = parse(text);
    if (!v) return v.error().full();
    // This reader only tests whether the record opens under opts. The read below goes through
    // FromJson<Endpoint>, which opens a second reader with options of its own.
    auto r = RecordReader::open(*v, "struct Endpoint", {"host", "port", "label", "tls"}, std::move(opts));
    if (!r) return r.error().full();
    auto e = read<Endpoint>(*v);
    if (!e) return e.error().full();
    return fmt::format("{}:{} label={} tls={}", e->host, e->port, e->label.value_or("-"), e->tls);
}

TEST(JsonRecord, ObjectFormReadsDeclaredFieldsOnly) {
    struct Case {
        std::string_view text;
        std::string_view result;
    };
    // A repeated field is reported at the closing quote of its second key, byte 32 in the first
    // such row; a missing one at the object's closing brace, byte 12 for {"port": 80}. Null
    // depends on the field: label takes it as absent, tls refuses it.
    const Case cases[] = {
        {R"({"host": "h", "port": 80})", "h:80 label=- tls=false"},
        {R"({"tls": true, "label": "l", "port": 1, "host": "h"})", "h:1 label=l tls=true"},
        {R"({"host": "h", "port": 80, "label": null})", "h:80 label=- tls=false"},
        // Unknown keys are ignored whatever they hold, repeated or not.
        {R"({"host": "h", "x": {"deep": [1, {"y": null}]}, "port": 80, "x": 5, "x": "s", "z": 1e300})",
         "h:80 label=- tls=false"},
        {R"({"host": "h", "port": 80, "host": "g"})", "duplicate field `host` at line 1 column 32"},
        {R"({"host": "h", "tls": true, "port": 80, "tls": true})", "duplicate field `tls` at line 1 column 44"},
        {R"({"port": 80})", "missing field `host` at line 1 column 12"},
        {R"({})", "missing field `host` at line 1 column 2"},
        {R"({"host": "h", "port": "80"})", "invalid type: string \"80\", expected u16 at line 1 column 26"},
        {R"({"host": "h", "port": 70000})", "invalid value: integer `70000`, expected u16 at line 1 column 27"},
        {R"({"host": "h", "port": 80, "tls": null})", "invalid type: null, expected a boolean at line 1 column 37"},
        {R"({"host": "h", "port": 80, "label": 5})", "invalid type: integer `5`, expected a string at line 1 column 36"},
        {R"("h:80")", "invalid type: string \"h:80\", expected struct Endpoint at line 1 column 6"},
        {R"(null)", "invalid type: null, expected struct Endpoint at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoint(c.text), c.result) << "input: " << c.text;
}

TEST(JsonRecord, ArrayFormReadsFieldsByPosition) {
    struct Case {
        std::string_view text;
        std::string_view result;
    };
    // Fields that may be absent can be left off the end: ["h", 80] leaves label empty and tls
    // false. Dropping port is an error, and the message counts all 4 declared fields, not the 2
    // that are needed. Length errors point at the closing bracket, a bad element at itself.
    const Case cases[] = {
        {R"(["h", 80, "l", true])", "h:80 label=l tls=true"},
        {R"(["h", 80, null])", "h:80 label=- tls=false"},
        {R"(["h", 80])", "h:80 label=- tls=false"},
        {R"(["h"])", "invalid length 1, expected struct Endpoint with 4 elements at line 1 column 5"},
        {R"([])", "invalid length 0, expected struct Endpoint with 4 elements at line 1 column 2"},
        {R"(["h", 80, "l", true, 1])", "invalid length 5, expected fewer elements in array at line 1 column 23"},
        {R"(["h", "80"])", "invalid type: string \"80\", expected u16 at line 1 column 10"},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoint(c.text), c.result) << "input: " << c.text;
}

TEST(JsonRecord, OptionsShapeTheArrayForm) {
    auto v = parse(R"(["h", 80, "l", true, 1])");
    ASSERT_TRUE(v);
    const std::vector<std::string_view> fields{"host", "port", "label", "tls"};

    auto refused = RecordReader::open(*v, "struct Endpoint", fields, {.allow_array = false});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "invalid type: sequence, expected struct Endpoint at line 1 column 23");

    // The array has one element too many, yet open succeeds; the surplus is left for finish to
    // report. too_many_expected replaces the words after `expected` in that report, in place of
    // `fewer elements in array`.
    auto r = RecordReader::open(*v, "struct Endpoint", fields,
                                {.read = {.positions = false}, .too_many_expected = "4 elements in sequence"});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->array_form());
    EXPECT_EQ(r->required<std::string>("host").value(), "h");
    ASSERT_NE(r->get("tls"), nullptr);
    EXPECT_TRUE(r->get("tls")->as_bool());
    EXPECT_EQ(r->finish().error().full(), "invalid length 5, expected 4 elements in sequence");
    // Asking for a field that was never declared is a mistake of the caller, not of the input.
    EXPECT_FALSE(r->required<bool>("secure"));
}

TEST(JsonRecord, RequiredOptionalFieldFollowsTheForm) {
    // A field of optional type: missing from an object is nullopt, missing from an array is not.
    const auto read_one = [](std::string_view text) -> std::string {
        auto v = parse(text);
        auto r = RecordReader::open(*v, "struct Note", {"text"});
        if (!r) return r.error().full();
        // Two layers: the outer result says whether the read worked, the inner optional whether
        // there was text. `t->value_or` looks at the inner one.
        auto t = r->required<std::optional<std::string>>("text");
        return t ? t->value_or("none") : t.error().full();
    };
    EXPECT_EQ(read_one("{}"), "none");
    EXPECT_EQ(read_one(R"({"text": null})"), "none");
    EXPECT_EQ(read_one(R"({"text": "t"})"), "t");
    EXPECT_EQ(read_one(R"(["t"])"), "t");
    // An empty array is too short even though null would be accepted as its element. The noun
    // follows the count: 1 element here, 4 elements for Endpoint.
    EXPECT_EQ(read_one("[]"), "invalid length 0, expected struct Note with 1 element at line 1 column 2");
}

TEST(JsonRecord, RecordsNestInContainersAndComeFromGenericValues) {
    // The container reader uses the FromJson specialization for its elements, so one list may mix
    // the object and array forms.
    auto list = read_text<std::vector<Endpoint>>(R"([{"host": "a", "port": 1}, ["b", 2, null, true]])");
    ASSERT_TRUE(list) << list.error().full();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].host, "b");
    EXPECT_TRUE((*list)[1].tls);

    auto inner = read_text<std::map<std::string, Endpoint>>("{\"x\": {\"host\": \"a\",\n \"port\": -1}}");
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().full(), "invalid value: integer `-1`, expected u16 at line 2 column 11");

    // A page command's argument object arrives as generic JSON.
    const nlohmann::json args = {{"host", "h"}, {"port", 443}, {"extra", {1, 2}}};
    auto e = read<Endpoint>(from_generic(args));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->port, 443);
    EXPECT_EQ(read<Endpoint>(from_generic(nlohmann::json{{"port", 1}})).error().full(), "missing field `host`");

    // The flag passes through FromJson<Endpoint>::read into the RecordReader. This text has
    // positions to give, so leaving opts out there would bring the suffix back.
    auto quiet = read<Endpoint>(parse(R"({"port": 1})").value(), {.positions = false});
    EXPECT_EQ(quiet.error().full(), "missing field `host`");
}

// ---- Enums ----

TEST(JsonVariant, NamesAnIndexOrListsTheChoices) {
    // The result of read_variant is an index into these lists, so the expected numbers rest on
    // their order.
    static constexpr std::array<std::string_view, 3> three{"direct", "system", "manual"};
    static constexpr std::array<std::string_view, 2> two{"on", "off"};
    static constexpr std::array<std::string_view, 1> one{"only"};
    const auto variant = [](std::string_view text, std::span<const std::string_view> names, bool tagged = false) {
        auto v = parse(text);
        auto r = read_variant(*v, names, {.allow_tagged_unit = tagged});
        return r ? fmt::format("ok {}", *r) : r.error().full();
    };
    EXPECT_EQ(variant(R"("direct")", three), "ok 0");
    EXPECT_EQ(variant(R"("manual")", three), "ok 2");
    EXPECT_EQ(variant(R"("Manual")", three),
              "unknown variant `Manual`, expected one of `direct`, `system`, `manual` at line 1 column 8");
    // The wording follows the number of choices: `one of` with three, `or` with two, the bare name
    // with one.
    EXPECT_EQ(variant(R"("x")", two), "unknown variant `x`, expected `on` or `off` at line 1 column 3");
    EXPECT_EQ(variant(R"("x")", one), "unknown variant `x`, expected `only` at line 1 column 3");
    EXPECT_EQ(variant("5", three), "invalid type: integer `5`, expected variant identifier at line 1 column 1");
    EXPECT_EQ(variant("null", three), "invalid type: null, expected variant identifier at line 1 column 4");

    // The externally tagged unit form, only when asked for.
    EXPECT_EQ(variant(R"({"manual": null})", three, true), "ok 2");
    EXPECT_EQ(variant(R"({"manual": null})", three),
              "invalid type: map, expected variant identifier at line 1 column 16");
    EXPECT_EQ(variant(R"({"auto": null})", three, true),
              "unknown variant `auto`, expected one of `direct`, `system`, `manual` at line 1 column 7");
    // The tag's value must be null, which stands for a variant without data; a wrong one is
    // reported at the value itself.
    EXPECT_EQ(variant(R"({"manual": 1})", three, true), "invalid type: integer `1`, expected unit at line 1 column 12");
    // One key names one variant, so none and two are both refused, as a bad value rather than a
    // bad type since a map is allowed here.
    EXPECT_EQ(variant(R"({"direct": null, "manual": null})", three, true),
              "invalid value: map, expected map with a single key at line 1 column 32");
    EXPECT_EQ(variant("{}", three, true), "invalid value: map, expected map with a single key at line 1 column 2");
    EXPECT_EQ(variant(R"("direct")", three, true), "ok 0");
}

// ---- Writers ----

TEST(JsonWrite, StringsEscapeOnlyWhatMustBe) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // The number of U+FFFD depends on how far a broken sequence was well formed. E2 82 is a proper
    // start of a three-byte character, so both bytes give one replacement. 80 cannot follow F0, so
    // F0 80 gives two, and the surrogate ED A0 80 gives three. Control bytes without a short
    // escape, such as 0x0B, use four lower-case hex digits.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string_view("\0\x01\x1F\x0B", 4), R"("\u0000\u0001\u001f\u000b")"},
        {"\x7F", "\"\x7F\""},
        {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xE2\x80\xA8", "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xE2\x80\xA8\""},
        // Invalid UTF-8 becomes U+FFFD.
        {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
        {"\xE2\x82z", "\"\xEF\xBF\xBDz\""},
        {"\xF0\x80z", "\"\xEF\xBF\xBD\xEF\xBF\xBDz\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF\n", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\n\""},
    };
    for (const auto& c : cases) {
        // Starting with text in place shows that append_string adds to the string and does not
        // clear it.
        std::string out = "prefix:";
        append_string(out, c.in);
        EXPECT_EQ(out, "prefix:" + std::string(c.out)) << "input: " << c.in;
        // The document writers escape the same way.
        EXPECT_EQ(compact(nlohmann::json(std::string(c.in))), c.out) << "input: " << c.in;
        EXPECT_EQ(pretty(nlohmann::ordered_json(std::string(c.in))), c.out) << "input: " << c.in;
    }
}

// Plain text is passed over a word at a time: every byte that needs escaping is found wherever it
// falls in a word, beside multi-byte characters too, and the text around it is copied whole.
TEST(JsonWrite, EscapesEveryByteAtEveryPlaceInAWord) {
    // Both fillers are 17 bytes, longer than two eight-byte words, so the inserted byte can fall
    // inside a word, at its edge or in the leftover tail. The second mixes characters of two,
    // three and four bytes.
    const std::string fillers[] = {"abcdefghijklmnopq", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xC3\xA9\xE4\xB8\xADxyz"};
    for (const auto& filler : fillers) {
        for (int c = 0; c < 0x80; ++c) {
            for (size_t at = 0; at <= filler.size(); ++at) {
                std::string in = filler;
                in.insert(at, 1, static_cast<char>(c));
                // An insertion that splits a multi-byte character leaves invalid UTF-8, for which
                // nlohmann's dump throws by default, so there is no reference to compare with.
                if (!core::is_valid_utf8(in)) continue;  // inside a character
                std::string out;
                append_string(out, in);
                // nlohmann's writer escapes as the JSON grammar asks: the reference.
                ASSERT_EQ(out, nlohmann::json(in).dump()) << "byte " << c << " at " << at;
            }
        }
        // A byte to escape and, right after it, one that the word's test may also mark (the borrow of
        // the byte before reaches it): only the first is escaped.
        for (const std::string_view pair : {"\x1f ", "\"#", "\\]", "\n!"}) {
            // In the first three pairs the second byte is one above the first: 0x20 after 0x1F,
            // 0x23 after 0x22, 0x5D after 0x5C.
            for (size_t at = 0; at <= filler.size(); ++at) {
                std::string in = filler;
                in.insert(at, pair);
                if (!core::is_valid_utf8(in)) continue;
                std::string out;
                append_string(out, in);
                ASSERT_EQ(out, nlohmann::json(in).dump()) << "pair " << pair << " at " << at;
            }
        }
    }
    // Runs of bytes to escape, at the end of a word, and a text that is all of them.
    const struct {
        // The first row puts the quote at byte 9, the second the backslash at byte 8, on either
        // side of an eight-byte edge. The punctuation row holds neighbours of the escaped
        // characters and must come out unchanged.
        std::string_view in, out;
    } cases[] = {
        {"12345678\"", R"("12345678\"")"},
        {"1234567\\", R"("1234567\\")"},
        {std::string_view("\x1f\x1f\x1f\x1f\x1f\x1f\x1f\x1f\x1f", 9),
         R"("\u001f\u001f\u001f\u001f\u001f\u001f\u001f\u001f\u001f")"},
        {" !#$%&'()*+,-./0123456789:;<=>?@[]^_`{|}~\x7F", "\" !#$%&'()*+,-./0123456789:;<=>?@[]^_`{|}~\x7F\""},
        {"abcdefgh\xFFijklmnop", "\"abcdefgh\xEF\xBF\xBDijklmnop\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonWrite, InvalidUtf8InKeysIsReplacedToo) {
    // nlohmann stores these bytes unchecked and its own dump would throw on them by default;
    // compact must still produce valid text, for keys as for values.
    nlohmann::json j;
    j["k\xFF"] = "v\xFE";
    EXPECT_EQ(compact(j), "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}");
}

TEST(JsonWrite, PrettyAndCompactLayout) {
    nlohmann::ordered_json record;
    record["name"] = "x";
    // A braced list becomes an array here, but an object for `nested`, where each element is a
    // pair that starts with a string.
    record["list"] = {1, 2.5, "s"};
    record["empty_object"] = nlohmann::ordered_json::object();
    record["empty_list"] = nlohmann::ordered_json::array();
    record["nested"] = {{"b", true}, {"a", nullptr}};
    // Two spaces a level, a space after the colon, no newline at the end; empty containers stay on
    // one line as {} and [].
    EXPECT_EQ(pretty(record),
              "{\n"
              "  \"name\": \"x\",\n"
              "  \"list\": [\n"
              "    1,\n"
              "    2.5,\n"
              "    \"s\"\n"
              "  ],\n"
              "  \"empty_object\": {},\n"
              "  \"empty_list\": [],\n"
              "  \"nested\": {\n"
              "    \"b\": true,\n"
              "    \"a\": null\n"
              "  }\n"
              "}");
    EXPECT_EQ(compact(record), R"({"name":"x","list":[1,2.5,"s"],"empty_object":{},"empty_list":[],)"
                               R"("nested":{"b":true,"a":null}})");

    // Generic values have sorted keys; records keep the order they were built in.
    const nlohmann::json generic = {{"zeta", 1}, {"alpha", {{"y", 2}, {"b", 3}}}};
    EXPECT_EQ(compact(generic), R"({"alpha":{"b":3,"y":2},"zeta":1})");
    EXPECT_EQ(pretty(nlohmann::json::object()), "{}");
    EXPECT_EQ(pretty(nlohmann::json::array()), "[]");
}

TEST(JsonWrite, OutputParsesBackToTheSameValue) {
    // Between them the texts hold both 64-bit integer limits, doubles near the ends of their
    // range, escapes, characters outside ASCII, empty containers, and keys out of alphabetical
    // order.
    const std::string_view texts[] = {
        R"({"b": [1, -2, 18446744073709551615, -9223372036854775808, 0.1, 1e-300, 1.7976931348623157e308]})",
        R"({"s": "q\"b\\s/\b\f\n\r\t\u0001\u001f caf\u00e9 \ud83d\ude00 \u2028", "e": "", "n": null})",
        R"([[[], {}], {"a": {"b": {"c": [true, false]}}}, "x"])",
        R"({"z": 1, "a": 2, "m": {"k": [3.25, -0.5]}})",
    };
    for (const auto& text : texts) {
        auto v = parse(text);
        ASSERT_TRUE(v) << text << ": " << v.error().full();
        const nlohmann::json generic = v->to_generic();
        const nlohmann::ordered_json ordered = v->to_ordered();
        for (const std::string& written : {compact(generic), pretty(generic)}) {
            auto back = parse(written);
            ASSERT_TRUE(back) << written << ": " << back.error().full();
            EXPECT_EQ(back->to_generic(), generic) << written;
        }
        for (const std::string& written : {compact(ordered), pretty(ordered)}) {
            auto back = parse(written);
            ASSERT_TRUE(back) << written << ": " << back.error().full();
            // ordered_json equality depends on key order, so this also shows that the writers kept
            // it.
            EXPECT_EQ(back->to_ordered(), ordered) << written;
        }
        EXPECT_EQ(from_generic(generic).to_generic(), generic);
    }
}

}  // namespace
}  // namespace velmora::core::json
