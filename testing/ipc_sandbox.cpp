/*
 * Tells tests, from an environment flag and the effective user id, whether they may run.
 */
#include "testing/ipc_sandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testing_support {

bool InIpcSandbox() {
    const char* v = std::getenv("CSP11_IPC_SANDBOX");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

bool IsRoot() { return geteuid() == 0; }

}  // namespace testing_support
