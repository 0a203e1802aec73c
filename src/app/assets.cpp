/*
 * Turns a request path into a stored page: the path is decoded and normalized, tried against the
 * table under several keys, and the entry found is decompressed and given a type from its key.
 * Nothing is cached, so each request decompresses its entry again.
 */
#include "app/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "core/text.hpp"

namespace velmora::app {

core::Result<std::string> brotli_decompress(const unsigned char* data, size_t size) {
    std::string out;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return core::fail("out of memory");
    size_t avail_in = size;
    const uint8_t* next_in = data;
    // Starts in the state that means more output is pending, so the loop runs at least once. Each
    // pass empties the 64 KiB buffer into `out`.
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    char buf[65536];
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t avail_out = sizeof buf;
        uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(buf, sizeof buf - avail_out);
    }
    BrotliDecoderDestroyInstance(st);
    // All input is offered at once, so data cut short ends the loop with a request for more input
    // and fails here, like corrupt data.
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return core::fail("corrupt asset content");
    return out;
}

std::string content_type(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},         {".ico", "image/x-icon"},     {".ttf", "font/ttf"},
        {".woff2", "font/woff2"},      {".woff", "font/woff"},       {".wasm", "application/wasm"},
        {".txt", "text/plain"},        {".map", "application/json"},
    };
    for (auto [ext, mime] : types) {
        if (key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext) return std::string(mime);
    }
    return "application/octet-stream";
}

core::Result<ServedAsset> serve_asset(std::span<const AssetEntry> table, std::string_view raw_path) {
    std::string path;
    if (auto pct = boost::urls::make_pct_string_view(raw_path)) {
        path = core::utf8_lossy(std::string(pct->decode()));
    } else {
        // A path with a malformed escape, such as "/100%", is looked up undecoded.
        path = std::string(raw_path);
    }
    // "/terminal/" becomes "terminal", which tries "/terminal", "/terminal.html" and
    // "/terminal/index.html" in turn; "/" becomes empty and then "index.html".
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) path = "index.html";
    else if (path.front() == '/') path.erase(0, 1);

    auto find = [&](const std::string& key) -> const AssetEntry* {
        auto it = std::find_if(table.begin(), table.end(), [&](const AssetEntry& e) { return e.key == key; });
        return it == table.end() ? nullptr : &*it;
    };
    const AssetEntry* hit = nullptr;
    for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                   std::string("/index.html")}) {
        if ((hit = find(key))) break;
    }
    if (!hit) return core::fail(fmt::format("asset not found: {}", raw_path));
    VTRY(auto bytes, brotli_decompress(hit->data, hit->size));
    // The type follows the key that matched, not the request: "/terminal" answered by
    // "/terminal/index.html" is "text/html".
    return ServedAsset{std::string(hit->key), content_type(hit->key), std::move(bytes)};
}

}  // namespace velmora::app
