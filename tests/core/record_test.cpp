// One description drives the strict reader and the three writers of a record.
#include "core/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::core::json {
namespace {

using nlohmann::json_literals::operator""_json;

// An enumerator has no explicit value, so Off is 0 and On is 1, and the names given to unit_enum
// below follow that same order.
enum class Mode : uint8_t { Off, On };

// The names pair with the enumerators by position, "off" with Off and "on" with On, so reordering
// one list means reordering the other. The text given to expecting is what a type error prints:
// the value 1 gives "expected enum Mode".
constexpr auto describe(const Mode*) { return unit_enum<Mode>("off", "on").expecting("enum Mode"); }

struct Inner {
    std::string name;
    bool operator==(const Inner&) const = default;
};

// Holds one member for each kind of field the description supports. The member initialisers matter
// to the tests: a default Sample must print as ratio 0.5, mode "on" and limit 7.
struct Sample {
    std::string text;
    bool flag = false;
    uint8_t small = 0;
    int32_t signed_number = 0;
    uint64_t big = 0;
    double ratio = 0.5;
    std::optional<std::string> maybe;  // written as null when absent
    std::optional<int32_t> hidden;     // left out when absent
    std::vector<std::string> list;
    std::map<std::string, uint32_t> counts;
    nlohmann::json any;
    Mode mode = Mode::On;
    Inner inner;
    std::string register_;  // the key is a keyword
    uint32_t limit = 7;     // missing: keeps 7
    bool operator==(const Sample&) const = default;
};

// Names the member through S, so each describe function that uses it must first declare S as an
// alias of its own record type.
#define F(name) VELMORA_FIELD(S, name)

constexpr auto describe(const Inner*) {
    using S = Inner;
    return record("struct Inner", F(name));
}

constexpr auto describe(const Sample*) {
    using S = Sample;
    // This order is part of the format. It is the order of keys in the written text and the
    // position of each value in the array form, where text is element 1 and limit is element 15.
    // Moving a field changes both.
    return record("struct Sample", F(text), F(flag), F(small), F(signed_number), F(big), F(ratio), F(maybe),
                  F(hidden).omit_absent(), F(list), F(counts), F(any), F(mode), F(inner),
                  field("register", &S::register_), F(limit).or_default());
}

// Nested records are written through their own writers, as a record's .cpp defines them.
VELMORA_ORDERED_WRITERS(Inner, Sample)
VELMORA_SORTED_WRITERS(Inner, Sample)
VELMORA_STREAM_WRITERS(Inner, Sample)

}  // namespace
}  // namespace velmora::core::json

// The macros take the namespace as an argument and stand at global scope, hence the namespaces
// closed before them and reopened after. Inner needs a reader because it is a member of Sample;
// Sample itself is read by calling read_record directly.
VELMORA_DECLARE_READERS(velmora::core::json, Inner)
VELMORA_DEFINE_READERS(velmora::core::json, Inner)

