#include "core/base64.hpp"

#include <sodium.h>

#include <algorithm>

namespace velmora::core {

namespace {

int variant_of(Base64 form) {
    return form == Base64::standard ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

// libsodium 1.0.18 takes every byte from 0x80 up for a symbol, so the alphabet is checked here first.
bool in_alphabet(unsigned char c, Base64 form) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    if (form == Base64::standard)
        return c == '+' || c == '/' || c == '=';
    return c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text, Base64 form) {
    if (!std::ranges::all_of(text, [form](char c) { return in_alphabet(static_cast<unsigned char>(c), form); }))
        return std::nullopt;
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t n = 0;
    // Without an end pointer a text that stops short of its end is refused, not cut.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &n, nullptr, variant_of(form)) != 0)
        return std::nullopt;
    out.resize(n);
    return out;
}

std::string encode_base64(std::string_view bytes, Base64 form) {
    const int variant = variant_of(form);
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

}  // namespace velmora::core
