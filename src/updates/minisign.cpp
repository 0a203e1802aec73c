/*
 * Parses minisign public keys and checks data against minisign signatures with libsodium. Both
 * entry points first bring their input to plain text through file_text, split it with lines_of and
 * decode the fixed-size binary lines. verify_signature then works in a strict order: key id,
 * signature over the data, signature over the trusted comment. The comment is returned only after
 * both signatures hold, so a caller can rely on it as signed text.
 */
#include "updates/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace velmora::updates {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init returns 0 on the first start, 1 when already started and -1 on failure. The static
// runs it once and keeps the outcome, so a failure is not retried.
bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives two lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// The file's text: as given when it starts with its comment line, else decoded from base64.
core::Result<std::string> file_text(std::string_view text, std::string_view what) {
    auto trimmed = core::trim_ascii(text);
    if (trimmed.starts_with(kUntrusted)) return std::string(trimmed);
    auto decoded = core::decode_base64(trimmed);
    if (!decoded || !core::trim_ascii(*decoded).starts_with(kUntrusted))
        return core::failf("invalid {}: neither a minisign file nor one in base64", what);
    return std::string(core::trim_ascii(*decoded));
}

std::string hex_id(const uint8_t* id) {
    // minisign shows the id as a little-endian number.
    std::string out;
    // Bytes 01 02 … 08 print as 0807060504030201.
    for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[i]);
    return out;
}

}  // namespace

core::Result<MinisignPublicKey> parse_public_key(std::string_view text) {
    VTRY(std::string file, file_text(text, "public key"));
    auto lines = lines_of(file);
    if (lines.size() < 2) return core::fail("invalid public key: the key line is missing");
    auto raw = core::decode_base64(core::trim_ascii(lines[1]));
    // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key. The copies below depend on
    // this exact size.
    if (!raw || raw->size() != 42) return core::fail("invalid public key: the key line does not decode");
    if (raw->compare(0, 2, "Ed") != 0) return core::fail("invalid public key: not an Ed25519 key");
    MinisignPublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

core::Result<VerifiedSignature> verify_signature(std::string_view data, std::string_view signature,
                                                 const MinisignPublicKey& key) {
    if (!sodium_ready()) return core::fail("the signature library failed to start");
    VTRY(std::string file, file_text(signature, "signature"));
    auto lines = lines_of(file);
    if (lines.size() < 4) return core::fail("invalid signature: lines are missing");
    auto sig = core::decode_base64(core::trim_ascii(lines[1]));
    // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
    if (!sig || sig->size() != 74) return core::fail("invalid signature: the signature line does not decode");
    const bool prehashed = sig->compare(0, 2, "ED") == 0;
    if (!prehashed && sig->compare(0, 2, "Ed") != 0) return core::fail("invalid signature: unknown algorithm");
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data());
    // The id is compared first so that a signature made with another key is reported as such and
    // not as damaged data.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), sig_bytes + 2))
        return core::failf("the signature's key id {} is not the public key's {}", hex_id(sig_bytes + 2),
                           hex_id(key.key_id.data()));

    const unsigned char* signature64 = sig_bytes + 10;
    int verified = 0;
    // "ED" signs the 64-byte BLAKE2b hash, "Ed" the data itself. The hash length is part of what
    // was signed, so a shorter digest would fail every prehashed signature.
    if (prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        verified = crypto_sign_verify_detached(signature64, hash.data(), hash.size(), key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature64, reinterpret_cast<const unsigned char*>(data.data()),
                                               data.size(), key.key.data());
    }
    if (verified != 0) return core::fail("signature verification failed");

    if (!lines[2].starts_with(kTrusted)) return core::fail("invalid signature: the trusted comment is missing");
    // The comment is not trimmed, because its signature covers the exact bytes after the prefix,
    // blanks included.
    std::string comment(lines[2].substr(kTrusted.size()));
    auto global = core::decode_base64(core::trim_ascii(lines[3]));
    if (!global || global->size() != crypto_sign_BYTES)
        return core::fail("invalid signature: the trusted comment's signature does not decode");
    // The second signature covers the 64 bytes of the first one followed by the comment. This ties
    // the comment to this file's signature, so a comment moved over from another signature fails.
    std::string covered(reinterpret_cast<const char*>(signature64), crypto_sign_BYTES);
    covered += comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                    key.key.data()) != 0)
        return core::fail("trusted comment verification failed");
    return VerifiedSignature{std::move(comment)};
}

}  // namespace velmora::updates
