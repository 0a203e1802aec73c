#include "core/error.hpp"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return failf("not positive: {}", v);
    return v;
}

Result<int> doubled(int v) {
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

}  // namespace
}  // namespace velmora::core
