#include "model/judge_policy.hpp"

#include "core/record.hpp"

namespace velmora::model {

namespace json = core::json;

JudgePolicyData JudgePolicyData::absent_default() {
    JudgePolicyData p;
    p.confidence_threshold = 0.0;
    p.allow_patch = false;
    return p;
}

constexpr auto describe(const JudgePolicyData*) {
    using S = JudgePolicyData;
    return json::record("struct JudgePolicyData", VELMORA_FIELD(S, confidence_threshold), VELMORA_FIELD(S, allow_shell),
                        VELMORA_FIELD(S, allow_patch), VELMORA_FIELD(S, on_low_confidence), VELMORA_FIELD(S, guidance))
        .objects_only()
        .fields_default();
}

VELMORA_ORDERED_WRITERS(JudgePolicyData)

}  // namespace velmora::model

VELMORA_DEFINE_READERS(velmora::model, JudgePolicyData)
