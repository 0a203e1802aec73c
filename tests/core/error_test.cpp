/*
 * Checks how an error carries its message chain and its typed kind up through calls. Small helpers
 * fail at the bottom and their callers wrap the failure with with_context. The tests then add one
 * more layer by hand and read the result back.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return failf("not positive: {}", v);
    return v;
}

Result<int> doubled(int v) {
    // On failure this returns the wrapped error from doubled, so the multiplication only sees a
    // value: 4 gives 8, while -3 leaves as "reading value: not positive: -3".
    VTRY(int x, with_context(parse_positive(v), "reading value"));
    return x * 2;
}

TEST(Error, ChainIsOutermostFirstAndJoinedWithColons) {
    auto r = doubled(-3);
    ASSERT_FALSE(r);
    r.error().context("loading settings");
    EXPECT_EQ(r.error().outermost(), "loading settings");
    EXPECT_EQ(r.error().root(), "not positive: -3");
    EXPECT_EQ(r.error().full(), "loading settings: reading value: not positive: -3");
    EXPECT_EQ(doubled(4).value(), 8);
}

enum class Fruit { apple, pear };
// Fruit::pear and Tree::pear both have the value 1, so only this string keeps their kinds apart.
constexpr std::string_view error_domain(Fruit) { return "fruit"; }
enum class Tree { apple, pear };
constexpr std::string_view error_domain(Tree) { return "tree"; }

Result<int> picked(bool ripe) {
    if (!ripe) return failf(Fruit::pear, "pear not ripe after {} days", 3);
    return 1;
}

Result<int> basket(bool ripe) {
    VTRY(int n, with_context(picked(ripe), "picking"));
    return n;
}

TEST(Error, KindTravelsThroughContextCopiesAndPropagation) {
    auto r = basket(false);
    ASSERT_FALSE(r);
    Error e = r.error();
    e.context("filling the basket");
    EXPECT_EQ(e.full(), "filling the basket: picking: pear not ripe after 3 days");
    EXPECT_TRUE(e.is(Fruit::pear));
    EXPECT_EQ(e.kind_as<Fruit>(), Fruit::pear);
    EXPECT_TRUE(r.error().is(Fruit::pear)) << "the copy keeps it, the original too";

    // The same code in another domain is another kind.
    EXPECT_FALSE(e.is(Tree::pear));
    EXPECT_FALSE(e.kind_as<Tree>().has_value());
    // Within one domain the number decides: 0 is apple, 1 is pear.
    EXPECT_FALSE(e.is(ErrorKind("fruit", 0)));
    EXPECT_TRUE(e.is(ErrorKind("fruit", 1)));

    // No kind unless one is given; a later one replaces it.
    EXPECT_FALSE(Error("pear not ripe after 3 days").kind().has_value());
    // The texts match, so the kind alone must make these unequal.
    EXPECT_NE(Error("x"), Error(Fruit::apple, "x"));
    e.with_kind(Tree::apple);
    EXPECT_EQ(e.kind_as<Tree>(), Tree::apple);
    EXPECT_FALSE(e.kind_as<Fruit>().has_value());
    // Replacing the kind leaves the message chain untouched.
    EXPECT_EQ(e.full(), "filling the basket: picking: pear not ripe after 3 days");
}

}  // namespace
}  // namespace velmora::core
