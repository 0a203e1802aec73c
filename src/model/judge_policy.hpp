#pragma once
// The approval judge's policy: how sure the judge must be, what it may allow, and what a doubtful
// answer becomes. Run modes from the cloud carry it, and so does the global hook policy file; the
// runtime's judge and the hook gate both act on it, so it sits below both.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace velmora::model {

struct JudgePolicyData {
    double confidence_threshold = 0.7;
    bool allow_shell = false;
    bool allow_patch = true;
    std::string on_low_confidence;
    std::optional<std::string> guidance;

    // A run mode without any policy: acts on every decision.
    static JudgePolicyData absent_default();
    bool operator==(const JudgePolicyData&) const = default;
};

// All five keys in declared order, "guidance" as null when absent.
nlohmann::ordered_json to_json(const JudgePolicyData& p);

}  // namespace velmora::model

// Objects only; every key may be missing (the member's initial value); null only for "guidance".
VELMORA_DECLARE_READERS(velmora::model, JudgePolicyData)
