#pragma once
// The checks on what a page may store in, or ask of, the memory files.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::commands {

inline constexpr size_t kManualNoteMaxBytes = 8192;
inline constexpr size_t kManualNoteMaxTags = 16;
inline constexpr size_t kManualNoteMaxTagChars = 64;

// The first broken limit's message, or nothing.
std::expected<void, std::string> validate_manual_note(std::string_view content, const std::vector<std::string>& tags);
// The canonical form of an absolute project folder (the path as given when it cannot be resolved).
std::expected<std::string, std::string> validate_project_path(std::string_view project_path);

}  // namespace velmora::commands
