/*
 * Checks, repairs, cuts, trims and escapes text held as UTF-8 bytes. One strict decoder serves
 * validation, lossy repair and the Unicode white space functions, which differ in what they do
 * when it reports a bad sequence. The cutting and counting functions do not decode: they only tell
 * continuation bytes (10xxxxxx) from others, so on invalid input their results follow bytes, not
 * characters. The string_view results point into the caller's bytes, which must outlive them.
 */
#include "core/text.hpp"
#include "core/control_chars.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace velmora::core {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; `bad` is then the length
// of its maximal invalid subpart (at least 1).
size_t utf8_seq(std::string_view s, size_t i, size_t* bad, char32_t* cp = nullptr) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    *bad = 1;
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    }
    size_t need;
    // Only the second byte's range depends on the lead byte; the later ones may be anything from
    // 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t v;
    // Leads start at C2, because C0 and C1 could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) need = 1, v = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2, v = c & 0x0F;
        // With a second byte below A0 the value would fit in two bytes, an overlong form.
        if (c == 0xE0) lo = 0xA0;
        // ED followed by A0 or more would encode the surrogates U+D800..U+DFFF, which UTF-8
        // excludes.
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3, v = c & 0x07;
        // With a second byte below 90 the value would fit in three bytes.
        if (c == 0xF0) lo = 0x90;
        // F4 90 would already be past U+10FFFF, the last code point.
        if (c == 0xF4) hi = 0x8F;
    } else return 0;
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            *bad = k;
            return 0;
        }
        const unsigned char x = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not part of the bad length, so it is read again as a possible
        // start: E2 82 41 gives bad = 2, and 41 is then decoded as "A".
        if (x < l || x > h) {
            *bad = k;
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
        v = (v << 6) | (x & 0x3F);
    }
    if (cp) *cp = v;
    return need + 1;
}

}  // namespace

namespace {

// Where the run of ASCII bytes from `i` ends, taking eight bytes at a step: output is mostly ASCII.
size_t skip_ascii(std::string_view s, size_t i) {
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    for (uint64_t w; i + 8 <= s.size(); i += 8) {
        // memcpy, because the text need not be aligned for a uint64_t. Byte order does not matter,
        // as the mask is the same for each byte.
        std::memcpy(&w, s.data() + i, 8);
        // At least one of the eight bytes is not ASCII; the byte loop below finds the first.
        if (w & kHigh) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    size_t bad;
    for (size_t i = skip_ascii(s, 0); i < s.size(); i = skip_ascii(s, i)) {
        const size_t n = utf8_seq(s, i, &bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t bad;
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_seq(s, i, &bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // utf8_seq reports at least 1 here, so the loop moves forward on bad input too.
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // s[end] is the first byte left out, and a continuation byte there means the cut would split a
    // character. For 61 E2 82 AC with max_bytes 2, end goes from 2 to 1 and only "a" stays.
    size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

size_t utf8_char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view utf8_first_chars(std::string_view s, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // The cut waits for the start of the character after the nth, so the nth keeps its
            // continuation bytes.
            if (count == n) return s.substr(0, i);
            ++count;
        }
    }
    return s;
}

std::string_view trim_unicode(std::string_view s) {
    size_t bad;
    // Leading: decode forward.
    size_t start = 0;
    while (start < s.size()) {
        char32_t cp = 0;
        const size_t n = utf8_seq(s, start, &bad, &cp);
        if (n == 0 || !u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
        start += n;
    }
    // Trailing: step back to each character start.
    size_t end = s.size();
    while (end > start) {
        size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        char32_t cp = 0;
        const size_t n = utf8_seq(s, k, &bad, &cp);
        // The character must reach exactly to end. In 41 20 80 the step back lands on the blank,
        // but 1 + 1 is not 3, so the stray byte stops the trimming.
        if (n == 0 || k + n != end || !u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
        end = k;
    }
    return s.substr(start, end - start);
}

bool blank(std::string_view s) { return trim_unicode(s).empty(); }

std::vector<std::string_view> split_unicode_ws(std::string_view s) {
    std::vector<std::string_view> words;
    size_t bad;
    size_t i = 0, word_start = std::string_view::npos;
    while (i < s.size()) {
        char32_t cp = 0;
        size_t n = utf8_seq(s, i, &bad, &cp);
        const bool space = n != 0 && u_isUWhiteSpace(static_cast<UChar32>(cp));
        if (n == 0) n = std::max<size_t>(bad, 1);
        if (space) {
            if (word_start != std::string_view::npos) words.push_back(s.substr(word_start, i - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = i;
        }
        i += n;
    }
    if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
    return words;
}

std::string_view trim_ascii(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // Bytes of multi-byte characters are 80 or above, so they pass through unchanged.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool has_control_or_line_break(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return true;  // U+0080..U+009F, NEL among them
        if (c == 0xe2 && next == 0x80 && i + 2 < s.size()) {
            const auto last = static_cast<unsigned char>(s[i + 2]);
            if (last == 0xa8 || last == 0xa9) return true;  // U+2028, U+2029
        }
    }
    return false;
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

std::string unicode_lower(std::string_view s) {
    std::string valid = utf8_lossy(s);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    // The root locale keeps the result the same on each machine; Turkish rules, for one, would
    // turn "I" into a dotless i.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace velmora::core
