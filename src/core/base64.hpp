#pragma once
// Base64 through libsodium: the standard alphabet with "=" padding, and the URL alphabet without it.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

enum class Base64 {
    standard,      // "+/", padded to a multiple of four with "="
    url_unpadded,  // "-_", no padding: an "=" is refused
};

// Only the canonical text decodes: nothing outside the alphabet (no white space), the padding the
// form asks for, and no set bits left over in the last symbol.
std::optional<std::string> decode_base64(std::string_view text, Base64 form = Base64::standard);
std::string encode_base64(std::string_view bytes, Base64 form = Base64::standard);

}  // namespace velmora::core
