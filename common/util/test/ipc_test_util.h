// Helpers shared by the tests of the inter-process primitives.
#pragma once

#include <string>

#include "common/result_codes.h"
#include "common/util/process_mutex.h"
#include "testing/fork_child.h"

namespace ipc_test {

// True when a separate process can take the process mutex of that name at
// once (it gives it back by exiting).
inline bool FreeForOtherProcess(const std::string& name) {
    return testing_support::RunInChild([&] {
               CProcessMutex m;
               if (m.Open(name) != IPC_OK) return 2;
               return m.TryLock() == IPC_OK ? 0 : 1;
           }) == 0;
}

}  // namespace ipc_test
