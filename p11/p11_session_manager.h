// The sessions of this process, keyed by handle, and the in-memory objects
// that sessions create. Also the small login-state helpers that the entry
// functions and the slot manager use on a token's authentication manager.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/p11_types.h"
#include "common/util/thread_mutex.h"
#include "p11/session_object_manager.h"

class IAuthManager;
class P11Session;
class Slot;

class CP11SessionManager {
public:
    CP11SessionManager();
    virtual ~CP11SessionManager();
    CP11SessionManager(const CP11SessionManager&) = delete;
    CP11SessionManager& operator=(const CP11SessionManager&) = delete;

    CK_RV Init();

    // A new session of that slot, read/write when flags has CKF_RW_SESSION;
    // slot is the slot object it works on (may be empty in tests).
    CK_RV OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_SESSION_HANDLE* phSession,
                      std::shared_ptr<Slot> slot = nullptr);
    // The session of that handle, or empty. The pointer keeps the session
    // alive for the caller's call even when another thread closes it.
    std::shared_ptr<P11Session> FindSession(CK_SESSION_HANDLE hSession);
    // Closes one session; the last session of its slot logs the slot out.
    CK_RV CloseSession(CK_SESSION_HANDLE hSession);
    // Closes the slot's sessions and logs the slot out.
    CK_RV CloseAllSessions(CK_SLOT_ID slotId);
    // Closes the sessions opened on that slot object, with no logout: its
    // token is gone (removed, replaced or released by finalisation).
    void DropSessionsOf(const Slot* slot);
    // Closes every session, with no logout.
    void DropAllSessions();

    bool HasReadOnlySession(CK_SLOT_ID slotId);
    CK_ULONG CountSessions(CK_SLOT_ID slotId);
    CK_ULONG CountRwSessions(CK_SLOT_ID slotId);

    // The manager of every session object; safe for concurrent use.
    SessionObjectManager* GetSessionObjectManager() { return &sessionObjectManager_; }

    // Login state of a token in this process.
    bool IsUserLoggedIn(IAuthManager* auth);
    bool IsSoLoggedIn(IAuthManager* auth);
    // The PIN id of the user type, then the card's verification of pinKey.
    CK_RV Login(IAuthManager* auth, CK_USER_TYPE userType, const uint8_t* pinKey, uint32_t len);
    // Logs out the user, else the SO (one role per call); CKR_OK also when
    // nobody was logged in.
    CK_RV LogoutIfLoggedIn(IAuthManager* auth);

private:
    using SessionPtr = std::shared_ptr<P11Session>;

    // A handle from the module's random source: never 0, never a live one.
    // Under mutex_.
    CK_SESSION_HANDLE MakeSessionHandle();
    // Takes the session out of the map and removes its objects. Under
    // mutex_; the session itself dies with its last user.
    SessionPtr RemoveLocked(std::map<CK_SESSION_HANDLE, SessionPtr>::iterator it);
    // Logs the slot out when none of its sessions is left.
    CK_RV LogoutSlot(CK_SLOT_ID slotId);

    ThreadMutex mutex_;
    std::map<CK_SESSION_HANDLE, SessionPtr> sessions_;
    SessionObjectManager sessionObjectManager_;
};
