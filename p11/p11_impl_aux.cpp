// The vendor extension functions: token format and label, PIN counters,
// login time-out, the notification wait and explicit slot transactions.
#include <cstring>
#include <memory>

#include "common/auth_manager.h"
#include "common/slot.h"
#include "common/slot_notify_code.h"
#include "common/token/token_format.h"
#include "p11/aux_impl.h"
#include "p11/p11_prologue.h"
#include "p11/slot_lock_guard.h"
#include "p11/slot_manager.h"
#include "p11/vendor_transactions.h"

namespace {

// The longest label the token keeps; a caller's label is read no further.
constexpr size_t kLabelLen = 32;
// Where E_GetPinInfo puts the counts.
constexpr size_t kSoMaxTriesAt = 0;
constexpr size_t kSoTriesLeftAt = 1;
constexpr size_t kUserMaxTriesAt = 2;
constexpr size_t kUserTriesLeftAt = 3;

// The environment, the slot manager and the slot of that id.
CK_RV RequireAuxSlot(CK_SLOT_ID slotID, std::shared_ptr<SlotManager>* manager,
                     std::shared_ptr<Slot>* slot) {
    CK_RV rv = RequireInitializedEnv(nullptr);
    if (rv != CKR_OK) return rv;
    std::shared_ptr<SlotManager> found;
    rv = RequireSlotManager(&found);
    if (rv != CKR_OK) return rv;
    *slot = found->GetSlot(slotID);
    if (!*slot) return CKR_SLOT_ID_INVALID;
    if (manager != nullptr) *manager = std::move(found);
    return CKR_OK;
}

// Reads one PIN's counts into info[maxAt] and info[leftAt] once both are
// known.
CK_RV ReadPinCounts(IAuthManager* auth, CK_USER_TYPE role, uint8_t* info, size_t maxAt,
                    size_t leftAt) {
    uint32_t pinId = 0;
    CK_RV rv = auth->GetPinId(role, &pinId);
    if (rv != CKR_OK) return rv;
    int32_t maxTries = 0;
    rv = auth->GetMaxTries(pinId, &maxTries);
    if (rv != CKR_OK) return rv;
    int32_t triesLeft = 0;
    rv = auth->GetTriesLeft(pinId, &triesLeft);
    if (rv != CKR_OK) return rv;
    info[maxAt] = static_cast<uint8_t>(maxTries);
    info[leftAt] = static_cast<uint8_t>(triesLeft);
    return CKR_OK;
}

void LogoutBothRoles(IAuthManager* auth) {
    if (auth == nullptr) return;
    const CK_USER_TYPE kRoles[] = {CKU_USER, CKU_SO};
    for (CK_USER_TYPE role : kRoles) {
        uint32_t pinId = 0;
        if (auth->GetPinId(role, &pinId) == CKR_OK) auth->Logout(pinId);
    }
}

}  // namespace

