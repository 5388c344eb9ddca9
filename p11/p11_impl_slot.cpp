// The slot, token, mechanism, random and slot-event functions. The slot
// functions answer from the slot manager; C_GenerateRandom works through
// its session's slot.
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "alg/alg_factory.h"
#include "common/result_codes.h"
#include "common/slot.h"
#include "p11/fill_blank_padded.h"
#include "p11/p11_impl.h"
#include "p11/p11_prologue.h"
#include "p11/p11_session.h"
#include "p11/slot_lock_guard.h"
#include "p11/slot_manager.h"
#include "reader/dev_loss.h"

namespace {

// The argument must be an unsigned long, which C_GetSlotInfoImpl ensures with a cast. Slot id 3
// gives "VL SLOT 3".
const char kSlotDescriptionFormat[] = "VL SLOT %lu";
const char kSlotManufacturer[] = "Vellamore";
// This pair is reported as both the hardware and the firmware version of a slot.
constexpr CK_BYTE kSlotVersionMajor = 1;
constexpr CK_BYTE kSlotVersionMinor = 0;

// The environment checks and the slot manager.
CK_RV RequireSlotLayer(std::shared_ptr<SlotManager>* manager = nullptr) {
    // The environment is checked first, so a call before initialisation answers
    // CKR_CRYPTOKI_NOT_INITIALIZED and never gets as far as the slot manager.
    const CK_RV rv = RequireInitializedEnv(nullptr);
    if (rv != CKR_OK) return rv;
    return RequireSlotManager(manager);
}

// The checks up to the slot of a caller's slot id.
CK_RV RequireSlot(CK_SLOT_ID slotID, std::shared_ptr<Slot>* slot = nullptr) {
    // The out pointer is written only on success. A caller that passes none gets just the check
    // that the slot id exists.
    std::shared_ptr<SlotManager> manager;
    const CK_RV rv = RequireSlotLayer(&manager);
    if (rv != CKR_OK) return rv;
    std::shared_ptr<Slot> found = manager->GetSlot(slotID);
    if (!found) return CKR_SLOT_ID_INVALID;
    if (slot != nullptr) *slot = std::move(found);
    return CKR_OK;
}

// A mechanism answer of the token layer as the caller sees it.
CK_RV MechanismAnswer(CK_RV rv) {
    // Turns the vendor code for a short buffer into the standard one that applications test for.
    // Other codes pass unchanged.
    return rv == CKR_VENDOR_BUFFER_TOO_SMALL ? CKR_BUFFER_TOO_SMALL : rv;
}

}  // namespace

// The slot must not be null. The length is checked before the lock, so an oversized request never
// touches the token; 4294967296, for instance, would become 0 in the 32-bit cast below.
CK_RV GenerateRandomOnSlot(const std::shared_ptr<Slot>& slot, CK_BYTE_PTR pRandomData,
                           CK_ULONG ulRandomLen) {
    // The token takes a 32-bit length; a longer request is refused rather
    // than cut short.
    if (ulRandomLen > std::numeric_limits<uint32_t>::max()) return CKR_ARGUMENTS_BAD;
    // RemovalAnswer is given the failure code and decides what the caller finally sees.
    if (slot->Lock() != CKR_OK) return slot->RemovalAnswer(CKR_GENERAL_ERROR);
    // Built only after Lock has succeeded. The returns below contain no unlock of their own and
    // rely on this guard.
    SlotLockGuard guard(slot);
    if (!slot->HasToken()) return CKR_TOKEN_NOT_PRESENT;
    if (slot->LoadObjects() != CKR_OK) return slot->RemovalAnswer(CKR_GENERAL_ERROR);
    return slot->RemovalAnswer(slot->GenerateRandom(pRandomData, static_cast<uint32_t>(ulRandomLen)));
}

// With three slots and room for two, *pulCount becomes 3, the answer is CKR_BUFFER_TOO_SMALL and
// pSlotList is left untouched. A null pSlotList just asks for the count.
CK_RV C_GetSlotListImpl(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<SlotManager> manager;
    const CK_RV rv = RequireSlotLayer(&manager);
    if (rv != CKR_OK) return rv;
    std::vector<uint32_t> ids;
    manager->GetSlotList(tokenPresent != CK_FALSE, ids);
    // The caller's room must be saved before the next line overwrites it with the number found.
    const CK_ULONG room = *pulCount;
    *pulCount = ids.size();
    if (pSlotList == nullptr) return CKR_OK;
    if (ids.size() > room) return CKR_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < ids.size(); ++i) pSlotList[i] = ids[i];
    return CKR_OK;
}

