// The embedded pages: lookup with its fallbacks, decompression, and the table packed at build time.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include "app/assets.hpp"

namespace velmora::app {
namespace {

// Compresses a text with brotli, the form in which serve_asset expects an entry's bytes.
std::vector<unsigned char> pack(std::string_view text) {
    // Goes in as the buffer's capacity and comes back as the length written. Without the resize
    // below, unused bytes would follow the stream.
    size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<unsigned char> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// Owns the compressed bytes and the entries that point into them, so a table must outlive any use
// of its entries.
struct Table {
    std::vector<std::vector<unsigned char>> blobs;
    std::vector<AssetEntry> entries;
    void add(std::string_view key, std::vector<unsigned char> bytes) {
        // Stored first, because the entry takes its pointer and size from the stored copy, not
        // from the argument.
        blobs.push_back(std::move(bytes));
        entries.push_back({key, blobs.back().data(), blobs.back().size()});
    }
    // With room for sixteen, adding up to that many assets never relocates the inner vectors.
    Table() { blobs.reserve(16); }
};

TEST(ServeAsset, FindsTheKeyOrFallsBack) {
    Table t;
    t.add("/index.html", pack("START"));
    t.add("/terminal/index.html", pack("WORKBENCH"));
    t.add("/static/js/index.e7f2940b.js", pack("SCRIPT"));
    t.add("/docs.html", pack("DOCS"));
    t.add("/a b.txt", pack("SPACED"));
    struct Case {
        const char* path;
        const char* key;
        const char* body;
    };
    // An exact key wins; otherwise "/terminal" finds "/terminal/index.html" and "/docs" finds
    // "/docs.html". Escapes are decoded before the lookup. A path that matches nothing gets the
    // start page, even when it ends in an existing key, as the one under "/dashboard" does.
    const Case cases[] = {
        {"/", "/index.html", "START"},
        {"", "/index.html", "START"},
        {"/terminal/index.html", "/terminal/index.html", "WORKBENCH"},
        {"/terminal/", "/terminal/index.html", "WORKBENCH"},
        {"/terminal", "/terminal/index.html", "WORKBENCH"},
        {"/docs", "/docs.html", "DOCS"},
        {"/a%20b.txt", "/a b.txt", "SPACED"},
        {"/static/js/index.e7f2940b.js", "/static/js/index.e7f2940b.js", "SCRIPT"},
        {"/dashboard/static/js/index.e7f2940b.js", "/index.html", "START"},
        {"/no/such/script.js", "/index.html", "START"},
    };
    for (const auto& c : cases) {
        auto served = serve_asset(t.entries, c.path);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
        EXPECT_EQ(served->bytes, c.body) << c.path;
    }
    EXPECT_EQ(serve_asset(t.entries, "/static/js/index.e7f2940b.js")->mime, "text/javascript");
    // The type follows the key that was found: the path "/" has no extension to judge by.
    EXPECT_EQ(serve_asset(t.entries, "/")->mime, "text/html");
}

TEST(ServeAsset, MissingOrCorruptContentFailsThatRequestOnly) {
    Table t;
    t.add("/page.html", pack("PAGE"));
    // With no "/index.html" in the table the last fallback has nothing to give, and the error
    // names the path asked for.
    auto missing = serve_asset(t.entries, "/other");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().outermost(), "asset not found: /other");

    // Now the start page is found but its bytes are not a brotli stream. The other page must still
    // be served from the same table.
    t.add("/index.html", {0xde, 0xad, 0xbe, 0xef, 0x00});
    EXPECT_FALSE(serve_asset(t.entries, "/"));
    EXPECT_EQ(serve_asset(t.entries, "/page.html")->bytes, "PAGE");
    auto truncated = pack(std::string(100000, 'x'));
    // A correct beginning without its end must count as a failure, not yield the part that could
    // be unpacked.
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(brotli_decompress(truncated.data(), truncated.size()));
}

TEST(EmbeddedAssets, HoldEveryWindowsPageAndADigestPerScript) {
    auto table = embedded_assets();
    for (const char* page : {"/index.html", "/terminal/index.html", "/supervisor/index.html"}) {
        auto served = serve_asset(table, page);
        ASSERT_TRUE(served) << page;
        // Needed beside the check of the content: a missing page would fall back to "/index.html",
        // which contains "<html" as well.
        EXPECT_EQ(served->key, page);
        EXPECT_NE(served->bytes.find("<html"), std::string::npos) << page;
    }
    std::vector<std::string> expected;
    for (const auto& e : table) {
        if (!e.key.ends_with(".js")) continue;
        auto bytes = serve_asset(table, e.key);
        ASSERT_TRUE(bytes);
        unsigned char md[SHA256_DIGEST_LENGTH];
        // Hashes the decompressed script, since a browser checks a digest against the decoded text
        // it runs.
        SHA256(reinterpret_cast<const unsigned char*>(bytes->bytes.data()), bytes->bytes.size(), md);
        // The 32 bytes of the digest make 44 base64 characters and a terminating zero, so 64 is
        // enough.
        unsigned char b64[64];
        EVP_EncodeBlock(b64, md, sizeof md);
        expected.push_back("'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
    }
    std::vector<std::string> digests;
    for (auto d : script_digests()) digests.emplace_back(d);
    // Sorted on both sides because the order does not matter; a digest too many or too few still
    // fails.
    std::sort(expected.begin(), expected.end());
    std::sort(digests.begin(), digests.end());
    EXPECT_EQ(digests, expected);
}

}  // namespace
}  // namespace velmora::app