CK_RV E_FormatTokenImpl(CK_SLOT_ID slotID, const FormatParams* params) {
    if (params == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<SlotManager> manager;
    std::shared_ptr<Slot> slot;
    CK_RV rv = RequireAuxSlot(slotID, &manager, &slot);
    if (rv != CKR_OK) return rv;
    rv = slot->Lock();
    if (rv != CKR_OK) return rv;
    SlotLockGuard guard(slot);
    const std::string reader = slot->GetReaderName();
    manager->Notify(reader, FormatBegin, 0, false);
    rv = slot->FormatToken(params);
    // The format rewrote both PINs and cleared the card's login: this
    // process is logged out too, as the other processes are when they learn
    // of the format.
    if (rv == CKR_OK) LogoutBothRoles(slot->GetAuthManager());
    manager->Notify(reader, rv == CKR_OK ? FormatDone : FormatFailed, 0, false);
    return rv == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV E_SetTokenLabelImpl(CK_SLOT_ID slotID, const char* label) {
    if (label == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Slot> slot;
    CK_RV rv = RequireAuxSlot(slotID, nullptr, &slot);
    if (rv != CKR_OK) return rv;
    rv = slot->Lock();
    if (rv != CKR_OK) return rv;
    SlotLockGuard guard(slot);
    // The manager passes the label blank-padded to its full length without
    // a terminator: nothing beyond it is read.
    char bounded[kLabelLen + 1] = {};
    memcpy(bounded, label, strnlen(label, kLabelLen));
    return slot->SetLabel(bounded) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV E_GetPinInfoImpl(CK_SLOT_ID slotID, uint8_t* info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Slot> slot;
    CK_RV rv = RequireAuxSlot(slotID, nullptr, &slot);
    if (rv != CKR_OK) return rv;
    rv = slot->Lock();
    if (rv != CKR_OK) return rv;
    SlotLockGuard guard(slot);
    IAuthManager* auth = slot->GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    rv = ReadPinCounts(auth, CKU_USER, info, kUserMaxTriesAt, kUserTriesLeftAt);
    if (rv != CKR_OK) return rv;
    rv = ReadPinCounts(auth, CKU_SO, info, kSoMaxTriesAt, kSoTriesLeftAt);
    if (rv != CKR_OK) return rv;
    CK_TOKEN_INFO tokenInfo;
    memset(&tokenInfo, 0, sizeof(tokenInfo));
    rv = slot->GetTokenInfo(&tokenInfo);
    if (rv != CKR_OK) return rv;
    // Native byte order, not aligned.
    memcpy(info + kPinInfoCountsLen, &tokenInfo.flags, sizeof(tokenInfo.flags));
    return CKR_OK;
}

CK_RV E_WaitForSlotEventExImpl(CK_FLAGS flags, int32_t* slotId, int32_t* code, int32_t* value) {
    if (slotId == nullptr || code == nullptr || value == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = RequireInitializedEnv(nullptr);
    if (rv != CKR_OK) return rv;
    std::shared_ptr<SlotManager> manager;
    rv = RequireSlotManager(&manager);
    if (rv != CKR_OK) return rv;
    return manager->WaitNotifyEvent(flags != CKF_DONT_BLOCK, slotId, code, value);
}

CK_RV E_SetLoginTimeoutImpl(CK_SLOT_ID slotID, CK_ULONG milliseconds) {
    std::shared_ptr<Slot> slot;
    CK_RV rv = RequireAuxSlot(slotID, nullptr, &slot);
    if (rv != CKR_OK) return rv;
    rv = slot->Lock();
    if (rv != CKR_OK) return rv;
    SlotLockGuard guard(slot);
    return slot->SetLoginTimeout(static_cast<uint32_t>(milliseconds));
}

CK_RV E_GetLoginTimeoutImpl(CK_SLOT_ID slotID, CK_ULONG* milliseconds) {
    if (milliseconds == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Slot> slot;
    CK_RV rv = RequireAuxSlot(slotID, nullptr, &slot);
    if (rv != CKR_OK) return rv;
    rv = slot->Lock();
    if (rv != CKR_OK) return rv;
    SlotLockGuard guard(slot);
    uint32_t ms = 0;
    rv = slot->GetLoginTimeout(&ms);
    if (rv == CKR_OK) *milliseconds = ms;
    return rv;
}

CK_RV E_QueryLoginTimeoutImpl(CK_SLOT_ID slotID, CK_BBOOL query, void* buffer,
                              CK_ULONG* length) {
    if (query == CK_FALSE || length == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Slot> slot;
    const CK_RV rv = RequireAuxSlot(slotID, nullptr, &slot);
    if (rv != CKR_OK) return rv;
    const CK_ULONG needed = sizeof(CK_ULONG);
    if (buffer == nullptr) {
        *length = needed;
        return CKR_OK;
    }
    if (*length < needed) {
        *length = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!slot->HasToken()) return CKR_TOKEN_NOT_PRESENT;
    // Cached state only: no card transaction, so that a login is never
    // ended here and another thread's transaction is never touched.
    const CK_ULONG answer = slot->QueryLoginTimedOut();
    memcpy(buffer, &answer, sizeof(answer));
    return CKR_OK;
}

CK_RV E_NotifyUpdateImpl(CK_SLOT_ID slotID, void* data, void* buffer) {
    if (data == nullptr || buffer == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<SlotManager> manager;
    std::shared_ptr<Slot> slot;
    CK_RV rv = RequireAuxSlot(slotID, &manager, &slot);
    if (rv != CKR_OK) return rv;
    rv = slot->Lock();
    if (rv != CKR_OK) return rv;
    SlotLockGuard guard(slot);
    const std::string reader = slot->GetReaderName();
    manager->Notify(reader, UpdateBegin, 0, false);
    manager->Notify(reader, UpdateDone, 0, false);
    return CKR_OK;
}

CK_RV E_TouchSlotImpl(CK_SLOT_ID slotID, void* data) {
    if (data == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Slot> slot;
    CK_RV rv = RequireAuxSlot(slotID, nullptr, &slot);
    if (rv != CKR_OK) return rv;
    // The transaction alone ends an elapsed login and restarts the timer.
    rv = slot->Lock();
    if (rv != CKR_OK) return rv;
    slot->Unlock();
    return CKR_OK;
}

CK_RV E_BeginTransactionImpl(CK_SLOT_ID slotID) {
    std::shared_ptr<Slot> slot;
    CK_RV rv = RequireAuxSlot(slotID, nullptr, &slot);
    if (rv != CKR_OK) return rv;
    rv = slot->Lock();
    if (rv != CKR_OK) return rv;
    try {
        GetVendorTransactions().Begun(slotID, slot);
    } catch (...) {
        slot->Unlock();  // not recorded, so nobody could end it
        throw;
    }
    return CKR_OK;
}

CK_RV E_EndTransactionImpl(CK_SLOT_ID slotID) {
    std::shared_ptr<Slot> slot;
    const CK_RV rv = RequireAuxSlot(slotID, nullptr, &slot);
    if (rv != CKR_OK) return rv;
    // Only a transaction this thread began ends, on the slot object it
    // locked (the manager may have replaced the slot meanwhile).
    const std::shared_ptr<Slot> begun = GetVendorTransactions().TakeLatest(slotID);
    if (!begun) return CKR_GENERAL_ERROR;
    begun->Unlock();
    return CKR_OK;
}
