// GoogleTest main for tests that use the programs' fixed paths: the whole test
// process (and every child it starts) gets a private tmpfs on /tmp/SD0.
#include <gtest/gtest.h>

#include "test_support.h"

namespace kt {
static bool g_sd0_ready = false;
bool sd0_ready() { return g_sd0_ready; }
}  // namespace kt

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kt::g_sd0_ready = kt::enter_private_sd0();
    return RUN_ALL_TESTS();
}
