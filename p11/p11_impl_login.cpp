// The session, login and PIN functions: opening and closing sessions, the
// login state rules, PIN changes and token initialisation. PIN events are
// told to the other processes that use the same token.
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "common/auth_manager.h"
#include "common/obj_mgr_with_cont.h"
#include "common/slot.h"
#include "common/slot_notify_code.h"
#include "common/token/hash_pin.h"
#include "common/token/module_settings.h"
#include "p11/p11_impl.h"
#include "p11/p11_prologue.h"
#include "p11/p11_session.h"
#include "p11/p11_session_manager.h"
#include "p11/slot_lock_guard.h"
#include "p11/slot_manager.h"
#include "p11/terminal_session.h"

namespace {

// Length of the initial user PIN key that a token initialisation writes.
constexpr uint32_t kInitialUserPinKeyLen = 16;
// Width of the label field of a token.
constexpr size_t kLabelWidth = 32;

// The slot manager and the slot of a caller's slot id.
CK_RV RequireCallerSlot(CK_SLOT_ID slotID, std::shared_ptr<SlotManager>* manager,
                        std::shared_ptr<Slot>* slot) {
    // The environment is tested before the slot id is looked at, so a library that is not
    // initialised answers with its own code even for an unknown id. Both pointers must be
    // non-null: manager is read back two steps further down, and slot is written whether or not
    // the id is known.
    CK_RV rv = RequireInitializedEnv(nullptr);
    if (rv != CKR_OK) return rv;
    rv = RequireSlotManager(manager);
    if (rv != CKR_OK) return rv;
    *slot = (*manager)->GetSlot(slotID);
    return *slot ? CKR_OK : CKR_SLOT_ID_INVALID;
}

// The session, the slot manager and the slot of the session.
CK_RV RequireSessionAndSlot(CK_SESSION_HANDLE hSession, std::shared_ptr<P11Session>* session,
                            std::shared_ptr<SlotManager>* manager, std::shared_ptr<Slot>* slot) {
    // The output pointers are filled in this order, and a later failure leaves the earlier ones
    // set. C_CloseSessionImpl depends on that: it looks at session even when the answer is an
    // error.
    CK_RV rv = RequireSession(hSession, session);
    if (rv != CKR_OK) return rv;
    rv = RequireSlotManager(manager);
    if (rv != CKR_OK) return rv;
    return (*session)->AcquireSlot(slot);
}

// A message to the other processes that use the slot's token.
void NotifyOthers(SlotManager& manager, Slot& slot, int32_t code) {
    manager.Notify(slot.GetReaderName(), code, 0, false);
}

// A PIN as its value towards the token; empty for a length beyond 32 bits.
SecureBytes PinValue(CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    // The test comes ahead of the cast, which would cut a length of 4294967300 down to 4 and hash
    // only the first four bytes. Empty bytes do not tell the caller why, so callers test the
    // original length themselves.
    if (len > std::numeric_limits<uint32_t>::max()) return SecureBytes();
    return HashPin(pin, static_cast<uint32_t>(len));
}

// Fetches the id and the limits together because callers need both: the limits to judge the new
// PIN's length, the id for InitPin or ChangePin. Any failure becomes CKR_GENERAL_ERROR.
CK_RV PinLimits(IAuthManager* auth, CK_USER_TYPE role, uint32_t* id, PinInfo* info) {
    if (auth->GetPinId(role, id) != CKR_OK) return CKR_GENERAL_ERROR;
    if (auth->GetPinInfo(*id, info) != CKR_OK) return CKR_GENERAL_ERROR;
    return CKR_OK;
}

// Both bounds are allowed themselves: with limits 4 and 8, lengths 4 and 8 pass, 3 and 9 do not.
// The length is the caller's own, not the size of the value that PinValue makes of it.
bool PinLengthFits(CK_ULONG len, const PinInfo& info) {
    return len >= info.minLen && len <= info.maxLen;
}

// The label field as text: at most its 32 bytes, up to a terminator, with
// the blank padding taken off.
std::string LabelText(const CK_UTF8CHAR* label) {
    // The bound is tested before the byte is read, so a label that fills the field needs no
    // terminator. "AB" followed by 30 blanks first gives 32, then 2. Blanks inside the text stay,
    // and a field of blanks alone gives an empty string.
    size_t len = 0;
    while (len < kLabelWidth && label[len] != 0) ++len;
    while (len > 0 && label[len - 1] == ' ') --len;
    return std::string(reinterpret_cast<const char*>(label), len);
}

// Logs the SO out when the scope ends.
class SoLogoutGuard {
public:
    // The pointer must not be null, as the destructor uses it without a test. Declare the guard
    // after the SlotLockGuard: scopes unwind in reverse, so the logout then runs while the slot is
    // still locked.
    explicit SoLogoutGuard(IAuthManager* auth) : auth_(auth) {}
    ~SoLogoutGuard() {
        // The id is looked up only now; if that fails there is no logout. A destructor has no way
        // to return an error, so the result of Logout is dropped.
        uint32_t id = 0;
        if (auth_->GetPinId(CKU_SO, &id) == CKR_OK) auth_->Logout(id);
    }
    // Not copyable, since each copy would log the SO out at the end of its own scope, the first
    // perhaps in the middle of the work.
    SoLogoutGuard(const SoLogoutGuard&) = delete;
    SoLogoutGuard& operator=(const SoLogoutGuard&) = delete;

private:
    // Borrowed from the slot, which must outlive the guard.
    IAuthManager* auth_;
};

// Removes every token object, sets the label and writes the initial user
// PIN; the first failure's code.
CK_RV ClearToken(Slot& slot, IAuthManager* auth, ObjMgrWithCont* objects, const char* label) {
    // Works on a separate list, so that removing objects does not change what the loop walks over.
    // Nothing is rolled back: after a failure, objects already removed stay removed, and the label
    // and PIN steps are not reached.
    std::vector<ObjPtr> all;
    if (objects->ListObjects(all) != CKR_OK) all.clear();
    for (const ObjPtr& obj : all) {
        const CK_RV rv = objects->RemoveObject(obj);
        if (rv != CKR_OK) return rv;
    }
    CK_RV rv = slot.SetLabel(label);
    if (rv != CKR_OK) return rv;
    // The setting goes to InitPin as it is stored, without HashPin, whereas C_InitPINImpl passes a
    // value made by PinValue. If the setting cannot be copied, the user PIN is left as it was,
    // though the objects are gone and the label is set.
    SecureBytes initialKey(kInitialUserPinKeyLen);
    if (!CopyModuleSetting(SettingKey::InitialUserPinKey, initialKey.data(), initialKey.size()))
        return CKR_GENERAL_ERROR;
    uint32_t userId = 0;
    auth->GetPinId(CKU_USER, &userId);
    return auth->InitPin(userId, initialKey.data(), kInitialUserPinKeyLen);
}

}  // namespace

