#pragma once
// Signatures in the minisign format: an Ed25519 signature of the file (of its BLAKE2b-512 hash in the
// prehashed "ED" form), the signing key's id, and a trusted comment that a second signature covers.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora::updates {

struct MinisignPublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// The key from a public-key file's text (an untrusted comment line, then the key line) or from that
// text in base64, the form the update settings carry.
core::Result<MinisignPublicKey> parse_public_key(std::string_view text);

// The trusted comment of a signature that verified.
struct VerifiedSignature {
    std::string trusted_comment;
};

// Checks `data` against a signature file's text (or that text in base64): the key id must be the key's,
// the file's signature and the trusted comment's signature must both hold.
core::Result<VerifiedSignature> verify_signature(std::string_view data, std::string_view signature,
                                                 const MinisignPublicKey& key);

}  // namespace velmora::updates
