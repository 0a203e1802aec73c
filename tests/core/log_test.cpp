// Log fields and masking.
#include <gtest/gtest.h>

#include "core/log.hpp"

namespace velmora::core {
namespace {

TEST(Log, KeyValueFieldsAndMasking) {
    EXPECT_EQ(kv("topic", "pty"), " topic=pty");
    EXPECT_EQ(kv("error", "no such file"), " error=\"no such file\"");
    EXPECT_EQ(kv("error", "a\"b\nc"), " error=\"a\\\"b\\nc\"");
    EXPECT_EQ(kv("empty", ""), " empty=\"\"");
    EXPECT_EQ(kv("count", 42), " count=42");
    EXPECT_EQ(mask_secret("tok_abcdef1234"), "****1234");
    EXPECT_EQ(mask_secret("abcd"), "****");
}

}  // namespace
}  // namespace velmora::core
