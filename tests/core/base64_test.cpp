#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace velmora::core {
namespace {

TEST(Base64Test, OnlyTheCanonicalTextOfEachFormDecodes) {
    struct Case {
        std::string text;
        Base64 form;
        std::optional<std::string> want;
    } cases[] = {
        {"", Base64::standard, ""},
        {"aGk=", Base64::standard, "hi"},
        {"aGVsbG8=", Base64::standard, "hello"},
        {"Pz8+", Base64::standard, "?\?>"},
        {"aGk", Base64::standard, std::nullopt},        // padding left out
        {"aGk==", Base64::standard, std::nullopt},      // one "=" too many
        {"aGVsbG8==", Base64::standard, std::nullopt},
        {"====", Base64::standard, std::nullopt},
        {"aGl=", Base64::standard, std::nullopt},       // bits set past the last byte
        {"a===", Base64::standard, std::nullopt},       // one symbol cannot end a text
        {"aG=k", Base64::standard, std::nullopt},       // data after the padding
        {"aGk =", Base64::standard, std::nullopt},      // white space
        {"aGk=\n", Base64::standard, std::nullopt},
        {"Pz8-", Base64::standard, std::nullopt},       // the URL alphabet
        {"", Base64::url_unpadded, ""},
        {"aGk", Base64::url_unpadded, "hi"},
        {"Pz8-", Base64::url_unpadded, "?\?>"},
        {"P_8", Base64::url_unpadded, "?\xff"},
        {"aGk=", Base64::url_unpadded, std::nullopt},   // padding refused
        {"Pz8+", Base64::url_unpadded, std::nullopt},   // the standard alphabet
        {"aGl", Base64::url_unpadded, std::nullopt},
        {"a", Base64::url_unpadded, std::nullopt},
        {"aG k", Base64::url_unpadded, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_base64(c.text, c.form), c.want);
    }
}

// Every byte in each place of a four-symbol group: only the form's own symbols decode (libsodium alone
// took 0x80-0xFF for symbols, "AAA\x80" gave 00 00 3f).
TEST(Base64Test, EveryByteOutsideTheAlphabetIsRefused) {
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (auto form : {Base64::standard, Base64::url_unpadded}) {
        const std::string alphabet = letters + (form == Base64::standard ? "+/" : "-_");
        for (int b = 0; b < 256; ++b) {
            const char c = static_cast<char>(b);
            SCOPED_TRACE(testing::Message() << "byte " << b << (form == Base64::standard ? " standard" : " url"));
            const bool symbol = alphabet.find(c) != std::string::npos;
            // Last place of a full group: every symbol is a whole byte's low bits.
            const auto last = decode_base64(std::string("AAA") + c, form);
            if (symbol)
                EXPECT_EQ(last.value_or("?").size(), 3u);
            else if (c == '=' && form == Base64::standard)
                EXPECT_EQ(last, std::string(2, '\0'));
            else
                EXPECT_EQ(last, std::nullopt);
            // First place, before a valid rest.
            const auto first = decode_base64(std::string(1, c) + "AAA", form);
            EXPECT_EQ(first.has_value(), symbol);
            // Inside a longer text, not only at the edge.
            const auto inner = decode_base64(std::string("AAAAA") + c + "AA", form);
            EXPECT_EQ(inner.has_value(), symbol);
        }
    }
}

TEST(Base64Test, EncodesWhatItDecodes) {
    for (std::string bytes : {std::string(), std::string("h"), std::string("hi"), std::string("hi!"),
                              std::string("\0\xff\xfe?>", 5)}) {
        for (auto form : {Base64::standard, Base64::url_unpadded}) {
            const auto text = encode_base64(bytes, form);
            EXPECT_EQ(text.find('\0'), std::string::npos);
            EXPECT_EQ(decode_base64(text, form), bytes) << text;
        }
    }
    EXPECT_EQ(encode_base64("hi"), "aGk=");
    EXPECT_EQ(encode_base64("?\?>"), "Pz8+");
    EXPECT_EQ(encode_base64("?\?>", Base64::url_unpadded), "Pz8-");
    EXPECT_EQ(encode_base64("hi", Base64::url_unpadded), "aGk");
}

}  // namespace
}  // namespace velmora::core
