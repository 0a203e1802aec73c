/*
 * Pins how a task text turns into a model, a score and a rationale by comparing each with literal
 * values, so a change to weights, thresholds or wording fails here.
 */
#include <gtest/gtest.h>

#include "runtime/routing.hpp"

namespace velmora::runtime::routing {
namespace {

// Gives exactly n tokens that match no keyword, so the score comes from length alone; n = 0 gives
// an empty string.
std::string words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += " word";
    return s;
}

TEST(Routing, SuggestModelTable) {
    struct Case {
        std::string task, model;
        int complexity;
        std::string rationale;
    };
    // The rows fit 2 points a token plus points for each hit: "the prefix" is 2*2 + 15 = 19, as
    // "fix" also matches inside a word. Length stops at 40 (25 words, not 50), and 34 against 36
    // brackets the step from haiku to sonnet.
    const std::vector<Case> cases{
        {"", "haiku", 0, "low complexity (0); hits=[]; tokens=0"},
        {"  \t\n ", "haiku", 0, "low complexity (0); hits=[]; tokens=0"},
        {"Fix the bug", "sonnet", 36, "mid complexity (36); hits=[fix,bug]; tokens=3"},
        {"Architecture review", "sonnet", 64, "mid complexity (64); hits=[architect,architecture]; tokens=2"},
        {"Refactor across modules and add tests", "opus", 72,
         "high complexity (72); hits=[refactor across,add tests,refactor]; tokens=6"},
        {"the prefix", "haiku", 19, "low complexity (19); hits=[fix]; tokens=2"},
        {"FIX\u00a0BUG", "haiku", 34, "low complexity (34); hits=[fix,bug]; tokens=2"},
        {words(17), "haiku", 34, "low complexity (34); hits=[]; tokens=17"},
        {words(18), "sonnet", 36, "mid complexity (36); hits=[]; tokens=18"},
        {words(25), "sonnet", 40, "mid complexity (40); hits=[]; tokens=25"},
    };
    for (const auto& c : cases) {
        auto r = suggest_model(c.task);
        EXPECT_EQ(r.model, c.model) << c.task;
        EXPECT_EQ(r.complexity, c.complexity) << c.task;
        EXPECT_EQ(r.rationale, c.rationale) << c.task;
    }
    // These hits add up to more than 100, so this checks the upper clamp.
    auto all = suggest_model("architecture refactor across redesign security audit design system migration plan "
                             "cross-module fix bug multi-file add tests implement integrate");
    EXPECT_EQ(all.model, "opus");
    EXPECT_EQ(all.complexity, 100);
}

}  // namespace
}  // namespace velmora::runtime::routing
