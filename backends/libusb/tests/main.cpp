// The backend's tests: the testbed is made before anything else, because
// umockdev points the whole process (and the children it starts) at it.
#include <gtest/gtest.h>

#include <cstdio>

#include "EmulatedInstrument.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!usbtest::underWrapper()) {
        std::fprintf(stderr, "run this program under umockdev-wrapper\n");
        return 2;
    }
    usbtest::testbed();
    return RUN_ALL_TESTS();
}
