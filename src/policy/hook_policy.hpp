#pragma once
// The global hook policy file "hook-policy.json": the judge's system prompt and policy, and the
// global trusted-command rules. Read anew by every reader, so an edit applies at the next hook call.
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "model/judge_policy.hpp"
#include "policy/trusted_rules.hpp"

namespace velmora::policy {

struct HookPolicyConfig {
    uint32_t version = 1;
    std::string system_prompt;
    model::JudgePolicyData judge_policy;
    TrustedRuleConfig trusted_rules = TrustedRuleConfig::empty();

    HookPolicyConfig();  // the default policy
    static HookPolicyConfig defaults() { return {}; }
    bool operator==(const HookPolicyConfig&) const = default;
};

nlohmann::ordered_json to_json(const HookPolicyConfig& c);

namespace hook_policy {

core::Result<std::filesystem::path> hook_policy_path();
// The default policy when the file is missing.
core::Result<HookPolicyConfig> load();
// Written atomically, pretty, with every key.
core::Result<void> save(const HookPolicyConfig& config);

}  // namespace hook_policy

}  // namespace velmora::policy

VELMORA_DECLARE_READERS(velmora::policy, HookPolicyConfig)
