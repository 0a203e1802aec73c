/*
 * Keeps the user-wide policy as one JSON file in the configuration folder and supplies a built-in
 * policy when that file is missing. A file that exists but cannot be read or parsed comes back as
 * an error from load, so callers can tell a broken policy from an absent one.
 */
#include "policy/hook_policy.hpp"

#include <system_error>

#include "core/files.hpp"
#include "core/record.hpp"
#include "policy/policy_file.hpp"

namespace velmora::policy {

namespace json = core::json;

// The judge_policy values are matched by position, so their order must follow that type. The
// version and the empty rule set come from the member initializers in the class.
HookPolicyConfig::HookPolicyConfig()
    : system_prompt(
          "You are reviewing a tool-call request from a coding CLI running in an unstructured raw terminal session. "
          "No project-specific policy is configured for this workspace. Be conservative: approve routine, "
          "clearly-safe operations (reading files, running tests, non-destructive git commands, etc.) and decline "
          "anything destructive, irreversible, or that touches credentials/secrets/production systems."),
      judge_policy{0.85, false, true, "escalate",
                   std::string("This is a raw terminal session with no project-specific judge policy configured. "
                               "When uncertain, escalate rather than guessing.")} {}

VELMORA_RECORD(HookPolicyConfig, field(version), field(system_prompt), field(judge_policy), field(trusted_rules),
               fields_default)

VELMORA_ORDERED_WRITERS(HookPolicyConfig)

namespace hook_policy {

// Only names the file; its folder is created when save reaches save_text.
core::Result<std::filesystem::path> hook_policy_path() {
    VTRY(auto dir, core::config_dir());
    return dir / "hook-policy.json";
}

core::Result<HookPolicyConfig> load() {
    VTRY(auto path, hook_policy_path());
    VTRY(auto cfg, policy_file::load<HookPolicyConfig>(path));
    return cfg.value_or(HookPolicyConfig{});
}

core::Result<void> save(const HookPolicyConfig& config) {
    VTRY(auto path, hook_policy_path());
    return policy_file::save(path, to_json(config));
}

}  // namespace hook_policy

}  // namespace velmora::policy

VELMORA_DEFINE_READERS(velmora::policy, HookPolicyConfig)
