#pragma once
// The learner: prompt tokens, the skills chosen for a session start, and the skill learned from an
// error on standard error followed by a sign of success.
#include <functional>
#include <list>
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

// The skill a session's events teach: an error line on standard error followed, within kWindow events, by a
// line of output that says success or a clean exit. Taken one event at a time, holding only the windows still
// open, so that a session's log need not be held whole.
class SkillScan {
public:
    void add(const model::SessionEvent& event);
    // The skill from the first error that met its success, or nothing.
    std::optional<LearnedSkill> skill(std::string_view prompt, const Redactor& redact = {}) const;

private:
    struct Open {
        std::string error_line;
        std::vector<std::string> candidates;  // its first kMaxSolutionLines lines of output that are not blank
        std::size_t left;                     // events its window still takes
    };
    std::list<Open> open_;
    std::optional<Open> first_;
    unsigned pairs_ = 0;
};

std::optional<LearnedSkill> extract_skill(std::span<const model::SessionEvent> events, std::string_view prompt,
                                          const Redactor& redact = {});

}  // namespace learner
}  // namespace velmora::memory
