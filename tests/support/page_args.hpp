#pragma once
// A page's argument text as the bridge hands it to the commands: the value the bounded reader read (blank: none).
#include <string_view>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace velmora::test_support {

inline core::json::Value page_args(std::string_view text) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
    auto v = core::json::parse(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().full());
    return v ? std::move(*v) : core::json::Value();
}

}  // namespace velmora::test_support
