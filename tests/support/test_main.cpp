// The main of every test program: what the app's main starts before its threads, then GoogleTest.
#include <gtest/gtest.h>

#include "core/ids.hpp"

int main(int argc, char** argv) {
    velmora::core::init_crypto();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
