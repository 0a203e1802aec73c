/*
 * Holds one static row per agent tool and answers questions about a tool from that row. Callers
 * pass a kind; find_profile scans the rows, and the small functions at the end give the row's
 * value, or the default when no row matches. The task functions copy the agent's custom arguments,
 * add what is missing, and put the prompt either among the arguments or in the second half of
 * TaskLaunch, for standard input. Adapters are made from the rows on request.
 */
#include "adapters/profile.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "adapters/claude.hpp"
#include "adapters/codex.hpp"
#include "adapters/copilot.hpp"
#include "adapters/cursor.hpp"
#include "adapters/gemini.hpp"
#include "adapters/opencode.hpp"
#include "adapters/shell_kimi.hpp"
#include "adapters/stdin_tools.hpp"

namespace velmora::adapters {

namespace {

using Args = std::vector<std::string>;

// Compares whole arguments, so "--output-format=json" does not count as "--output-format".
bool present(const Args& a, std::string_view s) { return std::find(a.begin(), a.end(), s) != a.end(); }

// Appends `added` only when `flag` is absent, so a value the agent set itself, such as
// "--output-format" "text", is kept.
void ensure(Args& a, std::string_view flag, std::initializer_list<std::string_view> added) {
    if (!present(a, flag)) a.insert(a.end(), added.begin(), added.end());
}

// The subcommand first unless one of `known` is already among the custom arguments.
Args with_subcommand(const Args& custom, std::string_view sub, std::initializer_list<std::string_view> known) {
    Args a;
    bool has = false;
    // A known name counts at any position: for "run", {"--model", "m"} becomes {"run", "--model",
    // "m"}, while {"serve"} stays as it is when "serve" is known.
    for (auto k : known) has = has || present(custom, k);
    if (!has) a.emplace_back(sub);
    a.insert(a.end(), custom.begin(), custom.end());
    return a;
}

// The list becomes one comma-joined argument: {"Read", "Edit"} gives "--allowedTools" "Read,Edit".
// An empty list adds no flag at all.
void add_list(Args& a, std::string_view flag, const Args& list) {
    if (list.empty() || present(a, flag)) return;
    a.emplace_back(flag);
    a.push_back(fmt::format("{}", fmt::join(list, ",")));
}

// ---- How cloud tasks call each tool ----

TaskLaunch claude_task(const tmux::AgentToolSettings& agent, std::string_view prompt) {
    TaskLaunch l{agent.custom_args, {}};
    auto& a = l.args;
    ensure(a, "--output-format", {"--output-format", "stream-json"});
    // Claude Code accepts stream-json in print mode only together with --verbose.
    ensure(a, "--verbose", {"--verbose"});
    if (agent.dangerously_skip_permissions)
        ensure(a, "--dangerously-skip-permissions", {"--dangerously-skip-permissions"});
    add_list(a, "--allowedTools", agent.allowed_tools);
    add_list(a, "--disallowedTools", agent.disallowed_tools);
    if (!present(a, "--print") && !present(a, "-p") && !prompt.empty()) a.insert(a.end(), {"-p", std::string(prompt)});
    return l;
}

TaskLaunch gemini_task(const tmux::AgentToolSettings& agent, std::string_view prompt) {
    TaskLaunch l{agent.custom_args, {}};
    auto& a = l.args;
    // The two spellings mean the same, so either one among the custom arguments keeps a second
    // from being added.
    if (agent.dangerously_skip_permissions && !present(a, "-y") && !present(a, "--yolo")) a.emplace_back("--yolo");
    ensure(a, "--output-format", {"--output-format", "stream-json"});
    // The option's "=" form: a prompt that begins with "-" is not read as an option.
    if (!prompt.empty()) a.push_back("--prompt=" + std::string(prompt));
    return l;
}

TaskLaunch cursor_task(const tmux::AgentToolSettings& agent, std::string_view prompt) {
    TaskLaunch l{agent.custom_args, {}};
    ensure(l.args, "--output-format", {"--output-format", "stream-json"});
    if (!prompt.empty()) l.args.emplace_back(prompt);
    return l;
}

// With custom arguments {"--model", "m"} and the prompt "hi" this gives "run" "--model" "m"
// "--output" "json" "hi": the subcommand first, the prompt last, and nothing for standard input.
TaskLaunch opencode_task(const tmux::AgentToolSettings& agent, std::string_view prompt) {
    TaskLaunch l{with_subcommand(agent.custom_args, "run", {"serve", "auth", "run"}), {}};
    ensure(l.args, "--output", {"--output", "json"});
    if (!prompt.empty()) l.args.emplace_back(prompt);
    return l;
}

TaskLaunch openclaw_task(const tmux::AgentToolSettings& agent, std::string_view prompt) {
    TaskLaunch l{with_subcommand(agent.custom_args, "agent", {"agent"}), std::string(prompt)};
    ensure(l.args, "--output", {"--output", "json"});
    return l;
}

TaskLaunch copilot_task(const tmux::AgentToolSettings& agent, std::string_view prompt) {
    TaskLaunch l{agent.custom_args, std::string(prompt)};
    ensure(l.args, "--output", {"--output", "json"});
    return l;
}

// Shared by the hermes, kimi and kiro rows; it adds no output flag, and the prompt goes to
// standard input.
TaskLaunch acp_task(const tmux::AgentToolSettings& agent, std::string_view prompt) {
    return {with_subcommand(agent.custom_args, "acp", {"acp"}), std::string(prompt)};
}

TaskLaunch pi_task(const tmux::AgentToolSettings& agent, std::string_view prompt) {
    TaskLaunch l{agent.custom_args, std::string(prompt)};
    ensure(l.args, "--json-mode", {"--json-mode"});
    return l;
}

// A row stores the address of this function, not an adapter. The constructor of StdinToolAdapter
// calls find_profile, so creating adapters while the table is still being built would enter the
// initialization of `rows` a second time.
template <class A>
AdapterPtr make() {
    return std::make_shared<A>();
}

}  // namespace

// Built on the first call and not changed afterwards, so pointers and references to rows stay
// valid; StdinToolAdapter keeps one. Row order is the registration order. Each kind must be
// unique, because a lookup stops at the first match, and the designated initializers must follow
// the field order of ToolProfile.
const std::vector<ToolProfile>& tool_profiles() {
    static const std::vector<ToolProfile> rows = {
        {.kind = "shell",
         .display_name = "Shell",
         .capabilities = {"stream", "stdin"},
         .feeds_prompt_via_stdin = false,
         .takes_memory_block = false,
         .make_adapter = make<ShellAdapter>},
        {.kind = "claude",
         .display_name = "Claude Code",
         .capabilities = {"stream", "stdin", "interactive", "tool_use", "app_server"},
         .skills = {"CLAUDE.md", ".claude/skills"},
         .reads_project_mcp_json = true,
         .task_launch = claude_task,
         .make_adapter = make<ClaudeAdapter>},
        {.kind = "codex",
         .display_name = "OpenAI Codex",
         .capabilities = {"stream", "stdin", "interactive", "history", "app_server"},
         .skills = {"AGENTS.md", ".codex/skills"},
         // It thinks for long stretches without printing anything.
         .pane_stall_checks = 600,
         .make_adapter = make<CodexAdapter>},
        {.kind = "gemini",
         .display_name = "Gemini CLI",
         .capabilities = {"stream", "stdin", "interactive", "vision", "history"},
         .skills = {"GEMINI.md", ".agent_context/skills"},
         .task_launch = gemini_task,
         .make_adapter = make<GeminiAdapter>},
        {.kind = "openclaw",
         .display_name = "OpenClaw",
         .capabilities = {"stream", "stdin", "interactive"},
         .skills = {"AGENTS.md", ".openclaw/skills"},
         .task_launch = openclaw_task,
         .make_adapter = make<OpenClawAdapter>},
        {.kind = "copilot",
         .display_name = "GitHub Copilot",
         .capabilities = {"stream", "stdin", "history"},
         .skills = {"AGENTS.md", ".github/skills"},
         .task_launch = copilot_task,
         .make_adapter = make<CopilotAdapter>},
        {.kind = "cursor",
         .display_name = "Cursor Agent",
         .capabilities = {"stream", "stdin", "interactive", "tool_use", "history", "app_server"},
         .skills = {"AGENTS.md", ".cursor/skills"},
         .mcp_discovery_file = ".cursor/mcp.json",
         .task_launch = cursor_task,
         .make_adapter = make<CursorAdapter>},
        {.kind = "opencode",
         .display_name = "OpenCode",
         .capabilities = {"stream", "stdin", "interactive", "tool_use", "history", "app_server"},
         .skills = {"AGENTS.md", ".opencode/skills"},
         .task_launch = opencode_task,
         .make_adapter = make<OpencodeAdapter>},
        {.kind = "hermes",
         .display_name = "Hermes ACP",
         .capabilities = {"stream", "stdin", "interactive"},
         .task_launch = acp_task,
         .make_adapter = make<HermesAdapter>},
        {.kind = "kimi",
         .display_name = "Kimi ACP",
         .capabilities = {"stream", "stdin", "interactive"},
         .task_launch = acp_task,
         .make_adapter = make<KimiAdapter>},
        {.kind = "kiro", .display_name = "Kiro", .capabilities = {}, .task_launch = acp_task},
        {.kind = "pi", .display_name = "Pi", .capabilities = {}, .task_launch = pi_task},
    };
    return rows;
}

// The match is exact and case-sensitive: "Claude" finds no row.
const ToolProfile* find_profile(std::string_view kind) {
    for (const auto& row : tool_profiles())
        if (row.kind == kind) return &row;
    return nullptr;
}

std::vector<AdapterPtr> make_builtin_adapters() {
    std::vector<AdapterPtr> out;
    // kiro and pi have no factory and are skipped; the remaining rows keep their order.
    for (const auto& row : tool_profiles())
        if (row.make_adapter) out.push_back(row.make_adapter());
    return out;
}

SkillLayout skill_layout(std::string_view kind) {
    const auto* row = find_profile(kind);
    return row ? row->skills : SkillLayout{};
}

// A row without a rule, such as codex, is handled like an unknown kind: the custom arguments
// unchanged and the prompt for standard input.
TaskLaunch task_launch(std::string_view kind, const tmux::AgentToolSettings& agent, std::string_view prompt) {
    const auto* row = find_profile(kind);
    if (row && row->task_launch) return row->task_launch(agent, prompt);
    return {agent.custom_args, std::string(prompt)};
}

// An unknown kind accepts a memory block; among the rows only shell refuses it.
bool takes_memory_block(std::string_view kind) {
    const auto* row = find_profile(kind);
    return !row || row->takes_memory_block;
}

int pane_stall_checks(std::string_view kind) {
    const auto* row = find_profile(kind);
    // The default is read from an empty ToolProfile, so 300 is written in one place only: codex
    // gives 600, an unknown kind 300.
    return row ? row->pane_stall_checks : ToolProfile{}.pane_stall_checks;
}

}  // namespace velmora::adapters
