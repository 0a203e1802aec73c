#pragma once
// The embedded pages: every file of the front-end build folder, Brotli-compressed into the executable at
// build time, found by its path with the fallbacks a page address needs.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace velmora::app {

struct AssetEntry {
    std::string_view key;  // "/terminal/index.html"
    const unsigned char* data;
    size_t size;
};

// The table built into this executable.
std::span<const AssetEntry> embedded_assets();
// "'sha256-{base64}'" of every stored script, as a content-security policy would list them.
std::vector<std::string_view> script_digests();

struct ServedAsset {
    std::string key;  // the key that matched
    std::string mime;
    std::string bytes;
};

// The request path decoded and stripped of one trailing "/"; empty serves "index.html"; then the key itself,
// the key with ".html", with "/index.html", and "/index.html". "asset not found: {path}" when none is stored;
// stored bytes that do not decompress fail that request only.
core::Result<ServedAsset> serve_asset(std::span<const AssetEntry> table, std::string_view path);

core::Result<std::string> brotli_decompress(const unsigned char* data, size_t size);
std::string content_type(std::string_view key);

}  // namespace velmora::app