CK_RV C_GetSlotInfoImpl(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Slot> slot;
    const CK_RV rv = RequireSlot(slotID, &slot);
    if (rv != CKR_OK) return rv;
    // The slot's description needs no card: a lock that fails because the
    // card or the PC/SC service is gone answers with the token flag clear,
    // as the reader shows it, before the monitor has emptied the slot.
    bool tokenPresent = slot->HasToken();
    // Held through a pointer because the lock may fail and the function still go on. Declared
    // outside the if, the guard lasts until the return.
    std::unique_ptr<SlotLockGuard> guard;
    if (slot->Lock() == CKR_OK) {
        guard.reset(new SlotLockGuard(slot));
    } else if (CurrentDevLoss() != DevLoss::kNone || slot->IsTokenRemoved()) {
        tokenPresent = false;
    } else {
        return CKR_GENERAL_ERROR;
    }

    // Filled locally and copied at the end, so a failing call leaves the caller's structure
    // unchanged.
    CK_SLOT_INFO info;
    memset(&info, 0, sizeof(info));
    // One byte more than the field for snprintf's terminator, which is not
    // copied.
    char description[sizeof(info.slotDescription) + 1];
    // snprintf cuts a text that is too long, so the description always ends within the buffer.
    snprintf(description, sizeof(description), kSlotDescriptionFormat,
             static_cast<unsigned long>(slotID));
    FillBlankPadded(reinterpret_cast<char*>(info.slotDescription), description,
                    sizeof(info.slotDescription));
    FillBlankPadded(reinterpret_cast<char*>(info.manufacturerID), kSlotManufacturer,
                    sizeof(info.manufacturerID));
    // These two flags are fixed for each slot; only the token flag depends on what was found
    // above.
    info.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    if (tokenPresent) info.flags |= CKF_TOKEN_PRESENT;
    info.hardwareVersion = {kSlotVersionMajor, kSlotVersionMinor};
    info.firmwareVersion = {kSlotVersionMajor, kSlotVersionMinor};
    *pInfo = info;
    return CKR_OK;
}

CK_RV C_GetTokenInfoImpl(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Slot> slot;
    const CK_RV rv = RequireSlot(slotID, &slot);
    if (rv != CKR_OK) return rv;
    if (slot->Lock() != CKR_OK) return slot->RemovalAnswer(CKR_GENERAL_ERROR);
    SlotLockGuard guard(slot);
    // Asked while the lock is held, since the token may have gone while this call waited for it.
    if (!slot->HasToken()) return CKR_TOKEN_NOT_PRESENT;
    if (slot->LoadObjects() != CKR_OK) return slot->RemovalAnswer(CKR_GENERAL_ERROR);
    return slot->RemovalAnswer(slot->GetTokenInfo(pInfo));
}

CK_RV C_GetMechanismListImpl(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                             CK_ULONG_PTR pulCount) {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Slot> slot;
    const CK_RV rv = RequireSlot(slotID, &slot);
    if (rv != CKR_OK) return rv;
    if (!slot->HasToken()) return CKR_TOKEN_NOT_PRESENT;
    // The mechanisms come from the slot's algorithm factory, so unlike C_GetTokenInfoImpl this
    // path neither locks the slot nor loads objects.
    AlgFactory* factory = slot->GetAlgFactory();
    if (factory == nullptr) return CKR_GENERAL_ERROR;
    // The vendor code is translated first, so RemovalAnswer works on the standard one. A null
    // pMechanismList is left to the factory.
    return slot->RemovalAnswer(MechanismAnswer(factory->GetMechanismList(pMechanismList, pulCount)));
}

CK_RV C_GetMechanismInfoImpl(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                             CK_MECHANISM_INFO_PTR pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Slot> slot;
    const CK_RV rv = RequireSlot(slotID, &slot);
    if (rv != CKR_OK) return rv;
    if (!slot->HasToken()) return CKR_TOKEN_NOT_PRESENT;
    AlgFactory* factory = slot->GetAlgFactory();
    if (factory == nullptr) return CKR_GENERAL_ERROR;
    return slot->RemovalAnswer(MechanismAnswer(factory->GetMechanismInfo(type, pInfo)));
}

CK_RV C_WaitForSlotEventImpl(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    // Arguments are judged before the environment, so a bad pointer answers CKR_ARGUMENTS_BAD even
    // when the library is not initialised.
    if (pReserved != nullptr || pSlot == nullptr) return CKR_ARGUMENTS_BAD;
    // The whole value is compared, so an unknown bit is refused even beside CKF_DONT_BLOCK.
    if (flags != 0 && flags != CKF_DONT_BLOCK) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<SlotManager> manager;
    const CK_RV rv = RequireSlotLayer(&manager);
    if (rv != CKR_OK) return rv;
    // The first argument means "block": flags of 0 pass true, CKF_DONT_BLOCK passes false.
    return manager->WaitSlotEvent(flags != CKF_DONT_BLOCK, pSlot);
}

CK_RV C_GenerateRandomImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                           CK_ULONG ulRandomLen) {
    std::shared_ptr<P11Session> session;
    CK_RV rv = RequireSession(hSession, &session);
    if (rv != CKR_OK) return rv;
    // Only the manager's existence matters here; AcquireSlot fetches it again for itself.
    rv = RequireSlotManager(nullptr);
    if (rv != CKR_OK) return rv;
    std::shared_ptr<Slot> slot;
    // Refuses when the slot id now leads to another Slot object than the one the session is bound
    // to.
    rv = session->AcquireSlot(&slot);
    if (rv != CKR_OK) return rv;
    return GenerateRandomOnSlot(slot, pRandomData, ulRandomLen);
}
