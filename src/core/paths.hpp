#pragma once
// Paths in folders that others write: whether one lies within another, and where a path below a root really
// leads before we write there.
#include <filesystem>

#include "core/error.hpp"

namespace velmora::core {

// Whole components of `p` begin with those of `base` (both as they are: resolve them first where links matter).
bool path_within(const std::filesystem::path& p, const std::filesystem::path& base);

// Where `relative` (no "..", not absolute) below `root` really is, for a file we are about to write in a folder
// someone else writes (a workspace): each existing component is followed, and one that is a link leading
// outside `root` fails the call ("… resolves outside …"). The answer is the real folder with the rest of the
// components that do not exist yet; where the last one exists and is a link inside `root`, its target.
Result<std::filesystem::path> resolve_inside(const std::filesystem::path& root, const std::filesystem::path& relative);

}  // namespace velmora::core
