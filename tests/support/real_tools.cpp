#include "support/real_tools.hpp"

#include <gtest/gtest.h>

namespace velmora::testing {

std::filesystem::path real_tools_bin() {
    // This file sits in tests/support/; the tools live in tests/tools/.
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "tools" / "node_modules" / ".bin";
}

std::filesystem::path real_tool(std::string_view name) {
    auto p = real_tools_bin() / name;
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) {
        ADD_FAILURE() << p << " is missing: run scripts/install-test-tools";
        return {};
    }
    return p;
}

}  // namespace velmora::testing
