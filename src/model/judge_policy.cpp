/*
 * Builds the no-policy default and derives the judge policy's JSON readers and writers from one
 * field list.
 */
#include "model/judge_policy.hpp"

#include "core/record.hpp"

namespace velmora::model {

namespace json = core::json;

// Starts from the member initialisers, so shell stays disallowed; the threshold drops from 0.7 to
// 0.0.
JudgePolicyData JudgePolicyData::absent_default() {
    JudgePolicyData p;
    p.confidence_threshold = 0.0;
    p.allow_patch = false;
    return p;
}

VELMORA_RECORD(JudgePolicyData, field(confidence_threshold), field(allow_shell), field(allow_patch),
               field(on_low_confidence), field(guidance), objects_only, fields_default)

VELMORA_ORDERED_WRITERS(JudgePolicyData)

}  // namespace velmora::model

VELMORA_DEFINE_READERS(velmora::model, JudgePolicyData)
