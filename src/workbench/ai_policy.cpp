/*
 * Reads and writes one repository's AI policy as JSON. Both load and save take the file's place
 * from ai_policy_path, so they meet at the same file, and policy_file does the actual file work.
 */
#include "workbench/ai_policy.hpp"

#include "core/record.hpp"
#include "workbench/policy_file.hpp"

namespace velmora::workbench {

namespace json = core::json;

// The pointer is never read and merely picks this overload by type. The field names come from the
// struct's members, so renaming a member here changes the record as well.
constexpr auto describe(const AiPolicyConfig*) {
    using S = AiPolicyConfig;
    return json::record("struct AiPolicyConfig", VELMORA_FIELD(S, version), VELMORA_FIELD(S, system_prompt_override),
                        VELMORA_FIELD(S, knowledge_base_doc_id), VELMORA_FIELD(S, trusted_rules))
        .fields_default();
}

VELMORA_ORDERED_WRITERS(AiPolicyConfig)

namespace ai_policy {

std::filesystem::path ai_policy_path(const std::filesystem::path& repo) { return repo / ".tolvek" / "ai-policy.json"; }

core::Result<std::optional<AiPolicyConfig>> load(const std::filesystem::path& repo) {
    return policy_file::load<AiPolicyConfig>(ai_policy_path(repo));
}

core::Result<void> save(const std::filesystem::path& repo, const AiPolicyConfig& config) {
    return policy_file::save(ai_policy_path(repo), to_json(config));
}

}  // namespace ai_policy

}  // namespace velmora::workbench

VELMORA_DEFINE_READERS(velmora::workbench, AiPolicyConfig)
