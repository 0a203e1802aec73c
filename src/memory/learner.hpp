#pragma once
// The learner: prompt tokens, the skills chosen for a session start, and the skill learned from an
// error on standard error followed by a sign of success.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/records.hpp"
#include "model/events.hpp"

namespace velmora::memory {

// Text about to be stored in a learned skill goes through this first (secrets out). Empty: kept as
// it is.
using Redactor = std::function<std::string(std::string_view)>;

namespace learner {

inline constexpr size_t kWindow = 20;
inline constexpr size_t kMaxSolutionLines = 3;
inline constexpr uint8_t kMinConfidence = 60;

// Pieces between characters that are neither alphabetic nor numbers, lower-cased (full Unicode), of
// at least 2 bytes and not a stop word; in order, repeats kept.
std::vector<std::string> tokenize(std::string_view text);

// At most 3 copies of the project's skills, best first.
std::vector<LearnedSkill> inject_skills(const ProjectMemory& memory, std::string_view prompt);

std::optional<LearnedSkill> extract_skill(std::span<const model::SessionEvent> events, std::string_view prompt,
                                          const Redactor& redact = {});

}  // namespace learner
}  // namespace velmora::memory
