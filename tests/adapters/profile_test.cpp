/*
 * Compares the tool table with hand-written expectations from three sides: the profile rows and
 * the functions looked up by kind, the list of built-in adapters, and the answers for kinds that
 * have no row. The first two tests pair expectation and subject by index, so the order of the
 * tools is fixed here too: a tool added, removed or moved needs the same change in these tables.
 * Each profile's factory builds an adapter that must repeat what the profile says, and a
 * disagreement is reported under that tool's kind.
 */
#include <gtest/gtest.h>

#include "adapters/profile.hpp"

namespace velmora::adapters {
namespace {

using Caps = std::vector<std::string>;

// One row per tool: what the runtime, the task runner, the skills installer and the MCP files get to know
// of it, and that its adapter (when it has one) says the same.
TEST(ToolProfiles, EachToolAnswersForItself) {
    // The expected answers of one tool. app_server is compared with the adapter alone, so in a row
    // without an adapter its value is not looked at. In skills and mcp_file, nullopt means the
    // tool has none, which is not the same as an empty string.
    struct Row {
        std::string kind, name;
        Caps caps;
        bool app_server, prompt_on_stdin, memory_block;
        std::string instructions;
        std::optional<std::string> skills;
        int stall_checks;
        std::optional<std::string> mcp_file;
        bool reads_mcp_json, has_adapter;
    };
    // In the order of tool_profiles(). The last two, kiro and pi, have no adapter and no
    // capabilities, which is why the table of roles further down has ten rows and this one twelve.
    const Row rows[] = {
        {"shell", "Shell", {"stream", "stdin"}, false, false, false, "AGENTS.md", std::nullopt, 300, std::nullopt,
         false, true},
        {"claude", "Claude Code", {"stream", "stdin", "interactive", "tool_use", "app_server"}, true, true, true,
         "CLAUDE.md", ".claude/skills", 300, std::nullopt, true, true},
        {"codex", "OpenAI Codex", {"stream", "stdin", "interactive", "history", "app_server"}, true, true, true,
         "AGENTS.md", ".codex/skills", 600, std::nullopt, false, true},
        {"gemini", "Gemini CLI", {"stream", "stdin", "interactive", "vision", "history"}, false, true, true,
         "GEMINI.md", ".agent_context/skills", 300, std::nullopt, false, true},
        {"openclaw", "OpenClaw", {"stream", "stdin", "interactive"}, false, true, true, "AGENTS.md",
         ".openclaw/skills", 300, std::nullopt, false, true},
        {"copilot", "GitHub Copilot", {"stream", "stdin", "history"}, false, true, true, "AGENTS.md", ".github/skills",
         300, std::nullopt, false, true},
        {"cursor", "Cursor Agent", {"stream", "stdin", "interactive", "tool_use", "history", "app_server"}, true, true,
         true, "AGENTS.md", ".cursor/skills", 300, ".cursor/mcp.json", false, true},
        {"opencode", "OpenCode", {"stream", "stdin", "interactive", "tool_use", "history", "app_server"}, true, true,
         true, "AGENTS.md", ".opencode/skills", 300, std::nullopt, false, true},
        {"hermes", "Hermes ACP", {"stream", "stdin", "interactive"}, false, true, true, "AGENTS.md", std::nullopt, 300,
         std::nullopt, false, true},
        {"kimi", "Kimi ACP", {"stream", "stdin", "interactive"}, false, true, true, "AGENTS.md", std::nullopt, 300,
         std::nullopt, false, true},
        {"kiro", "Kiro", {}, false, true, true, "AGENTS.md", std::nullopt, 300, std::nullopt, false, false},
        {"pi", "Pi", {}, false, true, true, "AGENTS.md", std::nullopt, 300, std::nullopt, false, false},
    };
    // Fatal, because the loop indexes tool_profiles() by the rows here and would read past the end
    // of a shorter table.
    ASSERT_EQ(tool_profiles().size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto& want = rows[i];
        const auto& p = tool_profiles()[i];
        SCOPED_TRACE(want.kind);
        EXPECT_EQ(p.kind, want.kind);
        // Compares addresses: the lookup must return the table's own row, not a copy. Two rows of
        // one kind would also fail here, since the lookup can return only one of them.
        EXPECT_EQ(find_profile(want.kind), &p);
        EXPECT_EQ(p.display_name, want.name);
        // Copied into strings to compare like with like; the order of the capabilities counts.
        EXPECT_EQ(Caps(p.capabilities.begin(), p.capabilities.end()), want.caps);
        EXPECT_EQ(p.feeds_prompt_via_stdin, want.prompt_on_stdin);
        EXPECT_EQ(takes_memory_block(want.kind), want.memory_block);
        const auto layout = skill_layout(want.kind);
        EXPECT_EQ(layout.instructions_file, want.instructions);
        EXPECT_EQ(layout.skills_dir ? std::optional<std::string>(*layout.skills_dir) : std::nullopt, want.skills);
        EXPECT_EQ(pane_stall_checks(want.kind), want.stall_checks);
        EXPECT_EQ(p.mcp_discovery_file ? std::optional<std::string>(*p.mcp_discovery_file) : std::nullopt,
                  want.mcp_file);
        EXPECT_EQ(p.reads_project_mcp_json, want.reads_mcp_json);
        // Fatal as well, since the lines after it call the factory. The rows without one end at
        // the continue, with their profile already checked.
        ASSERT_EQ(p.make_adapter != nullptr, want.has_adapter);
        if (!p.make_adapter) continue;
        const auto a = p.make_adapter();
        EXPECT_EQ(a->kind(), want.kind);
        EXPECT_EQ(a->display_name(), want.name);
        // The same expected list as for the profile, so the two must agree in content and order.
        EXPECT_EQ(a->capabilities(), want.caps);
        EXPECT_EQ(a->supports_app_server(), want.app_server);
        EXPECT_EQ(a->feeds_prompt_via_stdin(), want.prompt_on_stdin);
        EXPECT_FALSE(a->is_custom());
    }
}

// Each built-in adapter has the roles its tool has, and only those; a tool without one answers as the
// interface's defaults do.
TEST(ToolProfiles, EachAdapterHasTheRolesOfItsTool) {
    struct Row {
        std::string kind;
        bool parser, threads, turns;
    };
    const Row rows[] = {
        {"shell", false, false, false},  {"claude", true, true, true},     {"codex", false, true, true},
        {"gemini", false, true, false},  {"openclaw", false, false, false}, {"copilot", false, true, false},
        {"cursor", false, true, true},   {"opencode", false, true, true},  {"hermes", false, false, false},
        {"kimi", false, false, false},
    };
    // Expected in the order of the profile rows, leaving out the tools that have no adapter.
    const auto all = make_builtin_adapters();
    ASSERT_EQ(all.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto& want = rows[i];
        const auto& a = *all[i];
        SCOPED_TRACE(want.kind);
        EXPECT_EQ(a.kind(), want.kind);
        EXPECT_EQ(a.stream_parser() != nullptr, want.parser);
        EXPECT_EQ(a.thread_store() != nullptr, want.threads);
        EXPECT_EQ(a.turn_sender() != nullptr, want.turns);
        // There is no column for this one: app-server support must go together with having a turn
        // sender. Gemini, with a thread store but no sender, must say no.
        EXPECT_EQ(a.supports_app_server(), want.turns);
    }
}

// A custom runtime, a name in another case or an unknown tool has no row and gets the plain answers.
TEST(ToolProfiles, KindsWithoutARowGetTheDefaults) {
    // The lookup is exact. Folding case would give "Claude" the file CLAUDE.md, trimming would
    // give "codex " 600 stall checks instead of 300, and "custom:claude" must not inherit the row
    // of the tool it names.
    for (std::string_view kind : {"custom:claude", "Claude", "codex ", "", "aider"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(find_profile(kind), nullptr);
        EXPECT_TRUE(takes_memory_block(kind));
        EXPECT_EQ(pane_stall_checks(kind), 300);
        EXPECT_EQ(skill_layout(kind).instructions_file, "AGENTS.md");
        EXPECT_EQ(skill_layout(kind).skills_dir, std::nullopt);
        // Of this input only the first list comes back as arguments, and the prompt is unchanged;
        // the flag and the lists holding "A" and "B" leave no trace in either.
        const auto launch = task_launch(kind, {{"--x", "y"}, true, {"A"}, {"B"}}, "P");
        EXPECT_EQ(launch.args, (std::vector<std::string>{"--x", "y"}));
        EXPECT_EQ(launch.prompt, "P");
    }
}

}  // namespace
}  // namespace velmora::adapters
