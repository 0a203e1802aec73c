#pragma once
// Extends the process PATH with the per-user folders into which command-line tools install themselves.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell::path_env {

// The well-known folders, in the order they are appended. Empty when there is no home folder.
std::vector<std::string> well_known_dirs(const std::optional<std::string>& home,
                                         const std::optional<std::string>& npm_prefix);

// Existing PATH (or none) plus the well-known folders, without empty and repeated entries;
// the first occurrence of a path wins.
std::string augmented_path(const std::optional<std::string>& path, const std::vector<std::string>& extra);

// Applies augmented_path to this process's PATH. Call before any child process starts.
void augment_process_path();

}  // namespace velmora::shell::path_env