namespace velmora::core::json {
namespace {

std::string streamed(const Sample& s) {
    std::string out;
    append_json(out, s);
    return out;
}

Sample full() {
    // Each value differs from the default, so a field that a writer or the reader dropped would
    // show up. The numbers sit at their limits: 255, the lowest int32_t and the highest uint64_t.
    // The lowest int32_t is written as a subtraction because 2147483648 alone does not fit a
    // 32-bit int. The keys of counts and any are given out of order to show that they come out
    // sorted.
    return {"a \"q\"\n\x01 é", true, 255, -2147483647 - 1, 18446744073709551615ull, 0.25, "m", -3,
            {"x", ""}, {{"b", 2}, {"a\t", 1}}, R"({"z":[1,{"y":null,"b":false}],"a":1.5})"_json, Mode::Off,
            Inner{"in"}, "r", 9};
}

TEST(RecordDescription, TheThreeWritersAgreeAndTheTextReadsBack) {
    Sample bare;
    bare.any = nullptr;
    Sample broken = full();
    // Neither 0xFF nor 0xFE can occur in UTF-8, and the 0xC3 ending the key below lacks its
    // continuation byte. Values and map keys must both be repaired, and in the same way by all
    // three writers, for the comparisons in the loop to hold.
    broken.text = "bad \xff\xfe byte";
    broken.counts = {{"k\xc3", 1}};
    const std::vector<Sample> samples = {full(), bare, broken};
    for (size_t k = 0; k < samples.size(); ++k) {
        const Sample& s = samples[k];
        // The text from to_json is the reference: the streamed text must equal it byte for byte,
        // and it is also what gets parsed and read back.
        const std::string text = compact(to_json(s));
        EXPECT_EQ(streamed(s), text);
        auto parsed = parse(text);
        ASSERT_TRUE(parsed) << text;
        // Keys from to_value do not keep the declared order, so its text cannot be compared with
        // the reference directly. Both sides go through a generic value first, which puts their
        // keys in the same order.
        EXPECT_EQ(compact(to_value(s)), compact(parsed->to_generic())) << text;
        if (k != 2) {  // the replaced bytes read back as U+FFFD
            auto back = read_record<Sample>(*parsed, ReadOptions{});
            ASSERT_TRUE(back) << back.error().full();
            EXPECT_EQ(*back, s);
        }
    }
    EXPECT_EQ(compact(to_json(full())),
              R"({"text":"a \"q\"\n\u0001 é","flag":true,"small":255,"signed_number":-2147483648,)"
              R"("big":18446744073709551615,"ratio":0.25,"maybe":"m","hidden":-3,"list":["x",""],)"
              R"("counts":{"a\t":1,"b":2},"any":{"a":1.5,"z":[1,{"b":false,"y":null}]},"mode":"off",)"
              R"("inner":{"name":"in"},"register":"r","limit":9})");
    // The two optional fields part ways here: maybe appears as null, while hidden has no key at
    // all because of omit_absent.
    EXPECT_EQ(compact(to_json(bare)),
              R"({"text":"","flag":false,"small":0,"signed_number":0,"big":0,"ratio":0.5,"maybe":null,"list":[],)"
              R"("counts":{},"any":null,"mode":"on","inner":{"name":""},"register":"","limit":7})");
}

// Gives one string for either outcome, the record written again or the error with its position, so
// a table row needs just an input and an expected text. A failure to parse and a failure to read
// are returned alike.
std::string reread(std::string_view text) {
    auto v = parse(text);
    if (!v) return v.error().full();
    auto r = read_record<Sample>(*v, ReadOptions{});
    return r ? compact(to_json(*r)) : r.error().full();
}

// A readable sample as compact text, with one member's value replaced (or the member appended).
std::string sample_with(const std::string& key = "", const std::string& value = "") {
    // maybe, hidden and limit are left out on purpose, as a record is readable without them. The
    // ratio is an integer and inner is in array form, so the plain sample already covers both;
    // they are written back as 1.0 and {"name":"i"}.
    std::vector<std::pair<std::string, std::string>> members = {
        {"text", R"("t")"}, {"flag", "true"},   {"small", "1"},       {"signed_number", "-1"}, {"big", "2"},
        {"ratio", "1"},     {"list", "[]"},     {"counts", "{}"},     {"any", "[]"},           {"mode", R"("on")"},
        {"inner", R"(["i"])"}, {"register", R"("r")"},
    };
    // An empty key matches no member and is not appended either, which leaves the sample
    // unchanged. The key limit is not in the list, so it goes to the end.
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
    if (it != members.end()) it->second = value;
    else if (!key.empty()) members.emplace_back(key, value);
    std::string out = "{";
    for (size_t k = 0; k < members.size(); ++k) out += (k ? ",\"" : "\"") + members[k].first + "\":" + members[k].second;
    return out + "}";
}

TEST(RecordDescription, ReaderRules) {
    const std::string written =
        R"({"text":"t","flag":true,"small":1,"signed_number":-1,"big":2,"ratio":1.0,"maybe":null,"list":[],)"
        R"("counts":{},"any":[],"mode":"on","inner":{"name":"i"},"register":"r","limit":7})";
    std::string off = written;
    // The 4 counts the two quotes as well as the two letters. Searching with the quotes makes the
    // match a whole JSON string.
    off.replace(off.find(R"("on")"), 4, R"("off")");
    const std::string all = sample_with();
    // Columns point at the last character of the offending token, or at the closing bracket when
    // something is missing. The plain sample has 143 characters; without its brace, a comma takes
    // column 143 and a second "text" key ends at 149. A repeated unknown key is ignored, but a
    // repeated declared one is an error. For limit, or_default covers a missing key and not a
    // null. In the array form 14 elements suffice, since only limit is left off; with 13 the
    // required register is missing too.
    const struct {
        std::string in, out;
    } cases[] = {
        // Optional fields missing or null, the defaulted one missing; unknown keys of any kind ignored.
        {all, written},
        {all.substr(0, all.size() - 1) + R"(,"maybe":null,"hidden":null,"x":{"y":[1]},"x":2,"register_":5})", written},
        {sample_with("limit", "null"), "invalid type: null, expected u32 at line 1 column 155"},
        {all.substr(0, all.size() - 1) + R"(,"text":"u"})", "duplicate field `text` at line 1 column 149"},
        {R"({"flag":true})", "missing field `text` at line 1 column 13"},
        {sample_with("mode", R"("On")"), "unknown variant `On`, expected `off` or `on` at line 1 column 113"},
        {sample_with("mode", "1"), "invalid type: integer `1`, expected enum Mode at line 1 column 110"},
        {sample_with("mode", R"({"off":null})"), off},
        {sample_with("small", "256"), "invalid value: integer `256`, expected u8 at line 1 column 35"},
        {sample_with("counts", R"({"a":-1})"), "invalid value: integer `-1`, expected u32 at line 1 column 97"},
        // The array form: fields by position, optional and defaulted ones may be left off the end.
        {R"(["t",true,1,-1,2,1,null,null,[],{},[],"on",["i"],"r"])", written},
        {R"(["t",true,1,-1,2,1,null,null,[],{},[],"on",["i"]])",
         "invalid length 13, expected struct Sample with 15 elements at line 1 column 49"},
        {R"(["t",true,1,-1,2,1,null,null,[],{},[],"on",["i"],"r",7,0])",
         "invalid length 16, expected fewer elements in array at line 1 column 57"},
        {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(reread(c.in), c.out) << c.in;
}

// Strict and Picky have the same fields and differ just in the options of their descriptions, so
// any difference in the errors below comes from those options.
struct Strict {
    std::string id;
    std::optional<bool> on;
};

struct Picky {
    std::string id;
    std::optional<bool> on;
};

constexpr auto describe(const Strict*) {
    using S = Strict;
    // With objects_only an array is refused as a type error before its elements matter: ["a"]
    // would otherwise supply a valid id.
    return record("struct Strict", F(id), F(on)).objects_only();
}

constexpr auto describe(const Picky*) {
    using S = Picky;
    // Puts off problems with required fields until the optional ones and the element count have
    // been dealt with, which changes the error reported when an input has several.
    return record("struct Picky", F(id), F(on)).required_fields_last();
}

TEST(RecordDescription, FormOptions) {
    auto strict = read_record<Strict>(*parse(R"(["a"])"), ReadOptions{});
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().full(), R"(invalid type: sequence, expected struct Strict at line 1 column 5)");

    // A bad optional field is reported before the missing required one, and before a surplus element.
    auto picky = read_record<Picky>(*parse(R"({"on":1})"), ReadOptions{});
    ASSERT_FALSE(picky);
    EXPECT_EQ(picky.error().full(), "invalid type: integer `1`, expected a boolean at line 1 column 7");
    // The 5 is no valid id either, yet the count of three elements is what gets reported, because
    // the required field comes last.
    auto surplus = read_record<Picky>(*parse(R"([5,null,1])"), ReadOptions{});
    ASSERT_FALSE(surplus);
    EXPECT_EQ(surplus.error().full(), "invalid length 3, expected fewer elements in array at line 1 column 10");
    // The same input as for Picky above, with the other result: without required_fields_last the
    // missing id wins over the integer given for on.
    auto plain = read_record<Strict>(*parse(R"({"on":1})"), ReadOptions{});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().full(), "missing field `id` at line 1 column 8");

    // The caller's form: no positions, its own surplus message.
    RecordOptions ro;
    ro.read.positions = false;
    ro.too_many_expected = "2 elements in sequence";
    auto as = read_record_as<Picky>(*parse(R"(["a",true,3])"), ro);
    ASSERT_FALSE(as);
    EXPECT_EQ(as.error().full(), "invalid length 3, expected 2 elements in sequence");
}

// Tagged records, a flattened member and the rest of the keys.
struct Shape {
    struct Circle {  // no member initialisers: the variant needs it default-constructible here
        double r;
        std::optional<std::string> label;
        bool operator==(const Circle&) const = default;
    };
    struct Box {
        uint32_t w;
        uint32_t h;
        bool operator==(const Box&) const = default;
    };
    // The order of the alternatives must match the tags in the description of Shape: index 0 is
    // written as "circle" and index 1 as "box".
    std::variant<Circle, Box> value;
    bool operator==(const Shape&) const = default;
};

struct Part {
    // The views in the description of Part name no enumerator, so they have to stand in this
    // order: Text first, Image second.
    enum class Kind : uint8_t { Text, Image };
    Kind kind = Kind::Text;
    std::string text;  // "url" for an image
    bool operator==(const Part&) const = default;
};

struct Placed {
    Shape shape;
    std::vector<Part> parts;
    bool operator==(const Placed&) const = default;
};

struct Loose {
    std::string id;
    std::map<std::string, nlohmann::json> extra;
    bool operator==(const Loose&) const = default;
};

constexpr auto describe(const Shape::Circle*) {
    using S = Shape::Circle;
    return record("struct variant Shape::Circle", F(r), F(label).omit_absent());
}

constexpr auto describe(const Shape::Box*) {
    using S = Shape::Box;
    return record("struct variant Shape::Box", F(w), F(h));
}

// The alternative held decides the tag on writing, and the tag read decides which alternative is
// filled. The tag travels under the key "type", next to the fields of the alternative.
constexpr auto describe(const Shape*) { return tagged("internally tagged enum Shape", &Shape::value, "circle", "box"); }

constexpr auto describe(const Part*) {
    using S = Part;
    // Both views store into the same member text, under the key "text" or "url" according to kind.
    // An image that carries "text" is therefore refused for its missing url.
    return tagged_by(&S::kind, "internally tagged enum Part",
                     view("text", record("struct variant Part::Text", F(text))),
                     view("image", record("struct variant Part::Image", field("url", &S::text))));
}

constexpr auto describe(const Placed*) {
    using S = Placed;
    // Flattening puts the tag and the fields of the shape in the same object as parts, with no
    // "shape" key around them. They come first because shape is listed first.
    return record("struct Placed", flatten(&S::shape), F(parts)).objects_only();
}

constexpr auto describe(const Loose*) {
    using S = Loose;
    // The keys that are not declared are gathered in extra, and on writing they follow id because
    // rest stands after it.
    return record("struct Loose", F(id), rest(&S::extra)).objects_only();
}

#undef F

// Shape is only written flattened into Placed.
VELMORA_ORDERED_WRITERS(Part, Placed, Loose)
VELMORA_SORTED_WRITERS(Part, Placed)
VELMORA_STREAM_WRITERS(Part, Placed, Loose)

}  // namespace
}  // namespace velmora::core::json

