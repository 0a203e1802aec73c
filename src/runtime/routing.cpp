/*
 * Scores a task's text and turns the score into a model name with a written reason. The text is
 * lowercased once, its words are counted, and the weights of the keywords found in it are added to
 * a capped bonus for length. Nothing is kept between calls.
 */
#include "runtime/routing.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace velmora::runtime::routing {

namespace {

struct Keyword {
    uint32_t weight;
    std::string_view text;
};

// Matched as substrings, so overlapping entries add up: "architecture" also contains "architect"
// and scores 60, and "refactor across" scores 45 with "refactor".
constexpr std::array<Keyword, 15> kKeywords{{
    {30, "architect"}, {30, "architecture"}, {30, "refactor across"}, {30, "redesign"}, {30, "security audit"},
    {30, "design system"}, {30, "migration plan"}, {30, "cross-module"}, {15, "fix"}, {15, "bug"},
    {15, "multi-file"}, {15, "add tests"}, {15, "implement"}, {15, "refactor"}, {15, "integrate"},
}};

}  // namespace

ModelSuggestion suggest_model(std::string_view task) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(task.data(), static_cast<int32_t>(task.size())));
    u.toLower();
    uint32_t tokens = 0;
    bool in_word = false;
    // Steps by code point, so a character stored as a surrogate pair is read once.
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
        const bool space = u_isUWhiteSpace(u.char32At(i));
        if (!space && !in_word) ++tokens;
        in_word = !space;
    }
    std::string lower;
    u.toUTF8String(lower);
    uint32_t score = 0;
    std::vector<std::string_view> hits;
    for (const auto& k : kKeywords) {
        if (lower.find(k.text) == std::string::npos) continue;
        score += k.weight;
        hits.push_back(k.text);
    }
    // Twenty words reach the cap of 40, so length alone can give "mid" but not "high". "Fix the
    // bug" scores 15 + 15 + 6 = 36, which is "mid".
    score += std::min<uint32_t>(2 * tokens, 40);
    const uint8_t complexity = static_cast<uint8_t>(std::min<uint32_t>(score, 100));
    const char* tier = score >= 70 ? "high" : score >= 35 ? "mid" : "low";
    const char* model = score >= 70 ? "opus" : score >= 35 ? "sonnet" : "haiku";
    return {model, fmt::format("{} complexity ({}); hits=[{}]; tokens={}", tier, complexity, fmt::join(hits, ","), tokens),
            complexity};
}

}  // namespace velmora::runtime::routing
