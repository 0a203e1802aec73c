// The main of every test program: what the app's main starts before its threads, then GoogleTest.
#include <cstdio>

#include <gtest/gtest.h>

#include "core/ids.hpp"

int main(int argc, char** argv) {
    // Line by line, so that a test killed at its time limit still shows the failures it printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    velmora::core::init_crypto();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
