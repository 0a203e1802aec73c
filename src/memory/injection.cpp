/*
 * Builds the text block placed before a session's prompt from three optional sections: priority
 * context, pending subtasks and learned skills.
 */
#include "memory/injection.hpp"

#include <fmt/format.h>

namespace velmora::memory::injection {

// The heading is written only with items under it, so callers can pass their lists without
// checking them.
void push_bullets(std::string& out, std::string_view label, const std::vector<std::string>& items) {
    if (items.empty()) return;
    out += fmt::format("### {}\n", label);
    for (const auto& i : items) out += fmt::format("- {}\n", i);
}

std::string format_session_start_injection(const SessionMemory& memory, std::span<const LearnedSkill> skills) {
    const auto& p = memory.priority_context;
    // Tests the same four lists that are printed below. A list added there must be added here too,
    // or it would be left out when the others are empty.
    const bool priority = !p.critical_decisions.empty() || !p.blocking_issues.empty() ||
                          !p.important_discoveries.empty() || !p.next_steps.empty();
    const auto& pending = memory.working_memory.subtasks_pending;
    // The empty string is a signal: the start step then sends no memory-injected event. Returning
    // the bare tags would break that.
    if (!priority && pending.empty() && skills.empty()) return {};
    std::string out;
    out.reserve(512);
    out += "<session-memory>\n";
    if (priority) {
        out += "## Priority Context\n";
        push_bullets(out, "Critical decisions", p.critical_decisions);
        push_bullets(out, "Blocking issues", p.blocking_issues);
        push_bullets(out, "Important discoveries", p.important_discoveries);
        push_bullets(out, "Next steps", p.next_steps);
    }
    if (!pending.empty()) {
        out += "## Pending Subtasks\n";
        for (const auto& s : pending) out += fmt::format("- [ ] {} ({})\n", s.title, s.status);
        out += '\n';
    }
    if (!skills.empty()) {
        out += "## Learned Skills (top matches)\n";
        for (const auto& s : skills) {
            out += fmt::format("### {} (confidence {})\n", s.name, s.confidence);
            // A skill without a problem or solution still shows its name and confidence.
            if (!s.problem_statement.empty()) out += fmt::format("- problem: {}\n", s.problem_statement);
            if (!s.solution.empty()) out += fmt::format("- solution: {}\n", s.solution);
        }
    }
    out += "</session-memory>\n";
    return out;
}

}  // namespace velmora::memory::injection
