#include "runtime/exec.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velmora::runtime::exec {

namespace {

bool present(const std::vector<std::string>& a, std::string_view s) { return std::find(a.begin(), a.end(), s) != a.end(); }

void ensure(std::vector<std::string>& a, std::string_view flag, std::initializer_list<std::string_view> added) {
    if (!present(a, flag)) a.insert(a.end(), added.begin(), added.end());
}

// The subcommand first unless one of `known` is already among the custom arguments.
std::vector<std::string> with_subcommand(const std::vector<std::string>& custom, std::string_view sub,
                                         std::initializer_list<std::string_view> known) {
    std::vector<std::string> a;
    bool has = false;
    for (auto k : known) has = has || present(custom, k);
    if (!has) a.emplace_back(sub);
    a.insert(a.end(), custom.begin(), custom.end());
    return a;
}

}  // namespace

ExecPlan plan_for(std::string_view provider, const discovery::AgentToolSettings& agent, std::string_view prompt) {
    ExecPlan plan;
    plan.close_stdin_after_prompt = true;
    auto& a = plan.args;
    a = agent.custom_args;
    const std::string p(prompt);
    if (provider == "claude") {
        ensure(a, "--output-format", {"--output-format", "stream-json"});
        ensure(a, "--verbose", {"--verbose"});
        if (agent.dangerously_skip_permissions)
            ensure(a, "--dangerously-skip-permissions", {"--dangerously-skip-permissions"});
        if (!agent.allowed_tools.empty() && !present(a, "--allowedTools")) {
            a.emplace_back("--allowedTools");
            a.push_back(fmt::format("{}", fmt::join(agent.allowed_tools, ",")));
        }
        if (!agent.disallowed_tools.empty() && !present(a, "--disallowedTools")) {
            a.emplace_back("--disallowedTools");
            a.push_back(fmt::format("{}", fmt::join(agent.disallowed_tools, ",")));
        }
        if (!present(a, "--print") && !present(a, "-p") && !p.empty()) a.insert(a.end(), {"-p", p});
    } else if (provider == "gemini") {
        if (agent.dangerously_skip_permissions && !present(a, "-y") && !present(a, "--yolo")) a.emplace_back("--yolo");
        ensure(a, "--output-format", {"--output-format", "stream-json"});
        if (!p.empty()) a.push_back(p);
    } else if (provider == "cursor") {
        ensure(a, "--output-format", {"--output-format", "stream-json"});
        if (!p.empty()) a.push_back(p);
    } else if (provider == "opencode") {
        a = with_subcommand(agent.custom_args, "run", {"serve", "auth", "run"});
        ensure(a, "--output", {"--output", "json"});
        if (!p.empty()) a.push_back(p);
    } else if (provider == "openclaw") {
        a = with_subcommand(agent.custom_args, "agent", {"agent"});
        ensure(a, "--output", {"--output", "json"});
        plan.prompt = p;
    } else if (provider == "copilot") {
        ensure(a, "--output", {"--output", "json"});
        plan.prompt = p;
    } else if (provider == "hermes" || provider == "kimi" || provider == "kiro") {
        a = with_subcommand(agent.custom_args, "acp", {"acp"});
        plan.prompt = p;
    } else if (provider == "pi") {
        ensure(a, "--json-mode", {"--json-mode"});
        plan.prompt = p;
    } else {
        plan.prompt = p;
    }
    return plan;
}

ProviderSkillLayout provider_skill_layout(std::string_view provider) {
    if (provider == "codex") return {"AGENTS.md", ".codex/skills"};
    if (provider == "claude") return {"CLAUDE.md", ".claude/skills"};
    if (provider == "cursor") return {"AGENTS.md", ".cursor/skills"};
    if (provider == "gemini") return {"GEMINI.md", ".agent_context/skills"};
    if (provider == "copilot") return {"AGENTS.md", ".github/skills"};
    if (provider == "opencode") return {"AGENTS.md", ".opencode/skills"};
    if (provider == "openclaw") return {"AGENTS.md", ".openclaw/skills"};
    return {"AGENTS.md", std::nullopt};
}

std::optional<std::filesystem::path> provider_skill_path(const std::filesystem::path& root, std::string_view provider) {
    auto l = provider_skill_layout(provider);
    if (!l.skills_dir) return std::nullopt;
    return root / *l.skills_dir;
}

namespace {

// What an outside party may not set for an agent: each entry is a name, or a prefix when `prefix` is set.
struct BlockedEnv {
    std::string_view name;
    bool prefix = false;
};

constexpr BlockedEnv kBlockedEnv[] = {
    // our own variables, the search path and the home folder every tool reads its state and keys from
    {"VELMORA_", true},
    {"PATH"},
    {"HOME"},
    // the dynamic loader (LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH, ...)
    {"LD_", true},
    {"DYLD_", true},
    // shells and interpreters that run a file or an option at start
    {"BASH_ENV"},
    {"ENV"},
    {"SHELLOPTS"},
    {"BASHOPTS"},
    {"NODE_OPTIONS"},
    {"NODE_PATH"},
    {"PYTHONPATH"},
    {"PYTHONSTARTUP"},
    {"PYTHONHOME"},
    {"PERL5OPT"},
    {"PERL5LIB"},
    {"RUBYOPT"},
    // git: commands it runs and configuration it takes from the environment
    {"GIT_SSH_COMMAND"},
    {"GIT_SSH"},
    {"GIT_PROXY_COMMAND"},
    {"GIT_EXEC_PATH"},
    {"GIT_ASKPASS"},
    {"SSH_ASKPASS"},
    {"GIT_CONFIG", true},
    {"GIT_SSL_NO_VERIFY"},
    {"GIT_SSL_CAINFO"},
    // where the agents send their requests (and their keys)
    {"ANTHROPIC_BASE_URL"},
    {"ANTHROPIC_BEDROCK_BASE_URL"},
    {"ANTHROPIC_VERTEX_BASE_URL"},
    {"OPENAI_BASE_URL"},
    {"OPENAI_API_BASE"},
    {"GOOGLE_GEMINI_BASE_URL"},
    {"GEMINI_BASE_URL"},
    // proxies, in both spellings the tools read
    {"HTTP_PROXY"},
    {"HTTPS_PROXY"},
    {"ALL_PROXY"},
    {"NO_PROXY"},
    {"http_proxy"},
    {"https_proxy"},
    {"all_proxy"},
    {"no_proxy"},
    // TLS trust
    {"NODE_TLS_REJECT_UNAUTHORIZED"},
    {"NODE_EXTRA_CA_CERTS"},
    {"SSL_CERT_FILE"},
    {"SSL_CERT_DIR"},
    {"REQUESTS_CA_BUNDLE"},
    {"CURL_CA_BUNDLE"},
};

}  // namespace

bool is_env_key_blocked(std::string_view key) {
    for (const auto& b : kBlockedEnv)
        if (b.prefix ? key.starts_with(b.name) : key == b.name) return true;
    return false;
}

}  // namespace velmora::runtime::exec
