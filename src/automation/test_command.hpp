#pragma once
// Which command runs a workspace's tests: the user's override, else one chosen from the build files
// at the top of the workspace.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::automation::post_session {

// The override split on white space (no quoting), else by the first rule that holds: package.json
// with a non-blank "test" script (pnpm, yarn or npm by lock file), pyproject.toml naming pytest
// (through poetry when poetry.lock is there), Cargo.toml, go.mod. Nothing when none holds; never fails.
std::optional<std::vector<std::string>> detect_test_command(const std::filesystem::path& workspace,
                                                            const std::optional<std::string>& override_cmd);

}  // namespace velmora::automation::post_session
