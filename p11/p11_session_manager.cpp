/*
 * Opening a session builds it without the lock, then draws a random handle and files the session
 * in the map under mutex_. Closing works in two steps: RemoveLocked takes sessions and their
 * created objects out under mutex_, and only after it is given back are the manager's pointers
 * released and the slot, where needed, logged out. The login helpers keep no state here and ask
 * the authentication manager on each call.
 */
#include "p11/p11_session_manager.h"

#include <new>

#include "common/auth_manager.h"
#include "common/slot.h"
#include "common/util/random.h"
#include "p11/p11_session.h"
#include "p11/slot_manager.h"
#include "p11/terminal_session.h"

namespace {

// Handles stay positive for callers that keep them in a signed integer.
constexpr CK_SESSION_HANDLE kHandleMask = ~CK_SESSION_HANDLE(0) >> 1;
// Draws before giving up on a handle that is neither 0 nor live; the
// random source fails long before this is reached.
constexpr int kHandleDraws = 64;

// Bit 0 of the PIN's flags is the logged-in mark: flags of 5 give true, flags of 4 give false. A
// null manager or a failed GetPinInfo reads the same as a role that is not logged in.
bool RoleLoggedIn(IAuthManager* auth, CK_USER_TYPE role) {
    if (auth == nullptr) return false;
    uint32_t id = 0;
    auth->GetPinId(role, &id);
    PinInfo info{};
    if (auth->GetPinInfo(id, &info) != CKR_OK) return false;
    return (info.flags & 1u) != 0;
}

}  // namespace

CP11SessionManager::CP11SessionManager() = default;

// Members die in reverse order of declaration, so sessionObjectManager_ would go before sessions_.
// Emptying the map here lets RemoveLocked still use it.
CP11SessionManager::~CP11SessionManager() { DropAllSessions(); }

CK_RV CP11SessionManager::Init() { return CKR_OK; }

CK_SESSION_HANDLE CP11SessionManager::MakeSessionHandle() {
    for (int i = 0; i < kHandleDraws; ++i) {
        CK_SESSION_HANDLE handle = 0;
        // A failed or short draw ends the search at once; only a zero or a live handle is worth
        // another draw.
        if (GenRandomBytes(&handle, sizeof(handle)) != static_cast<int32_t>(sizeof(handle)))
            return CK_INVALID_HANDLE;
        // The mask comes before the zero test because it can produce a zero: with 64-bit handles,
        // 0x8000000000000000 becomes 0 and is drawn again, while 0x8000000000000005 becomes 5.
        handle &= kHandleMask;
        if (handle != CK_INVALID_HANDLE && sessions_.find(handle) == sessions_.end())
            return handle;
    }
    return CK_INVALID_HANDLE;
}

CK_RV CP11SessionManager::OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags,
                                      CK_SESSION_HANDLE* phSession, std::shared_ptr<Slot> slot) {
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    SessionPtr session(new (std::nothrow) P11Session(slotId));
    if (!session) return CKR_HOST_MEMORY;
    session->SetReadWrite((flags & CKF_RW_SESSION) != 0);
    // The slot is bound before the session enters the map, so no other thread can find it half set
    // up.
    session->BindSlot(std::move(slot));

    // One lock spans the draw and the insertion; otherwise two threads could settle on the same
    // free handle and the second would overwrite the first one's session.
    ThreadMutexHolder hold(mutex_);
    const CK_SESSION_HANDLE handle = MakeSessionHandle();
    if (handle == CK_INVALID_HANDLE) return CKR_GENERAL_ERROR;
    sessions_[handle] = std::move(session);
    *phSession = handle;
    return CKR_OK;
}

std::shared_ptr<P11Session> CP11SessionManager::FindSession(CK_SESSION_HANDLE hSession) {
    ThreadMutexHolder hold(mutex_);
    const auto it = sessions_.find(hSession);
    return it != sessions_.end() ? it->second : nullptr;
}

CP11SessionManager::SessionPtr CP11SessionManager::RemoveLocked(
    std::map<CK_SESSION_HANDLE, SessionPtr>::iterator it) {
    // The pointer is moved out before the erase, which destroys the map entry. Returning it leaves
    // the caller to decide when the session is released.
    SessionPtr session = std::move(it->second);
    sessions_.erase(it);
    for (CK_OBJECT_HANDLE handle : session->GetCreatedObjects()) {
        const ObjPtr obj = sessionObjectManager_.GetObject(static_cast<uint32_t>(handle));
        // An object that no longer resolves was already removed, so it is skipped.
        if (obj) sessionObjectManager_.RemoveObject(obj);
    }
    return session;
}

// Both closing methods call this after giving mutex_ back, so the calls into the slot and its
// authentication manager do not hold up other session lookups.
CK_RV CP11SessionManager::LogoutSlot(CK_SLOT_ID slotId) {
    const std::shared_ptr<SlotManager> slots = GetSlotManager();
    if (!slots) return CKR_HOST_MEMORY;
    const std::shared_ptr<Slot> slot = slots->GetSlot(slotId);
    if (!slot) return CKR_GENERAL_ERROR;
    // A slot whose token is gone has nobody left to log out.
    if (!slot->HasToken()) return CKR_OK;
    IAuthManager* auth = slot->GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    return LogoutIfLoggedIn(auth);
}

