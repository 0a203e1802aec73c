// Text helpers.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "core/control_chars.hpp"

namespace velmora::core {
namespace {

TEST(Text, Utf8LossyReplacesEachInvalidSequence) {
    // A truncated sequence becomes one U+FFFD, but the surrogate becomes three: 0xA0 may not
    // follow 0xED, so each byte is invalid by itself. Literals are split before "b" because b is a
    // hex digit and would join the escape.
    const struct {
        std::string in, want;
    } cases[] = {
        {"plain", "plain"},
        {"h\xC3\xA9", "h\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated 3-byte sequence
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: not UTF-8
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.want);
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
    }
    EXPECT_FALSE(is_valid_utf8("a\xFF"));
}

TEST(Text, CuttingKeepsCharactersWhole) {
    // The characters take 1, 2 and 3 bytes, 6 in all. A limit of 2 falls inside é and backs up to
    // 1 byte; a limit of 5 falls inside € and backs up to 3.
    const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a, é, €
    EXPECT_EQ(utf8_prefix(s, 2), "a");
    EXPECT_EQ(utf8_prefix(s, 3), "a\xC3\xA9");
    EXPECT_EQ(utf8_prefix(s, 5), "a\xC3\xA9");
    EXPECT_EQ(utf8_prefix(s, 99), s);
    EXPECT_EQ(utf8_char_count(s), 3u);
    EXPECT_EQ(utf8_first_chars(s, 2), "a\xC3\xA9");
    EXPECT_EQ(utf8_first_chars(s, 5), s);
}

TEST(Text, TrimUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode("\xE2\x80\x83 \t x y \xC2\xA0\n"), "x y");  // em space, no-break space
    EXPECT_EQ(trim_unicode("\xE3\x80\x80"), "");                        // ideographic space
    EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");
    // The ASCII version stops at the no-break space, which trim_unicode would remove.
    EXPECT_EQ(trim_ascii(" \xC2\xA0x "), "\xC2\xA0x");
}

TEST(Text, InvalidUtf8FoundAtAnyPlaceInLongAsciiRuns) {
    const std::string ascii(21, 'a');
    // The bound is inclusive so that the last round inserts at the very end, where the lead byte
    // is cut off by the end of the text instead of by an "a".
    for (size_t at = 0; at <= ascii.size(); ++at) {
        std::string bad = ascii, good = ascii;
        bad.insert(at, "\xC3");           // a lead byte without its continuation
        good.insert(at, "\xE2\x82\xAC");  // a whole character
        EXPECT_FALSE(is_valid_utf8(bad)) << at;
        EXPECT_TRUE(is_valid_utf8(good)) << at;
    }
    EXPECT_TRUE(is_valid_utf8(ascii));
    EXPECT_TRUE(is_valid_utf8(""));
}

TEST(Text, ControlCharactersAndLineBreaks) {
    using namespace std::string_literals;
    // The s suffix on the NUL case keeps all three characters; a plain literal would end at the
    // NUL and leave just "a", which has no control character. The harmless cases include close
    // neighbours of the forbidden ones: U+00A0 follows the last control U+009F, and U+2027
    // precedes the line separator U+2028.
    const struct {
        std::string text;
        bool control;
    } cases[] = {
        {"ls ./a.sh", false},
        {"caf\xC3\xA9 \xE2\x82\xAC \xC2\xA0 \xE2\x80\xA7 \xE2\x80\xAF", false},  // é € no-break space, U+2027, U+202F
        {"", false},
        {"ls\n./a.sh", true},
        {"ls\r./a.sh", true},
        {"a\tb", true},
        {"a\x0b" "b", true},
        {"a\fb", true},
        {"a\0b"s, true},
        {"a\x1b[2J", true},
        {"a\x7f", true},
        {"a\xC2\x85" "b", true},  // NEL
        {"a\xC2\x9f", true},
        {"a\xE2\x80\xA8" "b", true},  // line separator
        {"a\xE2\x80\xA9", true},      // paragraph separator
        {"\xE2\x80", false},           // cut short: no separator
    };
    for (const auto& c : cases) EXPECT_EQ(has_control_or_line_break(c.text), c.control) << debug_quoted(c.text);
}

}  // namespace
}  // namespace velmora::core