// Opens a session once the slot is locked, its objects are loaded and the SO rule is met. The
// session manager creates the session and fills phSession. The application pointer and the
// callback are not used.
CK_RV C_OpenSessionImpl(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR /*pApplication*/,
                        CK_NOTIFY /*Notify*/, CK_SESSION_HANDLE_PTR phSession) {
    if ((flags & CKF_SERIAL_SESSION) == 0 || phSession == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<SlotManager> manager;
    std::shared_ptr<Slot> slot;
    CK_RV rv = RequireCallerSlot(slotID, &manager, &slot);
    if (rv != CKR_OK) return rv;
    // Asked before locking, because an empty slot can be locked too and the lock alone would not
    // show that the card is missing.
    if (!slot->HasToken()) return CKR_TOKEN_NOT_PRESENT;
    if (slot->Lock() != CKR_OK) return slot->RemovalAnswer(CKR_GENERAL_ERROR);
    SlotLockGuard guard(slot);
    if (slot->LoadObjects() != CKR_OK) return slot->RemovalAnswer(CKR_GENERAL_ERROR);
    const std::shared_ptr<CP11SessionManager> sessions = GetSessionManager();
    if (!sessions) return CKR_HOST_MEMORY;

    IAuthManager* auth = slot->GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    uint32_t soId = 0;
    PinInfo so{};
    auth->GetPinId(CKU_SO, &soId);
    if (auth->GetPinInfo(soId, &so) != CKR_OK) return CKR_GENERAL_ERROR;
    // Bit 0 of the flags is read as the logged-in state of the SO PIN.
    const bool soLoggedIn = (so.flags & 1u) != 0;
    // Keeps read-only sessions and an SO login apart from this side; C_LoginImpl does it from the
    // other by refusing the SO while a read-only session is open. With the SO logged in and one
    // read/write session on the slot, a read-only request is refused; with none counted, it goes
    // on to OpenSession.
    if (soLoggedIn && (flags & CKF_RW_SESSION) == 0 && sessions->CountRwSessions(slotID) > 0)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    return sessions->OpenSession(slotID, flags, phSession, slot);
}

CK_RV C_CloseSessionImpl(CK_SESSION_HANDLE hSession) {
    std::shared_ptr<P11Session> session;
    std::shared_ptr<SlotManager> manager;
    std::shared_ptr<Slot> slot;
    const CK_RV rv = RequireSessionAndSlot(hSession, &session, &manager, &slot);
    const std::shared_ptr<CP11SessionManager> sessions = GetSessionManager();
    // A session pointer that is set despite this code marks a session that was found but whose
    // token is no longer there. If the pointer is null, the handle led to nothing, and the next
    // test just returns the error.
    if (rv == CKR_SESSION_HANDLE_INVALID && session && sessions) {
        // Its token has gone: the session goes too, with nobody to log out.
        sessions->DropSessionsOf(session->GetBoundSlot());
        return rv;
    }
    if (rv != CKR_OK) return rv;
    if (!sessions) return CKR_HOST_MEMORY;
    if (slot->Lock() != CKR_OK) return CKR_GENERAL_ERROR;
    SlotLockGuard guard(slot);
    // Drops this function's own reference, so that it does not keep the session object alive
    // beyond CloseSession. The slot has its own pointer and stays valid for the guard.
    session.reset();
    return sessions->CloseSession(hSession);
}

// There is no test for a token here: if an empty slot locks, its sessions are closed all the same.
CK_RV C_CloseAllSessionsImpl(CK_SLOT_ID slotID) {
    std::shared_ptr<SlotManager> manager;
    std::shared_ptr<Slot> slot;
    const CK_RV rv = RequireCallerSlot(slotID, &manager, &slot);
    if (rv != CKR_OK) return rv;
    if (slot->Lock() != CKR_OK) return slot->RemovalAnswer(CKR_GENERAL_ERROR);
    SlotLockGuard guard(slot);
    const std::shared_ptr<CP11SessionManager> sessions = GetSessionManager();
    if (!sessions) return CKR_HOST_MEMORY;
    return sessions->CloseAllSessions(slotID);
}

// Whatever the session's state alone can decide is answered first, before the slot is locked or a
// PIN try is spent. The PIN is then checked under the slot lock, and failures are told to the
// other processes.
CK_RV C_LoginImpl(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                  CK_ULONG ulPinLen) {
    if (MissingWithCount(pPin, ulPinLen)) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<P11Session> session;
    CK_RV rv = RequireSession(hSession, &session);
    if (rv != CKR_OK) return rv;
    const std::shared_ptr<CP11SessionManager> sessions = GetSessionManager();
    if (!sessions) return CKR_HOST_MEMORY;
    CK_SESSION_INFO info;
    rv = session->GetSessionInfo(&info);
    if (rv != CKR_OK) return rv;

    // A user login shows in read-only and read/write sessions alike, while the SO has only a
    // read/write state.
    const bool userIn = info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
    const bool soIn = info.state == CKS_RW_SO_FUNCTIONS;
    switch (userType) {
        case CKU_SO:
            // Looks at the sessions of the whole slot, not just at this one, and comes first: an
            // open read-only session decides the answer even if somebody is already logged in.
            if (sessions->HasReadOnlySession(session->GetSlotId()))
                return CKR_SESSION_READ_ONLY_EXISTS;
            if (soIn) return CKR_USER_ALREADY_LOGGED_IN;
            if (userIn) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
            break;
        case CKU_USER:
            if (soIn) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
            if (userIn) return CKR_USER_ALREADY_LOGGED_IN;
            break;
        case CKU_CONTEXT_SPECIFIC:
            // This login belongs to a running operation, so the signature or decryption must have
            // been started first, with a key that asks for it.
            if (!session->HasAuthKey() || !session->IsSignOrDecryptActive())
                return CKR_OPERATION_NOT_INITIALIZED;
            if (session->IsContextLoginDone()) return CKR_USER_ALREADY_LOGGED_IN;
            // The PIN is verified on the card for session keys as well:
            // otherwise any PIN would unlock an always-authenticate key.
            break;
        default:
            return CKR_ARGUMENTS_BAD;
    }

    std::shared_ptr<SlotManager> manager;
    rv = RequireSlotManager(&manager);
    if (rv != CKR_OK) return rv;
    std::shared_ptr<Slot> slot;
    rv = session->AcquireSlot(&slot);
    if (rv != CKR_OK) return rv;
    if (slot->Lock() != CKR_OK) return CKR_GENERAL_ERROR;
    SlotLockGuard guard(slot);
    IAuthManager* auth = slot->GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    const SecureBytes key = PinValue(pPin, ulPinLen);
    // The original length is tested because an overlong PIN has become an empty key by now. Login
    // is not called for it, so the token is not asked.
    rv = ulPinLen > std::numeric_limits<uint32_t>::max()
             ? CKR_PIN_LEN_RANGE
             : sessions->Login(auth, userType, key.data(), static_cast<uint32_t>(key.size()));
    if (rv != CKR_OK) {
        if (rv == CKR_PIN_LOCKED) {
            NotifyOthers(*manager, *slot, PinLocked);
        } else if (rv != CKR_TOKEN_NOT_RECOGNIZED && rv != CKR_PIN_LEN_RANGE &&
                   rv != CKR_ARGUMENTS_BAD) {
            NotifyOthers(*manager, *slot, LoginFailed);
        }
        // A PIN found locked during a context-specific login ends the ordinary login as well. The
        // result of that logout is not used; the caller still gets CKR_PIN_LOCKED.
        if (userType == CKU_CONTEXT_SPECIFIC && rv == CKR_PIN_LOCKED)
            sessions->LogoutIfLoggedIn(auth);
        // Only a wrong or a locked PIN keeps its own code. The messages above must therefore be
        // chosen before this line, while the exact code is still known.
        return (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) ? rv : CKR_GENERAL_ERROR;
    }
    // A context-specific login marks this session alone. After a user login the objects are loaded
    // again, and the login stands whatever that load returns. An SO login needs neither step.
    if (userType == CKU_CONTEXT_SPECIFIC) {
        session->SetContextLoginDone();
    } else if (userType == CKU_USER) {
        slot->LoadObjects();  // private objects become visible
    }
    return CKR_OK;
}

CK_RV C_LogoutImpl(CK_SESSION_HANDLE hSession) {
    std::shared_ptr<P11Session> session;
    std::shared_ptr<SlotManager> manager;
    std::shared_ptr<Slot> slot;
    CK_RV rv = RequireSessionAndSlot(hSession, &session, &manager, &slot);
    if (rv != CKR_OK) return rv;
    if (slot->Lock() != CKR_OK) return CKR_GENERAL_ERROR;
    SlotLockGuard guard(slot);
    CK_SESSION_INFO info;
    // Read after locking, because taking the lock can itself end a login whose time has run out,
    // as E_TouchSlotImpl relies on.
    rv = session->GetSessionInfo(&info);
    if (rv != CKR_OK) return rv;
    if (info.state == CKS_RO_PUBLIC_SESSION || info.state == CKS_RW_PUBLIC_SESSION)
        return CKR_USER_NOT_LOGGED_IN;
    IAuthManager* auth = slot->GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    const std::shared_ptr<CP11SessionManager> sessions = GetSessionManager();
    if (!sessions) return CKR_HOST_MEMORY;
    return sessions->LogoutIfLoggedIn(auth);
}

// Logs the SO in, clears the token and logs the SO out again, all under one slot lock. The label
// is read up to a zero byte or 32 bytes, so a shorter one must be terminated or padded.
CK_RV C_InitTokenImpl(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                      CK_UTF8CHAR_PTR pLabel) {
    if (pPin == nullptr || ulPinLen == 0 || pLabel == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<SlotManager> manager;
    std::shared_ptr<Slot> slot;
    CK_RV rv = RequireCallerSlot(slotID, &manager, &slot);
    if (rv != CKR_OK) return rv;
    if (slot->Lock() != CKR_OK) return slot->RemovalAnswer(CKR_GENERAL_ERROR);
    SlotLockGuard guard(slot);
    // An empty slot locks without a card; it has no objects to load.
    if (!slot->HasToken()) return CKR_TOKEN_NOT_PRESENT;
    if (slot->LoadObjects() != CKR_OK) return slot->RemovalAnswer(CKR_GENERAL_ERROR);
    const std::shared_ptr<CP11SessionManager> sessions = GetSessionManager();
    if (!sessions) return CKR_HOST_MEMORY;
    // Comes before the login, so a call refused for open sessions costs no PIN try.
    if (sessions->CountSessions(slotID) != 0) return CKR_SESSION_EXISTS;

    IAuthManager* auth = slot->GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    {
        // The inner block destroys the key as soon as the login is over, before the long work of
        // clearing begins.
        const SecureBytes key = PinValue(pPin, ulPinLen);
        rv = ulPinLen > std::numeric_limits<uint32_t>::max()
                 ? CKR_PIN_LEN_RANGE
                 : sessions->Login(auth, CKU_SO, key.data(), static_cast<uint32_t>(key.size()));
    }
    if (rv != CKR_OK)
        return (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED)
                   ? rv
                   : slot->RemovalAnswer(CKR_GENERAL_ERROR);
    // No session is open: an SO left logged in would silently own the next
    // read/write session of this process.
    SoLogoutGuard soLogout(auth);

    // Tested ahead of the begin message: once that is sent, one of the two closing messages must
    // follow, and no return lies between them.
    ObjMgrWithCont* objects = slot->GetObjectManager();
    if (objects == nullptr) return CKR_HOST_MEMORY;
    NotifyOthers(*manager, *slot, InitTokenBegin);
    // The temporary string lives until the call has returned, so the pointer from c_str stays
    // valid throughout ClearToken.
    rv = ClearToken(*slot, auth, objects, LabelText(pLabel).c_str());
    if (rv != CKR_OK) {
        NotifyOthers(*manager, *slot, InitTokenFailed);
        return slot->RemovalAnswer(CKR_GENERAL_ERROR);
    }
    NotifyOthers(*manager, *slot, InitTokenDone);
    return CKR_OK;
}

// Sets the user PIN without knowing the old one; the SO's login in this session takes its place.
CK_RV C_InitPINImpl(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    if (MissingWithCount(pPin, ulPinLen)) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<P11Session> session;
    std::shared_ptr<SlotManager> manager;
    std::shared_ptr<Slot> slot;
    CK_RV rv = RequireSessionAndSlot(hSession, &session, &manager, &slot);
    if (rv != CKR_OK) return rv;
    if (!slot->HasToken()) return CKR_TOKEN_NOT_PRESENT;
    if (slot->Lock() != CKR_OK) return CKR_GENERAL_ERROR;
    SlotLockGuard guard(slot);
    if (slot->LoadObjects() != CKR_OK) return CKR_GENERAL_ERROR;

    CK_SESSION_INFO info;
    rv = session->GetSessionInfo(&info);
    if (rv != CKR_OK) return rv;
    // Any other state gets this answer, including a session in which the ordinary user is logged
    // in.
    if (info.state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
    IAuthManager* auth = slot->GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    uint32_t userId = 0;
    PinInfo limits{};
    rv = PinLimits(auth, CKU_USER, &userId, &limits);
    if (rv != CKR_OK) return rv;
    // Judges the PIN as typed. After hashing, the size of the key no longer says how long the PIN
    // was.
    if (!PinLengthFits(ulPinLen, limits)) return CKR_PIN_LEN_RANGE;

    const SecureBytes key = PinValue(pPin, ulPinLen);
    rv = auth->InitPin(userId, key.data(), static_cast<uint32_t>(key.size()));
    // A device error is passed on as it is; other failures are folded into one general code.
    if (rv == CKR_DEVICE_ERROR) return rv;
    if (rv != CKR_OK) return CKR_GENERAL_ERROR;
    NotifyOthers(*manager, *slot, PinChanged);
    return CKR_OK;
}

CK_RV C_SetPINImpl(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                   CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    if (MissingWithCount(pOldPin, ulOldLen) || MissingWithCount(pNewPin, ulNewLen))
        return CKR_ARGUMENTS_BAD;
    std::shared_ptr<P11Session> session;
    std::shared_ptr<SlotManager> manager;
    std::shared_ptr<Slot> slot;
    CK_RV rv = RequireSessionAndSlot(hSession, &session, &manager, &slot);
    if (rv != CKR_OK) return rv;
    if (slot->Lock() != CKR_OK) return CKR_GENERAL_ERROR;
    SlotLockGuard guard(slot);
    if (slot->LoadObjects() != CKR_OK) return CKR_GENERAL_ERROR;

    CK_SESSION_INFO info;
    rv = session->GetSessionInfo(&info);
    if (rv != CKR_OK) return rv;
    IAuthManager* auth = slot->GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    CK_USER_TYPE role;
    // The session state picks whose PIN changes: the SO's under an SO login, otherwise the user's.
    // A public read/write session will do, since the old PIN is handed to ChangePin along with the
    // new one. Both read-only states end in the default case.
    switch (info.state) {
        case CKS_RW_SO_FUNCTIONS:
            role = CKU_SO;
            break;
        case CKS_RW_USER_FUNCTIONS:
        case CKS_RW_PUBLIC_SESSION:
            role = CKU_USER;
            break;
        default:
            return CKR_SESSION_READ_ONLY;
    }
    uint32_t id = 0;
    PinInfo limits{};
    rv = PinLimits(auth, role, &id, &limits);
    if (rv != CKR_OK) return rv;
    if (!PinLengthFits(ulNewLen, limits)) return CKR_PIN_LEN_RANGE;
    // No PIN of such a length can be passed on whole, so it is answered as a wrong one without
    // asking the token.
    if (ulOldLen > std::numeric_limits<uint32_t>::max()) return CKR_PIN_INCORRECT;

    const SecureBytes oldKey = PinValue(pOldPin, ulOldLen);
    const SecureBytes newKey = PinValue(pNewPin, ulNewLen);
    rv = auth->ChangePin(id, oldKey.data(), static_cast<uint32_t>(oldKey.size()), newKey.data(),
                         static_cast<uint32_t>(newKey.size()));
    // The code from ChangePin reaches the caller unchanged, unlike in C_InitPINImpl, and the other
    // processes hear only of a change that succeeded.
    if (rv != CKR_OK) return rv;
    NotifyOthers(*manager, *slot, PinChanged);
    return CKR_OK;
}
