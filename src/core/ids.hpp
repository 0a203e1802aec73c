#pragma once
// Ids: version-4 UUIDs, SHA-256 hex, and short keys derived from paths.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

using Uuid = std::array<uint8_t, 16>;

// A random version-4 UUID as lowercase 8-4-4-4-12 text.
std::string uuid_v4();

// Parses the usual UUID texts: 8-4-4-4-12, 32 plain hex digits, either in braces, or after
// "urn:uuid:"; hex digits in either case. No version check.
std::optional<Uuid> parse_uuid(std::string_view text);

// 8-4-4-4-12 lowercase text of 16 bytes.
std::string format_uuid(const Uuid& bytes);

std::array<uint8_t, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string hex_lower(const uint8_t* data, size_t n);

// The first 16 lowercase hex digits of SHA-256 over the text: the key of a path or a reference.
std::string short_key(std::string_view text);

// Starts OpenSSL (with its configuration file) on the calling thread. Call it once from main before other
// threads start: started lazily on a worker thread, it leaves that thread's error state behind unfreed.
void init_crypto();

}  // namespace velmora::core
