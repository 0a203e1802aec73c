#include <gtest/gtest.h>

#include "runtime/exec.hpp"

namespace velmora::runtime::exec {
namespace {

using V = std::vector<std::string>;

TEST(ExecPlan, PlanForTable) {
    struct Case {
        std::string provider;
        discovery::AgentToolSettings agent;
        std::string prompt;
        V args;
        std::string plan_prompt;
    };
    const std::vector<Case> cases{
        {"claude", {{}, false, {}, {}}, "P", {"--output-format", "stream-json", "--verbose", "-p", "P"}, ""},
        {"claude", {{"-p"}, false, {}, {}}, "P", {"-p", "--output-format", "stream-json", "--verbose"}, ""},
        {"claude", {{}, false, {}, {}}, "", {"--output-format", "stream-json", "--verbose"}, ""},
        {"claude", {{}, false, {"A", "B"}, {"C"}}, "",
         {"--output-format", "stream-json", "--verbose", "--allowedTools", "A,B", "--disallowedTools", "C"}, ""},
        {"claude", {{"--allowedTools", "X"}, false, {"A"}, {}}, "", {"--allowedTools", "X", "--output-format",
                                                                      "stream-json", "--verbose"}, ""},
        {"claude", {{"--output-format=text"}, true, {}, {}}, "",
         {"--output-format=text", "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions"}, ""},
        {"gemini", {{"-y"}, true, {}, {}}, "P", {"-y", "--output-format", "stream-json", "P"}, ""},
        {"gemini", {{}, true, {}, {}}, "P", {"--yolo", "--output-format", "stream-json", "P"}, ""},
        {"cursor", {{"--output-format", "text"}, false, {}, {}}, "P", {"--output-format", "text", "P"}, ""},
        {"opencode", {{"serve"}, false, {}, {}}, "", {"serve", "--output", "json"}, ""},
        {"opencode", {{}, false, {}, {}}, "P", {"run", "--output", "json", "P"}, ""},
        {"kimi", {{"acp", "X"}, false, {}, {}}, "P", {"acp", "X"}, "P"},
        {"openclaw", {{}, false, {}, {}}, "P", {"agent", "--output", "json"}, "P"},
        {"copilot", {{}, false, {}, {}}, "P", {"--output", "json"}, "P"},
        {"pi", {{}, false, {}, {}}, "P", {"--json-mode"}, "P"},
        {"codex", {{}, false, {}, {}}, "P", {}, "P"},
        {"Claude", {{"x"}, true, {"A"}, {}}, "P", {"x"}, "P"},
    };
    for (const auto& c : cases) {
        auto plan = plan_for(c.provider, c.agent, c.prompt);
        EXPECT_EQ(plan.args, c.args) << c.provider;
        EXPECT_EQ(plan.prompt, c.plan_prompt) << c.provider;
        EXPECT_TRUE(plan.env.empty());
        EXPECT_EQ(plan.close_stdin_after_prompt, true);
    }
}

TEST(ExecPlan, SkillLayout) {
    EXPECT_EQ(provider_skill_layout("claude").instructions_file, "CLAUDE.md");
    EXPECT_EQ(provider_skill_path("/r", "gemini"), std::filesystem::path("/r/.agent_context/skills"));
    EXPECT_EQ(provider_skill_path("/r", "hermes"), std::nullopt);
    EXPECT_EQ(provider_skill_layout("hermes").instructions_file, "AGENTS.md");
}

TEST(ExecPlan, EnvironmentNamesNobodyOutsideMaySet) {
    for (std::string_view k : {"VELMORA_", "VELMORA_TASK_ID", "PATH", "LD_PRELOAD", "LD_LIBRARY_PATH",
                               "DYLD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES", "DYLD_FALLBACK_LIBRARY_PATH"})
        EXPECT_TRUE(is_env_key_blocked(k)) << k;
    for (std::string_view k : {"path", "velmora_x", "VELMORA", "HOME", "LD_PRELOAD2", "MY_PATH", ""})
        EXPECT_FALSE(is_env_key_blocked(k)) << k;
}

}  // namespace
}  // namespace velmora::runtime::exec
