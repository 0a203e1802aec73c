/*
 * Checks version parsing and ordering with tables of strings. Pairs of versions are parsed and
 * compared by the sign of their three-way comparison, malformed strings must be refused, and
 * accepted ones must print back without a leading v but with their pre-release and build parts.
 */
#include <gtest/gtest.h>

#include "core/semver.hpp"

namespace velmora::core {
namespace {

TEST(SemVerTest, PrecedenceAndWhatDoesNotParse) {
    struct Case {
        std::string a, b;
        int order;  // sign of a <=> b
    } cases[] = {
        {"0.1.6", "0.1.5", 1},         {"0.2.0", "0.1.15", 1},          {"1.0.0", "0.99.99", 1},
        {"0.1.5", "0.1.5", 0},         {"v0.1.5", "0.1.5", 0},          {"0.1.5+build.7", "0.1.5", 0},
        {"0.1.4", "0.1.5", -1},        {"0.1.10", "0.1.9", 1},          {"1.0.0-alpha", "1.0.0", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0-beta.11", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        auto a = parse_semver(c.a), b = parse_semver(c.b);
        ASSERT_TRUE(a && b);
        // The result of <=> is not an int, so it is mapped to -1, 0 or 1 first. Build metadata
        // does not count, and numeric identifiers compare as numbers: beta.2 comes before beta.11.
        auto got = *a <=> *b;
        EXPECT_EQ(got < 0 ? -1 : got > 0 ? 1 : 0, c.order);
    }
    for (std::string bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "a.b.c",
                            "-1.2.3", "1.2.3-al_pha"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_semver(bad));
    }
}

TEST(SemVerTest, TextIsTheVersionWithoutTheLeadingV) {
    struct Case {
        const char* in;
        const char* text;
    } cases[] = {{"0.1.5", "0.1.5"}, {"v2.10.0", "2.10.0"}, {"1.0.0-rc.1", "1.0.0-rc.1"},
                 {"1.0.0-beta+exp.sha.5114f85", "1.0.0-beta+exp.sha.5114f85"}};
    for (const auto& c : cases) {
        auto v = parse_semver(c.in);
        ASSERT_TRUE(v) << c.in;
        EXPECT_EQ(v->text(), c.text);
    }
    auto v = parse_semver("0.1.5");
    // The outer parentheses keep the commas inside the braces from splitting the macro arguments.
    EXPECT_EQ((std::tuple{v->major, v->minor, v->patch, v->pre.empty(), v->build.empty()}),
              (std::tuple{uint64_t(0), uint64_t(1), uint64_t(5), true, true}));
}

}  // namespace
}  // namespace velmora::core
