/*
 * Builds paths into the test tools' folder and reports misuse as failures of the running test.
 */
#include "support/real_tools.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velmora::test_support {

std::filesystem::path real_tools_bin() {
    // Null when no test is running, in which case the name goes unchecked.
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        EXPECT_NE(name.find("Real"), std::string::npos)
            << name << " runs the installed tools: its name needs \"Real\" so that CTest runs it with the others";
    }
    return std::filesystem::path(VELMORA_TEST_TOOLS_DIR) / "node_modules" / ".bin";
}

std::filesystem::path real_tool(std::string_view name) {
    auto p = real_tools_bin() / name;
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) {
        // Does not stop the test, so callers must handle the empty path.
        ADD_FAILURE() << p << " is missing: run scripts/install-test-tools";
        return {};
    }
    return p;
}

}  // namespace velmora::test_support
