// Log fields and masking.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/log_format.hpp"

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace velmora::core {
namespace {

TEST(Log, KeyValueFieldsAndMasking) {
    EXPECT_EQ(kv("topic", "pty"), " topic=pty");
    EXPECT_EQ(kv("error", "no such file"), " error=\"no such file\"");
    EXPECT_EQ(kv("error", "a\"b\nc"), " error=\"a\\\"b\\nc\"");
    EXPECT_EQ(kv("empty", ""), " empty=\"\"");
    EXPECT_EQ(kv("count", 42), " count=42");
    EXPECT_EQ(mask_secret("tok_abcdef1234"), "****1234");
    EXPECT_EQ(mask_secret("abcd"), "****");
}

// A value cannot end the log line, start a forged one, or send the terminal an escape sequence.
TEST(Log, KeyValueEscapesEveryControlCharacter) {
    struct Case {
        std::string value, field;
    };
    const std::vector<Case> cases = {
        {"ok\r2026-01-01T00:00:00Z WARN forged", " v=\"ok\\r2026-01-01T00:00:00Z WARN forged\""},
        {"a\rb", " v=\"a\\rb\""},
        {"tab\there", " v=\"tab\\there\""},
        {"bell\x07", " v=\"bell\\u0007\""},
        {"\x1b[31mred", " v=\"\\u001b[31mred\""},
        {"del\x7f", " v=\"del\\u007f\""},
        {"next\u0085line", " v=\"next\\u0085line\""},
        {std::string("nul\0x", 5), " v=\"nul\\u0000x\""},
        {"back\\slash \"q\"", " v=\"back\\\\slash \\\"q\\\"\""},
        {"caf\u00e9", " v=caf\u00e9"},
        {"plain\\path", " v=plain\\path"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv("v", c.value), c.field) << c.value;
}

// The line: RFC 3339 UTC time with microseconds, the level, the target and a colon, the message and
// its fields; colour codes only where asked for.
TEST(Log, LinesCarryTheTargetAndColourOnlyWhereWanted) {
    EXPECT_EQ(log_colour_mode(nullptr), spdlog::color_mode::automatic);
    EXPECT_EQ(log_colour_mode(""), spdlog::color_mode::automatic);
    EXPECT_EQ(log_colour_mode("1"), spdlog::color_mode::never);
    struct Case {
        spdlog::color_mode mode;
        bool coloured;
    };
    // A file is no terminal: automatic means plain.
    for (const auto& c : {Case{spdlog::color_mode::always, true}, Case{spdlog::color_mode::never, false},
                          Case{spdlog::color_mode::automatic, false}}) {
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        auto logger = make_process_logger(f, c.mode);
        logger->warn("settings: bad file{}", kv("path", "/tmp/a b"));
        logger->flush();
        std::rewind(f);
        std::string line(4096, '\0');
        line.resize(std::fread(line.data(), 1, line.size(), f));
        std::fclose(f);
        EXPECT_EQ(line.find('\x1b') != std::string::npos, c.coloured) << line;
        std::string plain;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\x1b') {
                i = line.find('m', i);
                continue;
            }
            plain += line[i];
        }
        EXPECT_TRUE(std::regex_match(plain, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z warning velmora: )"
                                                       R"(settings: bad file path="/tmp/a b"\n)")))
            << plain;
    }
}

}  // namespace
}  // namespace velmora::core
