#pragma once
// The agent tools installed for the tests (tests/tools/package.json, installed by scripts/install-test-tools).
// A test that runs them carries "Real" in its suite or test name: CTest runs those one at a time
// (cmake/modules.cmake), and both functions here fail a test named otherwise.
#include <filesystem>
#include <string_view>

namespace velmora::test_support {

// The folder holding the installed tools' executables (node_modules/.bin of tests/tools).
std::filesystem::path real_tools_bin();

// One installed tool's executable; fails the calling test (and returns an empty path) when it is missing,
// since scripts/test installs them.
std::filesystem::path real_tool(std::string_view name);

}  // namespace velmora::test_support
