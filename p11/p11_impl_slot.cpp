// The slot, token, random, slot-event, session and login functions: their
// argument and environment checks. The slot manager of this build keeps no
// slots, so every slot id and session is unknown to it.
#include <memory>

#include "p11/p11_impl.h"
#include "p11/p11_prologue.h"

namespace {

// The environment checks and the slot manager.
CK_RV RequireSlotLayer() {
    const CK_RV rv = RequireInitializedEnv(nullptr);
    if (rv != CKR_OK) return rv;
    return RequireSlotManager(nullptr);
}

// The checks up to the slot of a caller's slot id.
CK_RV RequireSlot(CK_SLOT_ID /*slotID*/) {
    const CK_RV rv = RequireSlotLayer();
    if (rv != CKR_OK) return rv;
    return CKR_SLOT_ID_INVALID;
}

// The checks up to the slot of a session.
CK_RV RequireSessionSlot(CK_SESSION_HANDLE hSession) {
    P11Session* session = nullptr;
    CK_RV rv = RequireSession(hSession, &session);
    if (rv != CKR_OK) return rv;
    rv = RequireSlotManager(nullptr);
    if (rv != CKR_OK) return rv;
    return CKR_GENERAL_ERROR;  // a live session without its slot
}

}  // namespace

CK_RV C_GetSlotListImpl(CK_BBOOL /*tokenPresent*/, CK_SLOT_ID_PTR /*pSlotList*/,
                        CK_ULONG_PTR pulCount) {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_RV rv = RequireSlotLayer();
    if (rv != CKR_OK) return rv;
    *pulCount = 0;
    return CKR_OK;
}

CK_RV C_GetSlotInfoImpl(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    return RequireSlot(slotID);
}

CK_RV C_GetTokenInfoImpl(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    return RequireSlot(slotID);
}

CK_RV C_GetMechanismListImpl(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR /*pMechanismList*/,
                             CK_ULONG_PTR pulCount) {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    return RequireSlot(slotID);
}

CK_RV C_GetMechanismInfoImpl(CK_SLOT_ID slotID, CK_MECHANISM_TYPE /*type*/,
                             CK_MECHANISM_INFO_PTR pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    return RequireSlot(slotID);
}

CK_RV C_WaitForSlotEventImpl(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    if (pReserved != nullptr || pSlot == nullptr) return CKR_ARGUMENTS_BAD;
    if (flags != 0 && flags != CKF_DONT_BLOCK) return CKR_ARGUMENTS_BAD;
    const CK_RV rv = RequireSlotLayer();
    if (rv != CKR_OK) return rv;
    // No slot events are queued in this build; a blocking wait could never
    // end.
    return flags == CKF_DONT_BLOCK ? CKR_NO_EVENT : CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_GenerateRandomImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR /*pRandomData*/,
                           CK_ULONG /*ulRandomLen*/) {
    return RequireSessionSlot(hSession);
}

CK_RV C_OpenSessionImpl(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR /*pApplication*/,
                        CK_NOTIFY /*Notify*/, CK_SESSION_HANDLE_PTR phSession) {
    if ((flags & CKF_SERIAL_SESSION) == 0 || phSession == nullptr) return CKR_ARGUMENTS_BAD;
    return RequireSlot(slotID);
}

CK_RV C_CloseSessionImpl(CK_SESSION_HANDLE hSession) { return RequireSessionSlot(hSession); }

CK_RV C_CloseAllSessionsImpl(CK_SLOT_ID slotID) { return RequireSlot(slotID); }

CK_RV C_LoginImpl(CK_SESSION_HANDLE hSession, CK_USER_TYPE /*userType*/, CK_UTF8CHAR_PTR pPin,
                  CK_ULONG ulPinLen) {
    if (MissingWithCount(pPin, ulPinLen)) return CKR_ARGUMENTS_BAD;
    return RequireSessionSlot(hSession);
}

CK_RV C_LogoutImpl(CK_SESSION_HANDLE hSession) { return RequireSessionSlot(hSession); }

CK_RV C_InitTokenImpl(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                      CK_UTF8CHAR_PTR pLabel) {
    if (pPin == nullptr || ulPinLen == 0 || pLabel == nullptr) return CKR_ARGUMENTS_BAD;
    return RequireSlot(slotID);
}

CK_RV C_InitPINImpl(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    if (MissingWithCount(pPin, ulPinLen)) return CKR_ARGUMENTS_BAD;
    return RequireSessionSlot(hSession);
}

CK_RV C_SetPINImpl(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                   CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    if (MissingWithCount(pOldPin, ulOldLen) || MissingWithCount(pNewPin, ulNewLen))
        return CKR_ARGUMENTS_BAD;
    return RequireSessionSlot(hSession);
}
