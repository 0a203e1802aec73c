#pragma once
// Text helpers: lossy UTF-8, cutting at character boundaries, Unicode trimming.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

// Valid UTF-8 as is; every invalid sequence becomes U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The longest prefix of at most max_bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, size_t max_bytes);

// Number of Unicode scalar values (the text is assumed valid UTF-8).
size_t utf8_char_count(std::string_view s);

// The first n characters.
std::string_view utf8_first_chars(std::string_view s, size_t n);

// Trims Unicode white space (White_Space property) from both ends.
std::string_view trim_unicode(std::string_view s);
// True for an empty text or one of Unicode white space only.
bool blank(std::string_view s);
// Trims ASCII white space only.
std::string_view trim_ascii(std::string_view s);

// The pieces between runs of Unicode white space (White_Space property); none for a blank text.
// Invalid bytes count as part of a word.
std::vector<std::string_view> split_unicode_ws(std::string_view s);

std::string ascii_lower(std::string_view s);
// Full Unicode lower-casing (one character may become several); invalid UTF-8 is replaced first.
std::string unicode_lower(std::string_view s);

// The text as a quoted debug text: "A B", with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s);

}  // namespace velmora::core
