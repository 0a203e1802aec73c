/*
 * Pins down how a provider name, the agent's settings and a prompt become a command line, where
 * each provider keeps its instructions and skills, and which environment names are refused. The
 * tests are tables over pure functions: plan_for() puts the prompt either among the arguments or
 * in the plan's own prompt field, and is_env_key_blocked() judges a name by itself. No process is
 * started.
 */
#include <vector>

#include <gtest/gtest.h>

#include "runtime/exec.hpp"

namespace velmora::runtime::exec {
namespace {

// The agent's own arguments come first and defaults fill in around them. For cursor, an output
// format given as a separate flag keeps the default away; for gemini, -y already counts as --yolo,
// so it is not added twice. Provider names are compared exactly: Claude with a capital gets none
// of the defaults.
TEST(ExecPlan, PlanForTable) {
    struct Case {
        std::string provider;
        // In the rows the fields are the agent's own arguments, the switch that skips permission
        // prompts, the allowed tools and the disallowed tools.
        tmux::AgentToolSettings agent;
        std::string prompt;
        std::vector<std::string> args;
        // Holds the prompt when it is not passed as an argument, as for kimi or codex, and is
        // empty otherwise.
        std::string plan_prompt;
    };
    // Tool lists are joined by commas, so A and B become A,B, and a list flag among the agent's
    // own arguments replaces the list from the settings. Gemini gets its prompt joined on with an
    // equals sign, so that a prompt such as -rf now cannot be read as options.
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
        {"gemini", {{"-y"}, true, {}, {}}, "P", {"-y", "--output-format", "stream-json", "--prompt=P"}, ""},
        {"gemini", {{}, true, {}, {}}, "P", {"--yolo", "--output-format", "stream-json", "--prompt=P"}, ""},
        {"gemini", {{}, false, {}, {}}, "-rf now", {"--output-format", "stream-json", "--prompt=-rf now"}, ""},
        {"gemini", {{}, false, {}, {}}, "", {"--output-format", "stream-json"}, ""},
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
    // A provider may have an instructions file and still no skill directory, so callers have to
    // handle the empty path.
    EXPECT_EQ(provider_skill_path("/r", "hermes"), std::nullopt);
    EXPECT_EQ(provider_skill_layout("hermes").instructions_file, "AGENTS.md");
}

// One row per family of names that would let a cloud agent's settings run code in, or redirect, the agent
// process; then names that merely look alike and stay allowed.
TEST(ExecPlan, EnvironmentNamesNobodyOutsideMaySet) {
    struct Family {
        std::string_view what;
        std::vector<std::string_view> blocked;
    };
    // The bare VELMORA_ row shows that a prefix is enough for that family. Proxy names are listed
    // in both cases because programs read both spellings.
    const Family families[] = {
        {"our own", {"VELMORA_", "VELMORA_TASK_ID"}},
        {"search path and home", {"PATH", "HOME"}},
        {"dynamic loader",
         {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "LD_DEBUG_OUTPUT", "DYLD_LIBRARY_PATH",
          "DYLD_INSERT_LIBRARIES", "DYLD_FALLBACK_LIBRARY_PATH"}},
        {"shell start-up", {"BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS"}},
        {"interpreter start-up",
         {"NODE_OPTIONS", "NODE_PATH", "PYTHONPATH", "PYTHONSTARTUP", "PYTHONHOME", "PERL5OPT", "PERL5LIB", "RUBYOPT"}},
        {"git commands",
         {"GIT_SSH_COMMAND", "GIT_SSH", "GIT_PROXY_COMMAND", "GIT_EXEC_PATH", "GIT_ASKPASS", "SSH_ASKPASS"}},
        {"git configuration",
         {"GIT_CONFIG", "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0", "GIT_CONFIG_PARAMETERS",
          "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_SSL_NO_VERIFY", "GIT_SSL_CAINFO"}},
        {"agent API base addresses",
         {"ANTHROPIC_BASE_URL", "ANTHROPIC_BEDROCK_BASE_URL", "ANTHROPIC_VERTEX_BASE_URL", "OPENAI_BASE_URL",
          "OPENAI_API_BASE", "GOOGLE_GEMINI_BASE_URL", "GEMINI_BASE_URL"}},
        {"proxies",
         {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy"}},
        {"TLS trust",
         {"NODE_TLS_REJECT_UNAUTHORIZED", "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR",
          "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}},
    };
    for (const auto& f : families)
        for (auto k : f.blocked) EXPECT_TRUE(is_env_key_blocked(k)) << f.what << ": " << k;
    // Near misses fix the edges of the match: HOMEBREW_PREFIX only begins like HOME, MY_PATH only
    // ends like PATH, path differs in case, and VELMORA lacks the underscore. API keys and the
    // model name stay settable although the base addresses are not. An empty name is not blocked.
    for (std::string_view k : {"path", "home", "velmora_x", "VELMORA", "MY_PATH", "HOMEBREW_PREFIX", "ld_preload",
                               "NODE_ENV", "PYTHONUNBUFFERED", "GIT_AUTHOR_NAME", "ENVIRONMENT", "ANTHROPIC_MODEL",
                               "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "TERM", "LANG", ""})
        EXPECT_FALSE(is_env_key_blocked(k)) << k;
}

}  // namespace
}  // namespace velmora::runtime::exec
