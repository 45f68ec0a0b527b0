#include <gtest/gtest.h>

#include "SystemLibraries.h"

int main(int argc, char** argv) {
    // Before anything else touches the simulator: what a process sees when
    // nothing has been configured.
    simtest::recordFirstUse();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
