#pragma once
// JSON texts nested to a chosen depth, for the readers' depth limits.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::test_support {

// `inner` inside `levels` arrays: "[[[inner]]]" (the outermost array is level 1).
inline std::string nested_arrays(size_t levels, std::string_view inner = "") {
    std::string out(levels, '[');
    out += inner;
    out.append(levels, ']');
    return out;
}

// The depth a dropped-in value reaches when it stands in for "@" in `text`: levels of `text` around "@".
inline size_t levels_around(std::string_view text) {
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text.substr(0, text.find('@'))) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return depth;
}

// `text` with its "@" replaced by arrays nested so deep that the whole text reaches `total` levels.
inline std::string nested_to(std::string_view text, size_t total, std::string_view inner = "") {
    const size_t around = levels_around(text);
    const size_t at = text.find('@');
    return std::string(text.substr(0, at)) + nested_arrays(total - around, inner) + std::string(text.substr(at + 1));
}

}  // namespace velmora::test_support
