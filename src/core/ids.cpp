/*
 * Makes and reads ids and hashes: random UUIDs, UUID text in both directions, and SHA-256 as
 * bytes, as hex or as a 16-digit key. Hex output goes through hex_lower and so comes out in lower
 * case, while hex_value reads digits of either case; parse_uuid followed by format_uuid therefore
 * brings the accepted spellings of one UUID to the same text. Random bytes and hashing come from
 * OpenSSL, and no state is kept between calls.
 */
#include "core/ids.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <random>
#include <stdexcept>

namespace velmora::core {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void init_crypto() {
    // A failure shows where OpenSSL is first used, as it would without this call.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

std::string hex_lower(const uint8_t* data, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

std::string format_uuid(const Uuid& b) {
    const std::string h = hex_lower(b.data(), b.size());
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string uuid_v4() {
    Uuid b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // OpenSSL's generator only fails when the system has no entropy source at all.
        std::random_device rd;
        for (auto& x : b) x = static_cast<uint8_t>(rd());
    }
    // The high half of byte 6 is the version: 0xa7 becomes 0x47.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 become 10, so 0xff turns into 0xbf and the fourth group starts
    // with 8, 9, a or b.
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    return format_uuid(b);
}

std::optional<Uuid> parse_uuid(std::string_view t) {
    if (t.starts_with("urn:uuid:")) t.remove_prefix(9);
    else if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);

    std::string digits;
    if (t.size() == 36) {
        for (size_t i = 0; i < t.size(); ++i) {
            const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
            // Refuses both a missing dash at these four places and a dash anywhere else.
            if (dash_place != (t[i] == '-')) return std::nullopt;
            if (!dash_place) digits += t[i];
        }
    } else if (t.size() == 32) {
        digits = t;
    } else {
        return std::nullopt;
    }
    Uuid out{};
    // Both branches above leave exactly 32 characters, so 2 * i + 1 stays in range.
    for (size_t i = 0; i < 16; ++i) {
        const int hi = hex_value(digits[2 * i]);
        const int lo = hex_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return out;
}

std::array<uint8_t, 32> sha256(std::string_view data) {
    std::array<uint8_t, 32> d{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
    return d;
}

std::string sha256_hex(std::string_view data) {
    const auto d = sha256(data);
    return hex_lower(d.data(), d.size());
}

std::string short_key(std::string_view text) { return sha256_hex(text).substr(0, 16); }

}  // namespace velmora::core
