#pragma once
// A repository's AI policy, ".tolvek/ai-policy.json" at the top of the folder it governs: an
// override of the judge's system prompt, a knowledge-base document and the repository's own
// trusted-command rules. A repository is not the user: the gate applies its policy only once the
// user trusted that file's exact content (its digest in "ai-policy-trust.json" of the user's
// configuration folder); saving the policy from the workbench trusts what it wrote.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "policy/trusted_rules.hpp"

namespace velmora::policy {

struct AiPolicyConfig {
    uint32_t version = 0;
    std::optional<std::string> system_prompt_override;
    std::optional<std::string> knowledge_base_doc_id;
    TrustedRuleConfig trusted_rules = TrustedRuleConfig::empty();
    bool operator==(const AiPolicyConfig&) const = default;
};

nlohmann::ordered_json to_json(const AiPolicyConfig& c);

namespace ai_policy {

std::filesystem::path ai_policy_path(const std::filesystem::path& repo);
// None when the folder has no policy file.
core::Result<std::optional<AiPolicyConfig>> load(const std::filesystem::path& repo);
// Written, and its exact text trusted.
core::Result<void> save(const std::filesystem::path& repo, const AiPolicyConfig& config);

core::Result<std::filesystem::path> trust_store_path();
// The policy file's key in the trust store: its canonical path.
std::string trust_key(const std::filesystem::path& repo);
// The policy file's content as the user trusts it now: none when the user has not (or the file
// changed since); kept in the trust store under the file's canonical path.
core::Result<void> trust_content(const std::filesystem::path& repo, std::string_view text);
// The policy only when the file's present content is the trusted one; none for a missing file and
// for one the user has not trusted (logged).
core::Result<std::optional<AiPolicyConfig>> load_trusted(const std::filesystem::path& repo);

}  // namespace ai_policy

}  // namespace velmora::policy

VELMORA_DECLARE_READERS(velmora::policy, AiPolicyConfig)
