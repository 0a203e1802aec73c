#pragma once
// The memory block in front of a new session's prompt.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/records.hpp"

namespace velmora::memory::injection {

// "<session-memory>" ... "</session-memory>\n", or empty when nothing is open and no skill was chosen.
std::string format_session_start_injection(const SessionMemory& memory, std::span<const LearnedSkill> skills);
// "### {label}" and "- {item}" lines; nothing for no items.
void push_bullets(std::string& out, std::string_view label, const std::vector<std::string>& items);

}  // namespace velmora::memory::injection
