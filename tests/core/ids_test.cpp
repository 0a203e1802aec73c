// Ids and hashes.
#include <gtest/gtest.h>

#include "core/ids.hpp"

namespace velmora::core {
namespace {

TEST(Ids, UuidV4HasVersionAndVariantAndIsUnique) {
    const std::string a = uuid_v4(), b = uuid_v4();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds the
    // version.
    EXPECT_EQ(a[14], '4');
    // Index 19 opens the fourth group. The variant's top two bits are 10, so that digit is 8, 9, a
    // or b, searched for in lower case.
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    ASSERT_TRUE(parse_uuid(a));
    EXPECT_EQ(format_uuid(*parse_uuid(a)), a);
}

TEST(Ids, ParseUuidForms) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        {"67e5504410b1426f9247bb680e5fe0c8", true},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
        {"67e55044x10b1-426f-9247-bb680e5fe0c8", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", false},
        {"../../etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = parse_uuid(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (r) {
            // Upper case, braced, unhyphenated and URN forms all format back to the same
            // lower-case hyphenated text.
            EXPECT_EQ(format_uuid(*r), canonical);
        }
    }
}

TEST(Ids, Sha256AndShortKey) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The short key is the first 16 of the digest's 64 hex digits.
    EXPECT_EQ(short_key("abc"), "ba7816bf8f01cfea");
}

}  // namespace
}  // namespace velmora::core
