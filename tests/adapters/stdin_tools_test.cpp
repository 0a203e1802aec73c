/*
 * Checks how a tool that reads its prompt from stdin is launched: the program's name or the
 * override from the environment, the extra arguments, the variables passed on and the piped
 * streams.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "adapters/stdin_tools.hpp"

namespace velmora::adapters {
namespace {

TEST(StdinLaunch, RuntimeBinReplacesTheProgramAndStaysWithTheSupervisor) {
    HermesAdapter hermes;
    OpenClawAdapter claw;
    EXPECT_EQ(hermes.kind(), "hermes");
    EXPECT_EQ(claw.display_name(), "OpenClaw");
    EXPECT_EQ(claw.capabilities(), (std::vector<std::string>{"stream", "stdin", "interactive"}));
    EXPECT_TRUE(hermes.feeds_prompt_via_stdin());
    EXPECT_FALSE(hermes.supports_app_server());

    SessionContext ctx;
    ctx.cwd = "/tmp";
    ctx.prompt = "do it";
    auto plain = hermes.build_command(ctx);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->program(), "hermes");
    EXPECT_TRUE(plain->arguments().empty());

    // The blanks around the path are deliberate: the value is used as it stands, with no trimming.
    ctx.env = {{"VELMORA_RUNTIME_BIN", " /opt/x/hermes "}, {"A", "1"}};
    // "two words" must arrive as one argument; nothing splits it at the space.
    ctx.extra_args = {"--fast", "two words"};
    auto cmd = hermes.build_command(ctx);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->program(), " /opt/x/hermes ");
    EXPECT_EQ(cmd->arguments(), (std::vector<std::string>{"--fast", "two words"}));
    auto env = cmd->environment();
    EXPECT_NE(std::find(env.begin(), env.end(), "A=1"), env.end());
    // The override has done its work once the program is chosen, so the child does not see it,
    // while A=1 still gets through.
    EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("VELMORA_RUNTIME_BIN="); }));
    EXPECT_EQ(cmd->stdin_mode(), core::Stdio::pipe);
    EXPECT_EQ(cmd->stderr_mode(), core::Stdio::pipe);
}

}  // namespace
}  // namespace velmora::adapters