CK_RV CP11SessionManager::CloseSession(CK_SESSION_HANDLE hSession) {
    SessionPtr closed;  // destroyed after the mutex is given back
    CK_SLOT_ID slotId = 0;
    bool lastOfSlot = true;
    {
        ThreadMutexHolder hold(mutex_);
        const auto it = sessions_.find(hSession);
        if (it == sessions_.end()) return CKR_SESSION_HANDLE_INVALID;
        slotId = it->second->GetSlotId();
        closed = RemoveLocked(it);
        // The scan runs after the removal, so the closed session does not count itself. With
        // sessions 7 and 9 on slot 1, closing 7 finds 9 and skips the logout; closing 9 then finds
        // none and logs out.
        for (const auto& entry : sessions_) {
            if (entry.second->GetSlotId() == slotId) {
                lastOfSlot = false;
                break;
            }
        }
    }
    closed.reset();
    // The session is already gone here, so an error from the logout does not mean that it is still
    // open.
    return lastOfSlot ? LogoutSlot(slotId) : CKR_OK;
}

CK_RV CP11SessionManager::CloseAllSessions(CK_SLOT_ID slotId) {
    std::vector<SessionPtr> closed;  // destroyed after the mutex is given back
    {
        ThreadMutexHolder hold(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second->GetSlotId() != slotId) {
                ++it;
                continue;
            }
            // Erasing a map entry invalidates only its own iterator, so the successor is taken
            // first and stays usable.
            auto next = std::next(it);
            closed.push_back(RemoveLocked(it));
            it = next;
        }
    }
    closed.clear();
    // The logout is tried even when no session matched the slot.
    return LogoutSlot(slotId);
}

// Sessions are matched by the address of their slot object, not by slot id, so those bound to
// another object with the same id stay open.
void CP11SessionManager::DropSessionsOf(const Slot* slot) {
    if (slot == nullptr) return;
    // Declared outside the locked block, so the sessions it collects are released after mutex_.
    std::vector<SessionPtr> closed;
    {
        ThreadMutexHolder hold(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto next = std::next(it);
            if (it->second->GetBoundSlot() == slot) closed.push_back(RemoveLocked(it));
            it = next;
        }
    }
}

void CP11SessionManager::DropAllSessions() {
    std::vector<SessionPtr> closed;
    {
        ThreadMutexHolder hold(mutex_);
        while (!sessions_.empty()) closed.push_back(RemoveLocked(sessions_.begin()));
    }
}

bool CP11SessionManager::HasReadOnlySession(CK_SLOT_ID slotId) {
    ThreadMutexHolder hold(mutex_);
    for (const auto& entry : sessions_)
        if (entry.second->GetSlotId() == slotId && !entry.second->IsReadWrite()) return true;
    return false;
}

CK_ULONG CP11SessionManager::CountSessions(CK_SLOT_ID slotId) {
    ThreadMutexHolder hold(mutex_);
    CK_ULONG n = 0;
    for (const auto& entry : sessions_)
        if (entry.second->GetSlotId() == slotId) ++n;
    return n;
}

CK_ULONG CP11SessionManager::CountRwSessions(CK_SLOT_ID slotId) {
    ThreadMutexHolder hold(mutex_);
    CK_ULONG n = 0;
    for (const auto& entry : sessions_)
        if (entry.second->GetSlotId() == slotId && entry.second->IsReadWrite()) ++n;
    return n;
}

bool CP11SessionManager::IsUserLoggedIn(IAuthManager* auth) { return RoleLoggedIn(auth, CKU_USER); }

bool CP11SessionManager::IsSoLoggedIn(IAuthManager* auth) { return RoleLoggedIn(auth, CKU_SO); }

CK_RV CP11SessionManager::Login(IAuthManager* auth, CK_USER_TYPE userType, const uint8_t* pinKey,
                                uint32_t len) {
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    uint32_t id = 0;
    const CK_RV rv = auth->GetPinId(userType, &id);
    if (rv != CKR_OK) return rv;
    return auth->Login(id, pinKey, len);
}

// The user role is asked first, and the SO only when the user is not logged in. The PIN id is then
// looked up for the role found.
CK_RV CP11SessionManager::LogoutIfLoggedIn(IAuthManager* auth) {
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    CK_USER_TYPE role;
    if (IsUserLoggedIn(auth)) {
        role = CKU_USER;
    } else if (IsSoLoggedIn(auth)) {
        role = CKU_SO;
    } else {
        return CKR_OK;
    }
    uint32_t id = 0;
    const CK_RV rv = auth->GetPinId(role, &id);
    if (rv != CKR_OK) return rv;
    auth->Logout(id);
    return CKR_OK;
}
