// The application context: what it is built of, what the pages' application-information operations answer, and
// how a built-in value that does not parse ends the start.
#include <gtest/gtest.h>

#include <functional>

#include "app/context.hpp"

namespace velmora::app {
namespace {

TEST(ContextTest, ThePackageIsTheProductWithItsVersionParsed) {
    auto c = build_context();
    ASSERT_TRUE(c) << c.error().full();
    EXPECT_EQ(c->package.name, "tolvek-agent");
    EXPECT_EQ(c->package.version, *core::parse_semver(core::kVersion));
    EXPECT_EQ(c->package.version.text(), core::kVersion);
    EXPECT_EQ(c->package.authors, "Tolvek");
    EXPECT_EQ(c->package.description, "Velmora desktop shell");
    EXPECT_EQ(c->package.internal_name, "velmora");
    struct Case {
        const char* op;
        std::optional<std::string> answer;
    } cases[] = {
        {"app:name", "\"tolvek-agent\""},
        {"app:version", "\"" + std::string(core::kVersion) + "\""},
        {"app:identifier", std::nullopt},
        {"window:set_focus", std::nullopt},
    };
    for (const auto& k : cases) EXPECT_EQ(app_info_answer(*c, k.op), k.answer) << k.op;
}

// Each way the start can fail before any window: one line on standard error, status 101.
TEST(ContextDeathTest, AValueThatDoesNotParseOrAThreadThatCannotStartEndsWithStatus101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        std::function<void(ContextSource&)> change;
        size_t stack = kContextStackSize;
        const char* line;  // a regular expression for standard error
    } cases[] = {
        {"a version that is not semantic", [](ContextSource& s) { s.version = "0.1"; },
         kContextStackSize,
         "failed during its creation \\(thread velmora-context\\): invalid version \"0.1\": not a semantic version"},
        {"a malformed window pattern", [](ContextSource& s) { s.windows.push_back("term*"); }, kContextStackSize,
         "failed during its creation \\(thread velmora-context\\): invalid window pattern: term\\*"},
        {"a malformed origin pattern", [](ContextSource& s) { s.origins.push_back("https://"); }, kContextStackSize,
         "failed during its creation \\(thread velmora-context\\): invalid origin pattern: https://"},
        {"a stack the system cannot give", [](ContextSource&) {}, size_t(1) << 60,
         "unable to create thread with 8MiB stack"},
    };
    for (const auto& c : cases) {
        ContextSource source;
        c.change(source);
        EXPECT_EXIT(build_context_on_own_thread(source, c.stack), ::testing::ExitedWithCode(101), c.line) << c.what;
    }
    // Unbroken, the same thread builds it.
    EXPECT_EQ(build_context_on_own_thread().package.name, "tolvek-agent");
}

}  // namespace
}  // namespace velmora::app
