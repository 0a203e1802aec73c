#pragma once
// A repository's AI policy, ".tolvek/ai-policy.json" at the top of the folder it governs: an
// override of the judge's system prompt, a knowledge-base document and the repository's own
// trusted-command rules.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "workbench/trusted_rules.hpp"

namespace velmora::workbench {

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
core::Result<void> save(const std::filesystem::path& repo, const AiPolicyConfig& config);

}  // namespace ai_policy

}  // namespace velmora::workbench

VELMORA_DECLARE_READERS(velmora::workbench, AiPolicyConfig)