// Placed reads its shape and its parts through these, while Placed and Loose are read directly
// with read_record.
VELMORA_DECLARE_READERS(velmora::core::json, Shape, Part)
VELMORA_DEFINE_READERS(velmora::core::json, Shape, Part)

namespace velmora::core::json {
namespace {

TEST(RecordDescription, TaggedFlattenedAndRest) {
    // In the last case Circle{} sets r to 0 although the member has no initialiser, because empty
    // braces zero it; label stays absent and is left out of the text.
    const Placed cases[] = {
        {Shape{Shape::Circle{1.5, "c"}}, {{Part::Kind::Text, "t"}, {Part::Kind::Image, "u"}}},
        {Shape{Shape::Box{2, 3}}, {}},
        {Shape{Shape::Circle{}}, {}},
    };
    for (const auto& p : cases) {
        const std::string text = compact(to_json(p));
        std::string out;
        append_json(out, p);
        EXPECT_EQ(out, text);
        auto parsed = parse(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(compact(to_value(p)), compact(parsed->to_generic())) << text;
        auto back = read_record<Placed>(*parsed, ReadOptions{});
        ASSERT_TRUE(back) << text << ": " << back.error().full();
        EXPECT_EQ(*back, p);
    }
    EXPECT_EQ(compact(to_json(cases[0])),
              R"({"type":"circle","r":1.5,"label":"c","parts":[{"type":"text","text":"t"},{"type":"image","url":"u"}]})");

    // A missing field is reported at the brace that closes its own object, since the key could
    // still come until then. For the image without url that is the brace of the part, column 62,
    // not the end of the input. An unknown tag is reported where it stands, and a duplicate at the
    // second key.
    const struct {
        const char* in;
        const char* error;
    } refusals[] = {
        {R"({"parts":[]})", "missing field `type` at line 1 column 12"},
        {R"({"type":"box","w":1,"parts":[]})", "missing field `h` at line 1 column 31"},
        {R"({"type":"oval","parts":[]})", "unknown variant `oval`, expected `circle` or `box` at line 1 column 14"},
        {R"({"type":"box","type":"box","w":1,"h":1,"parts":[]})", "duplicate field `type` at line 1 column 20"},
        {R"({"type":"box","w":1,"h":1,"parts":[{"type":"image","text":"u"}]})",
         "missing field `url` at line 1 column 62"},
        {R"({"type":"box","w":1,"h":1})", "missing field `parts` at line 1 column 26"},
        {R"(["box",1,1])", "invalid type: sequence, expected struct Placed at line 1 column 11"},
    };
    for (const auto& r : refusals) {
        auto got = read_record<Placed>(*parse(r.in), ReadOptions{});
        ASSERT_FALSE(got) << r.in;
        EXPECT_EQ(got.error().full(), r.error) << r.in;
    }

    // The rest: every undeclared key with its value, the last of a repeated one; written in its place.
    auto loose = read_record<Loose>(*parse(R"({"b":[1],"id":"i","a":{"y":2,"x":1},"b":null})"), ReadOptions{});
    ASSERT_TRUE(loose) << loose.error().full();
    EXPECT_EQ(*loose, (Loose{"i", {{"a", R"({"x":1,"y":2})"_json}, {"b", nullptr}}}));
    // The input has b first, but extra is a std::map, so a is written before b. The object under a
    // is sorted too, with x before y.
    const std::string text = compact(to_json(*loose));
    EXPECT_EQ(text, R"({"id":"i","a":{"x":1,"y":2},"b":null})");
    std::string out;
    append_json(out, *loose);
    EXPECT_EQ(out, text);
}

// The one-line form: the same record as the long form, its form given among its fields.
struct OneLine {
    std::string id;
    std::optional<bool> on;
    std::string register_;
    uint32_t limit = 7;
    std::map<std::string, nlohmann::json> extra;
    bool operator==(const OneLine&) const = default;
};

struct OneLineLast {
    std::string id;
    std::optional<bool> on;
};

// The form with AS takes the text for error messages, here "struct Line"; the plain form below
// builds "struct OneLineLast" from the type name. Options such as objects_only may follow the
// fields in the same list.
VELMORA_RECORD_AS(OneLine, "struct Line", field(id), field(on).omit_absent(), field_as("register", register_),
                  field(limit).or_default(), rest(extra), objects_only)
VELMORA_RECORD(OneLineLast, field(id), field(on), required_fields_last, fields_default)

VELMORA_ORDERED_WRITERS(OneLine)

TEST(RecordDescription, OneLineForm) {
    // The null pointer only selects the overload by its type. As d is constexpr, the compiler
    // would reject any attempt to read through it.
    constexpr auto d = describe(static_cast<const OneLine*>(nullptr));
    static_assert(d.expected == "struct Line" && !d.arrays && !d.defaults && !d.required_last);
    constexpr auto last = describe(static_cast<const OneLineLast*>(nullptr));
    static_assert(last.expected == "struct OneLineLast" && last.arrays && last.defaults && last.required_last);

    // Covers four rules at once: keys in any order, an absent optional, the default 7 for limit,
    // and the unknown x kept in extra.
    auto line = read_record<OneLine>(*parse(R"({"register":"r","id":"i","x":[1]})"), ReadOptions{});
    ASSERT_TRUE(line) << line.error().full();
    EXPECT_EQ(*line, (OneLine{"i", std::nullopt, "r", 7, {{"x", R"([1])"_json}}}));
    EXPECT_EQ(compact(to_json(*line)), R"({"id":"i","register":"r","limit":7,"x":[1]})");
    auto array = read_record<OneLine>(*parse(R"(["i"])"), ReadOptions{});
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().full(), "invalid type: sequence, expected struct Line at line 1 column 5");
    auto missing = read_record<OneLine>(*parse(R"({"register":"r"})"), ReadOptions{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "missing field `id` at line 1 column 16");

    // With fields_default even the required id may be missing, so an empty array yields a record
    // with an empty id instead of a length error.
    auto defaulted = read_record<OneLineLast>(*parse(R"([])"), ReadOptions{});
    ASSERT_TRUE(defaulted) << defaulted.error().full();
    EXPECT_EQ(defaulted->id, "");
}

}  // namespace
}  // namespace velmora::core::json
