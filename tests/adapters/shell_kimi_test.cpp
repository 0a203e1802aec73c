/*
 * Builds launch commands from a SessionContext and inspects them without starting a process: the
 * shell adapter makes the prompt its script, while the Kimi adapter takes its program from an
 * entry of the context's environment.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "adapters/shell_kimi.hpp"
#include "support/temp_home.hpp"

namespace velmora::adapters {
namespace {

TEST(ShellAdapter, BuildsShDashCWithExtraArgsAndEveryEnvEntry) {
    ShellAdapter a;
    SessionContext ctx;
    ctx.prompt = "  echo hi  ";
    ctx.cwd = "/tmp";
    ctx.extra_args = {"a", "b"};
    ctx.env = {{"VELMORA_RUNTIME_BIN", "/x/tool"}, {"FOO", "1"}};
    auto cmd = a.build_command(ctx);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->program(), "/bin/sh");
    // The prompt stays one argument with its blanks. After -c and the script, sh takes "a" as $0
    // and "b" as $1.
    EXPECT_EQ(cmd->arguments(), (std::vector<std::string>{"-c", "  echo hi  ", "a", "b"}));
    auto env = cmd->environment();
    EXPECT_NE(std::find(env.begin(), env.end(), "VELMORA_RUNTIME_BIN=/x/tool"), env.end());
    EXPECT_EQ(cmd->stdout_mode(), core::Stdio::pipe);

    // Only blanks count as empty here, although a prompt with text is passed on untrimmed.
    ctx.prompt = "  \n ";
    auto bad = a.build_command(ctx);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().outermost(), "shell adapter requires a non-empty prompt");
}

TEST(ShellAdapter, DetectReportsMissingShell) {
    EXPECT_EQ(ShellAdapter::detect_at("/bin/sh"), AdapterDetection::found("/bin/sh"));
    test_support::TempDir dir;
    auto d = ShellAdapter::detect_at(dir.path() / "sh");
    EXPECT_FALSE(d.available);
    // The message names /bin/sh whatever path was probed.
    EXPECT_EQ(d.error, "/bin/sh not found");
    EXPECT_FALSE(d.binary_path);
}

TEST(KimiAdapter, RunsTheDetectedBinaryWithoutPassingItsVariable) {
    KimiAdapter a;
    SessionContext ctx;
    ctx.prompt = "hi";
    ctx.env = {{"VELMORA_RUNTIME_BIN", "/opt/kimi"}, {"FOO", "1"}};
    auto cmd = a.build_command(ctx);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->program(), "/opt/kimi");
    EXPECT_TRUE(cmd->arguments().empty());
    for (auto& e : cmd->environment()) EXPECT_NE(e.rfind("VELMORA_RUNTIME_BIN=", 0), 0u) << e;
    // Without the variable the program falls back to the bare name.
    ctx.env.clear();
    EXPECT_EQ(a.build_command(ctx)->program(), "kimi");
}

}  // namespace
}  // namespace velmora::adapters
