#include <gtest/gtest.h>

#include <cstdio>

#include "SystemLibraries.h"

int main(int argc, char** argv) {
    // Before anything else touches the simulator: what a process sees when
    // nothing has been configured.
    simtest::recordFirstUse();
    ::testing::InitGoogleTest(&argc, argv);
    std::string missing;
    if (!simtest::systemComplete(missing)) {
        std::fprintf(stderr, "the simulated system libraries are not loadable by name: missing %s\n", missing.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
