// main of every test executable: the private mount namespace first, while
// the process has one thread, then GoogleTest.
#include <gtest/gtest.h>

#include "sandbox.h"

int main(int argc, char **argv) {
    bool sandboxed = gptl::test::enter_private_namespace();
    ::testing::InitGoogleTest(&argc, argv);
    if (!sandboxed)
        fprintf(stderr, "gptl: no private mount namespace; sandboxed cases will be skipped\n");
    int rc = RUN_ALL_TESTS();
    gptl::test::leave_private_namespace();
    return rc;
}
