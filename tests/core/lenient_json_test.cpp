#include "core/lenient_json.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/deep_json.hpp"
#include "support/log_capture.hpp"

namespace velmora::core::lenient {
namespace {

using nlohmann::json;
using test_support::nested_arrays;

TEST(LenientJson, ParsesOneValueAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::optional<json> want;  // nullopt: refused
    } cases[] = {
        {R"({"a":[1,-2,2.5,"s",null,true]})", json::parse(R"({"a":[1,-2,2.5,"s",null,true]})")},
        {"  7 \n", json(7)},
        {"\"x\"", json("x")},
        {"[] x", std::nullopt},
        {"{} {}", std::nullopt},
        {"{broken", std::nullopt},
        {"", std::nullopt},
        {"\"\xff\"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse(c.text, "test");
        if (c.want) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().full();
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
        }
    }
}

// Copying, writing or comparing a value recurses once per level: one 100,000 levels deep took the whole
// process down. Deeper than the limit is refused before it is built, with a warning naming the source.
TEST(LenientJson, RefusesValuesNestedDeeperThanTheLimit) {
    const std::string object_level = R"({"a":)";
    std::string objects;
    for (size_t i = 0; i < kMaxDepth; ++i) objects += object_level;
    objects += "1" + std::string(kMaxDepth, '}');

    struct Case {
        std::string name, text;
        bool taken;
    } cases[] = {
        {"arrays at the limit", nested_arrays(kMaxDepth), true},
        {"objects at the limit", objects, true},
        {"one more level", nested_arrays(kMaxDepth + 1), false},
        {"objects one level more", "[" + objects + "]", false},
        {"100,000 levels", nested_arrays(100'000), false},
        {"100,000 levels, never closed", std::string(100'000, '['), false},
        {"100,000 objects", [] {
             std::string t;
             for (int i = 0; i < 100'000; ++i) t += R"({"a":)";
             return t + "1" + std::string(100'000, '}');
         }(), false},
    };
    for (const auto& c : cases) {
        test_support::LogCapture log;
        auto got = parse(c.text, "/some/file.jsonl");
        EXPECT_EQ(got.has_value(), c.taken) << c.name;
        if (c.taken) {
            json copy = *got;
            EXPECT_EQ(copy, *got) << c.name;
            EXPECT_TRUE(log.lines().empty()) << c.name;
        } else {
            EXPECT_EQ(got.error().full(), "JSON nested deeper than 100 levels") << c.name;
            auto warned = log.starting_with("json: skipping a value nested deeper than 100 levels");
            ASSERT_EQ(warned.size(), 1u) << c.name;
            EXPECT_NE(warned[0].text.find("source=/some/file.jsonl"), std::string::npos) << warned[0].text;
        }
    }
    // A broken text is no warning: the tools' files hold torn lines now and then.
    test_support::LogCapture log;
    EXPECT_FALSE(parse("[[[", "x"));
    EXPECT_TRUE(log.lines().empty());
    // Another limit for another use.
    EXPECT_TRUE(parse(nested_arrays(3), "x", 3));
    EXPECT_FALSE(parse(nested_arrays(4), "x", 3));
}

// Whatever the lenient reader takes, the strict reader of our own records takes too, with room for the
// records an event wraps around it.
TEST(LenientJson, WhatItTakesTheStrictReaderTakesInsideAnEvent) {
    const std::string deepest = nested_arrays(kMaxDepth);
    ASSERT_TRUE(parse(deepest, "x"));
    // An item's payload in an external_thread_delta event: event, items, item, then the payload.
    EXPECT_TRUE(core::json::parse(R"({"items":[{"payload":)" + deepest + "}]}"));
}

TEST(LenientJson, AccessorsTakeWhatHasTheRightType) {
    const json v = json::parse(R"({"s":"t","i":-5,"u":18446744073709551615,"f":1.5,"n":null,"o":{"x":1},"a":[1]})");
    EXPECT_EQ(member(v, "o"), &v["o"]);
    EXPECT_EQ(member(v, "missing"), nullptr);
    EXPECT_EQ(member(json::array({1}), "0"), nullptr);
    EXPECT_EQ(member(member(v, "o"), "x"), &v["o"]["x"]);
    EXPECT_EQ(member(static_cast<const json*>(nullptr), "x"), nullptr);
    EXPECT_TRUE(member_or_null(v, "missing").is_null());
    EXPECT_TRUE(member_or_null(json("text"), "s").is_null());
    EXPECT_EQ(member_or_null(v, "i"), -5);

    EXPECT_EQ(string_member(v, "s"), "t");
    EXPECT_EQ(string_member(v, "i"), std::nullopt);
    EXPECT_EQ(string_ptr(member(v, "s")), &v["s"].get_ref<const std::string&>());
    EXPECT_EQ(string_ptr(member(v, "n")), nullptr);

    EXPECT_EQ(integer_member(v, "i"), -5);
    EXPECT_EQ(integer_member(v, "u"), std::nullopt);
    EXPECT_EQ(integer_member(v, "f"), std::nullopt);
    EXPECT_EQ(integer_member(v, "s"), std::nullopt);

    EXPECT_EQ(output_text(member(v, "s")), "t");
    EXPECT_EQ(output_text(member(v, "n")), "");
    EXPECT_EQ(output_text(nullptr), "");
    EXPECT_EQ(output_text(member(v, "o")), R"({"x":1})");
    EXPECT_EQ(compact(json("\xff")), "\"\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace velmora::core::lenient
