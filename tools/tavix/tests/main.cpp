#include "ChildProcess.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Every run of the tool starts from the simulator's first state and the
    // simulator's own profile, whatever the environment holds; the tests of
    // the kept state name a state file of their own.
    tavixtest::setEnvironment("TAVIX_SIM_STATE", "off");
    tavixtest::setEnvironment("TAVIX_PROFILE", "");
    return RUN_ALL_TESTS();
}
