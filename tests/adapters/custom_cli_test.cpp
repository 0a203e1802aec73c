/*
 * Checks how a custom command-line adapter turns its launch record and a session context into a
 * command, and when it reports its tool as available. One test builds commands from the same
 * record in both prompt modes; the other probes names on PATH and paths on disk.
 */
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "adapters/custom_cli.hpp"
#include "support/temp_home.hpp"

namespace velmora::adapters {
namespace {

TEST(CustomCliAdapter, ArgumentsEnvironmentAndPromptPlacement) {
    CustomCliLaunch l{"custom:t", " My Tool ", "tool", {"A", "B"}, std::nullopt, {{"X", "record"}, {"Y", "y"}}, true};
    CustomCliAdapter a(l);
    SessionContext ctx;
    ctx.cwd = "/w";
    ctx.prompt = "do it";
    ctx.extra_args = {"C"};
    ctx.env = {{"X", "context"}};
    auto cmd = a.build_command(ctx);
    ASSERT_TRUE(cmd);
    // The record's arguments come first, then the session's extra ones, and the prompt goes last
    // as one unsplit argument.
    EXPECT_EQ(cmd->arguments(), (std::vector<std::string>{"A", "B", "C", "do it"}));
    EXPECT_EQ(cmd->cwd(), std::filesystem::path("/w"));
    auto env = cmd->environment();
    // Both the record and the context set X, and the context's value must reach the command.
    EXPECT_NE(std::find(env.begin(), env.end(), "X=context"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "Y=y"), env.end());
    EXPECT_EQ(a.capabilities(), (std::vector<std::string>{"stream"}));
    EXPECT_FALSE(a.feeds_prompt_via_stdin());
    EXPECT_EQ(a.display_name(), " My Tool ");
    ctx.prompt.clear();
    EXPECT_EQ(a.build_command(ctx)->arguments().size(), 3u);

    // With args_only off the prompt stays out of the arguments, so the count remains 3 (A, B, C).
    // The record's own directory now wins over the context's /w.
    l.args_only = false;
    l.working_dir = "/elsewhere";
    CustomCliAdapter s(l);
    ctx.prompt = "p";
    EXPECT_EQ(s.build_command(ctx)->arguments().size(), 3u);
    EXPECT_EQ(s.build_command(ctx)->cwd(), std::filesystem::path("/elsewhere"));
    EXPECT_EQ(s.capabilities(), (std::vector<std::string>{"stream", "stdin"}));
}

TEST(CustomCliAdapter, Detection) {
    test_support::TempDir dir;
    auto file = dir.path() / "tool";
    { std::ofstream(file) << "x"; }
    // The file above is written without setting an execute bit and still counts as available by
    // its absolute path. A relative path that leads nowhere gets the same error as an unknown
    // name.
    struct Case { std::string command; bool available; } cases[] = {
        {"sh", true}, {file.string(), true}, {"rel/tool", false}, {"no-such-tool-velmora", false}};
    for (auto& c : cases) {
        CustomCliAdapter a({"custom:x", "x", c.command, {}, {}, {}, false});
        auto d = a.detect_now();
        EXPECT_EQ(d.available, c.available) << c.command;
        if (!c.available) {
            EXPECT_EQ(d.error, "command " + c.command + " not found on PATH");
        }
    }
}

}  // namespace
}  // namespace velmora::adapters
