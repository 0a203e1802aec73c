#pragma once
// The runtime the async runtime and time tests share, and the error their failing tasks throw.
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/async.hpp"

namespace velmora::core::async_test {

struct DiskFull : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class AsyncRuntime : public ::testing::Test {
protected:
    Runtime rt{4};
};

}  // namespace velmora::core::async_test
