/*
 * Looks up the environment, a session or the slot manager and hands over a shared pointer only
 * when the lookup succeeds. RequireSession runs the environment check first, so a missing
 * initialisation is reported ahead of a bad handle. RequireSlotManager looks at the manager alone
 * and leaves the environment to its caller.
 */
#include "p11/p11_prologue.h"

#include "p11/p11_env.h"
#include "p11/p11_session_manager.h"
#include "p11/slot_manager.h"
#include "p11/terminal_session.h"

CK_RV RequireInitializedEnv(std::shared_ptr<CP11Env>* env) {
    std::shared_ptr<CP11Env> current = GetP11Env();
    if (!current) return CKR_HOST_MEMORY;
    if (!current->IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (env != nullptr) *env = std::move(current);
    return CKR_OK;
}

CK_RV RequireSession(CK_SESSION_HANDLE hSession, std::shared_ptr<P11Session>* session) {
    const CK_RV rv = RequireInitializedEnv(nullptr);
    if (rv != CKR_OK) return rv;
    const std::shared_ptr<CP11SessionManager> manager = GetSessionManager();
    if (!manager) return CKR_HOST_MEMORY;
    std::shared_ptr<P11Session> found = manager->FindSession(hSession);
    if (!found) return CKR_SESSION_HANDLE_INVALID;
    // Without an out pointer the call is a pure check.
    if (session != nullptr) *session = std::move(found);
    return CKR_OK;
}

CK_RV RequireSlotManager(std::shared_ptr<SlotManager>* manager) {
    std::shared_ptr<SlotManager> current = GetSlotManager();
    if (!current) return CKR_HOST_MEMORY;
    if (manager != nullptr) *manager = std::move(current);
    return CKR_OK;
}
