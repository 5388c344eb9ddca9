// Tests that make System V IPC objects run only inside the private IPC
// namespace that testing/sandbox.sh gives them, so they collide with nothing
// and leave nothing behind on the machine.
#pragma once

#include <gtest/gtest.h>

namespace testing_support {

// True when this process runs in a private IPC namespace made for the test.
bool InIpcSandbox();
// True when the process runs as root (needed for unshare and for tests that
// act as another user).
bool IsRoot();

}  // namespace testing_support

#define REQUIRE_IPC_SANDBOX()                                                   \
    do {                                                                        \
        if (!::testing_support::InIpcSandbox())                                 \
            GTEST_SKIP() << "needs a private IPC namespace (run as root through " \
                            "ctest, which uses testing/sandbox.sh)";            \
    } while (0)

#define REQUIRE_ROOT()                                                          \
    do {                                                                        \
        if (!::testing_support::IsRoot())                                       \
            GTEST_SKIP() << "needs root";                                       \
    } while (0)
