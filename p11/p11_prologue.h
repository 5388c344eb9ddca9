// The checks with which the implementations of the exported functions
// begin, each answering the code of the first check that fails.
#pragma once

#include <memory>

#include "common/p11_types.h"

class CP11Env;
class P11Session;
class SlotManager;

// The environment, which must be initialised: CKR_HOST_MEMORY without one,
// CKR_CRYPTOKI_NOT_INITIALIZED before C_Initialize. env may be NULL.
CK_RV RequireInitializedEnv(std::shared_ptr<CP11Env>* env);
// The environment checks, then the session of that handle:
// CKR_SESSION_HANDLE_INVALID when there is none.
// The pointer keeps the session alive for the call.
CK_RV RequireSession(CK_SESSION_HANDLE hSession, std::shared_ptr<P11Session>* session);
// The slot manager: CKR_HOST_MEMORY without one.
CK_RV RequireSlotManager(std::shared_ptr<SlotManager>* manager);

// A pointer argument that must be there when its count is not zero.
inline bool MissingWithCount(const void* pointer, CK_ULONG count) {
    return pointer == nullptr && count != 0;
}
