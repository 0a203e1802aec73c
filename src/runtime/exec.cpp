#include "runtime/exec.hpp"

#include "adapters/profile.hpp"

namespace velmora::runtime::exec {

ExecPlan plan_for(std::string_view provider, const tmux::AgentToolSettings& agent, std::string_view prompt) {
    auto launch = adapters::task_launch(provider, agent, prompt);
    ExecPlan plan;
    plan.args = std::move(launch.args);
    plan.prompt = std::move(launch.prompt);
    plan.close_stdin_after_prompt = true;
    return plan;
}

ProviderSkillLayout provider_skill_layout(std::string_view provider) {
    const auto l = adapters::skill_layout(provider);
    ProviderSkillLayout out{std::string(l.instructions_file), std::nullopt};
    if (l.skills_dir) out.skills_dir = std::filesystem::path(*l.skills_dir);
    return out;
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
