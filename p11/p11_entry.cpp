// The exported PKCS#11 functions and the function list that hands them out.
#include "p11/p11_entry.h"

#include "p11/ckr_name.h"
#include "common/slot.h"
#include "p11/p11_impl.h"
#include "p11/p11_prologue.h"
#include "p11/p11_session.h"
#include "reader/dev_loss.h"

// Forms the C boundary of the PKCS#11 library: an application fetches a table of function
// pointers, and its calls land in thin exports that forward their arguments to an implementation.
// Apart from the request for the table, calls run in Guarded, which turns exceptions and foreign
// codes into PKCS#11 codes and lets a lost card or service rename a failure. Many session calls
// use GuardedSession, which takes hold of the slot first and can still name a removed card once
// the session is gone. The state kept here is one function list, refilled on each request.
#define CSP11_EXPORT __attribute__((visibility("default")))

namespace {

// Session failures that a card taken out of its reader does not explain:
// they stay as they are.
bool KeptWhenCardRemoved(CK_RV rv) {
    switch (rv) {
    // A call that did its work stays a success even if the card was pulled out while it ran;
    // without this case a finished signature could be reported as a removed device.
    case CKR_OK:
    // This code and the next speak about the handle the caller passed, which holds whether or not
    // a card is present.
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    // The caller reacts to this one by offering a larger buffer; replacing it would end a call
    // that only needed a second try.
    case CKR_BUFFER_TOO_SMALL:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED:
        return true;
    // CKR_DEVICE_ERROR lands here as well, so an answer Guarded gave for a lost service can still
    // become CKR_DEVICE_REMOVED in GuardedSession when the slot reports its token removed.
    default:
        return false;
    }
}

// A failure of a call whose card work met a lost card or a lost PC/SC
// service: the layers below answer it in their own terms (a store that
// cannot write, an object it cannot find, a lock it cannot take); the
// caller learns that the card (CKR_DEVICE_REMOVED) or the service
// (CKR_DEVICE_ERROR) went away.
CK_RV LossAnswer(CK_RV rv, DevLoss loss) {
    // Tested before the loss, so a noted loss cannot overwrite a kept code. CKR_BUFFER_TOO_SMALL
    // with kCardRemoved comes back unchanged, while CKR_KEY_HANDLE_INVALID becomes
    // CKR_DEVICE_REMOVED with kCardRemoved and CKR_DEVICE_ERROR with kServiceLost.
    if (KeptWhenCardRemoved(rv)) return rv;
    switch (loss) {
    case DevLoss::kServiceLost: return CKR_DEVICE_ERROR;
    case DevLoss::kCardRemoved: return CKR_DEVICE_REMOVED;
    default: return rv;
    }
}

// Runs an implementation; any exception that leaves it, and any result that
// is not a PKCS#11 code (an internal code of a lower layer), becomes
// CKR_GENERAL_ERROR, so that neither reaches the caller. A failure after
// the call's card work met a lost card or service says so.
template <typename Impl>
CK_RV Guarded(Impl&& impl) noexcept {
    // Has to be open before the implementation runs and still be open when CurrentDevLoss is read.
    // The return expression below is evaluated before this object is destroyed, so the read falls
    // inside the scope.
    DevLossScope loss;
    CK_RV rv = CKR_GENERAL_ERROR;
    try {
        rv = impl();
        // An internal code is replaced before LossAnswer sees it. CKR_GENERAL_ERROR is not a kept
        // code, so after a lost card the caller gets CKR_DEVICE_REMOVED, and without a loss plain
        // CKR_GENERAL_ERROR.
        if (!IsPkcs11Result(rv)) rv = CKR_GENERAL_ERROR;
    } catch (...) {
        // Set again because rv may already hold the implementation's raw result if the check after
        // it threw. The function is noexcept, so an exception passing this handler would end the
        // process.
        rv = CKR_GENERAL_ERROR;
    }
    return LossAnswer(rv, CurrentDevLoss());
}

// Guarded, for a function of one session: a failure on a token whose card
// was found taken out of its reader answers CKR_DEVICE_REMOVED, whatever the
// layer below made of the missing card, also when the monitor has meanwhile
// emptied the slot and closed the session: the session's slot is taken
// before the call for that reason.
template <typename Impl>
CK_RV GuardedSession(CK_SESSION_HANDLE hSession, Impl&& impl) noexcept {
    // Declared outside the lookup so that the reference lasts until the final check. Shared
    // ownership keeps the Slot object alive even if the session that named it is closed in
    // between.
    std::shared_ptr<const Slot> slot;
    // The result is dropped: a bad handle or an exception leaves slot empty, and the
    // implementation is still called and gives its own answer. The lookup has a Guarded of its
    // own, so its loss scope has ended before the real call opens another.
    Guarded([&] {
        // Local to the lambda, so this reference to the session is released before the
        // implementation runs; C_CloseSession does not meet an extra holder of the session from
        // here.
        std::shared_ptr<P11Session> session;
        const CK_RV rv = RequireSession(hSession, &session);
        if (rv == CKR_OK) slot = session->ShareBoundSlot();
        return rv;
    });
    const CK_RV rv = Guarded(impl);
    // Without this second test a successful call, or one with too small a buffer, would be turned
    // into CKR_DEVICE_REMOVED by the next line whenever the token is gone.
    if (KeptWhenCardRemoved(rv)) return rv;
    // The slot is asked after the call, so a removal found while it ran counts. Take
    // CKR_FUNCTION_FAILED with no loss noted in this call: with the token marked removed the
    // caller gets CKR_DEVICE_REMOVED; with the token present, or no slot found, it keeps
    // CKR_FUNCTION_FAILED.
    return slot && slot->IsTokenRemoved() ? CKR_DEVICE_REMOVED : rv;
}

// Static storage, since callers keep the pointer they are given for as long as they use the
// library. One list serves all callers and belongs to the library: a caller must not free it.
CK_FUNCTION_LIST g_functionList;

// Writes the version and every member; run on each C_GetFunctionList.
void FillFunctionList(CK_FUNCTION_LIST* list) {
    list->version.major = kCryptokiVersionMajor;
    list->version.minor = kCryptokiVersionMinor;
    // The pointers are the exports, not the Impl functions, so a call through the list and a call
    // by symbol name take the same guarded path. There are 68 assignments from here on, equal to
    // kFunctionListSize; a member left out would stay null from static initialisation, and a
    // caller using it would jump through a null pointer.
    list->C_Initialize = C_Initialize;
    list->C_Finalize = C_Finalize;
    list->C_GetInfo = C_GetInfo;
    list->C_GetFunctionList = C_GetFunctionList;
    list->C_GetSlotList = C_GetSlotList;
    list->C_GetSlotInfo = C_GetSlotInfo;
    list->C_GetTokenInfo = C_GetTokenInfo;
    list->C_GetMechanismList = C_GetMechanismList;
    list->C_GetMechanismInfo = C_GetMechanismInfo;
    list->C_InitToken = C_InitToken;
    list->C_InitPIN = C_InitPIN;
    list->C_SetPIN = C_SetPIN;
    list->C_OpenSession = C_OpenSession;
    list->C_CloseSession = C_CloseSession;
    list->C_CloseAllSessions = C_CloseAllSessions;
    list->C_GetSessionInfo = C_GetSessionInfo;
    list->C_GetOperationState = C_GetOperationState;
    list->C_SetOperationState = C_SetOperationState;
    list->C_Login = C_Login;
    list->C_Logout = C_Logout;
    list->C_CreateObject = C_CreateObject;
    list->C_CopyObject = C_CopyObject;
    list->C_DestroyObject = C_DestroyObject;
    list->C_GetObjectSize = C_GetObjectSize;
    list->C_GetAttributeValue = C_GetAttributeValue;
    list->C_SetAttributeValue = C_SetAttributeValue;
    list->C_FindObjectsInit = C_FindObjectsInit;
    list->C_FindObjects = C_FindObjects;
    list->C_FindObjectsFinal = C_FindObjectsFinal;
    list->C_EncryptInit = C_EncryptInit;
    list->C_Encrypt = C_Encrypt;
    list->C_EncryptUpdate = C_EncryptUpdate;
    list->C_EncryptFinal = C_EncryptFinal;
    list->C_DecryptInit = C_DecryptInit;
    list->C_Decrypt = C_Decrypt;
    list->C_DecryptUpdate = C_DecryptUpdate;
    list->C_DecryptFinal = C_DecryptFinal;
    list->C_DigestInit = C_DigestInit;
    list->C_Digest = C_Digest;
    list->C_DigestUpdate = C_DigestUpdate;
    list->C_DigestKey = C_DigestKey;
    list->C_DigestFinal = C_DigestFinal;
    list->C_SignInit = C_SignInit;
    list->C_Sign = C_Sign;
    list->C_SignUpdate = C_SignUpdate;
    list->C_SignFinal = C_SignFinal;
    list->C_SignRecoverInit = C_SignRecoverInit;
    list->C_SignRecover = C_SignRecover;
    list->C_VerifyInit = C_VerifyInit;
    list->C_Verify = C_Verify;
    list->C_VerifyUpdate = C_VerifyUpdate;
    list->C_VerifyFinal = C_VerifyFinal;
    list->C_VerifyRecoverInit = C_VerifyRecoverInit;
    list->C_VerifyRecover = C_VerifyRecover;
    list->C_DigestEncryptUpdate = C_DigestEncryptUpdate;
    list->C_DecryptDigestUpdate = C_DecryptDigestUpdate;
    list->C_SignEncryptUpdate = C_SignEncryptUpdate;
    list->C_DecryptVerifyUpdate = C_DecryptVerifyUpdate;
    list->C_GenerateKey = C_GenerateKey;
    list->C_GenerateKeyPair = C_GenerateKeyPair;
    list->C_WrapKey = C_WrapKey;
    list->C_UnwrapKey = C_UnwrapKey;
    list->C_DeriveKey = C_DeriveKey;
    list->C_SeedRandom = C_SeedRandom;
    list->C_GenerateRandom = C_GenerateRandom;
    list->C_GetFunctionStatus = C_GetFunctionStatus;
    list->C_CancelFunction = C_CancelFunction;
    list->C_WaitForSlotEvent = C_WaitForSlotEvent;
}

}  // namespace

extern "C" {

// Runs without Guarded, as it calls no lower layer and only writes plain members. It does not look
// at the initialisation state either, so an application can fetch the list first and call
// C_Initialize through it.
CSP11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
    // Refilled at each request, so a member that some caller overwrote is put right again. The
    // address handed out stays the same.
    FillFunctionList(&g_functionList);
    *ppFunctionList = &g_functionList;
    return CKR_OK;
}

CSP11_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    // The lambda captures the parameters by reference. That holds because Guarded calls it before
    // returning and does not store it; the same applies to the forwarding exports that follow.
    return Guarded([&] { return C_InitializeImpl(pInitArgs); });
}

CSP11_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    return Guarded([&] { return C_FinalizeImpl(pReserved); });
}

CSP11_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    return Guarded([&] { return C_GetInfoImpl(pInfo); });
}

CSP11_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                 CK_ULONG_PTR pulCount) {
    return Guarded([&] { return C_GetSlotListImpl(tokenPresent, pSlotList, pulCount); });
}

CSP11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    // The functions that take a slot ID have no session to find a slot through, so they use plain
    // Guarded, and only a loss noted during the call itself can rename a failure.
    return Guarded([&] { return C_GetSlotInfoImpl(slotID, pInfo); });
}

CSP11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    // CKR_TOKEN_NOT_PRESENT is a kept code and reaches the caller as it is, while another failure
    // after the card vanished during the call becomes CKR_DEVICE_REMOVED.
    return Guarded([&] { return C_GetTokenInfoImpl(slotID, pInfo); });
}

CSP11_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                      CK_ULONG_PTR pulCount) {
    return Guarded([&] { return C_GetMechanismListImpl(slotID, pMechanismList, pulCount); });
}

CSP11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                      CK_MECHANISM_INFO_PTR pInfo) {
    return Guarded([&] { return C_GetMechanismInfoImpl(slotID, type, pInfo); });
}

CSP11_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                               CK_UTF8CHAR_PTR pLabel) {
    // A CKR_PIN_INCORRECT from the implementation stands only when no loss was noted; after a card
    // was lost midway the caller is told of the device, and does not take the failure for a wrong
    // PIN.
    return Guarded([&] { return C_InitTokenImpl(slotID, pPin, ulPinLen, pLabel); });
}

CSP11_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    return GuardedSession(hSession, [&] { return C_InitPINImpl(hSession, pPin, ulPinLen); });
}

CSP11_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                            CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    return GuardedSession(
        hSession, [&] { return C_SetPINImpl(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen); });
}

CSP11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                 CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
    return Guarded(
        [&] { return C_OpenSessionImpl(slotID, flags, pApplication, Notify, phSession); });
}

CSP11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    // The slot is fetched while the handle is still valid; once the implementation has closed the
    // session, a lookup by this handle would fail. A successful close returns CKR_OK whatever the
    // state of the card.
    return GuardedSession(hSession, [&] { return C_CloseSessionImpl(hSession); });
}

CSP11_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    return Guarded([&] { return C_CloseAllSessionsImpl(slotID); });
}

CSP11_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return GuardedSession(hSession, [&] { return C_GetSessionInfoImpl(hSession, pInfo); });
}

CSP11_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                       CK_ULONG_PTR pulOperationStateLen) {
    // Uses plain Guarded although it takes a session handle: a token already marked removed does
    // not change this answer, only a loss noted during the call does.
    return Guarded(
        [&] { return C_GetOperationStateImpl(hSession, pOperationState, pulOperationStateLen); });
}

CSP11_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                       CK_ULONG ulOperationStateLen,
                                       CK_OBJECT_HANDLE hEncryptionKey,
                                       CK_OBJECT_HANDLE hAuthenticationKey) {
    return Guarded([&] {
        return C_SetOperationStateImpl(hSession, pOperationState, ulOperationStateLen,
                                       hEncryptionKey, hAuthenticationKey);
    });
}

CSP11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                           CK_ULONG ulPinLen) {
    // CKR_PIN_INCORRECT is not a kept code, so a login that fails with the token marked removed
    // answers CKR_DEVICE_REMOVED, and the caller has no reason to ask its user for another PIN.
    return GuardedSession(hSession,
                          [&] { return C_LoginImpl(hSession, userType, pPin, ulPinLen); });
}

CSP11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    return GuardedSession(hSession, [&] { return C_LogoutImpl(hSession); });
}

CSP11_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
    return GuardedSession(
        hSession, [&] { return C_CreateObjectImpl(hSession, pTemplate, ulCount, phObject); });
}

CSP11_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                CK_OBJECT_HANDLE_PTR phNewObject) {
    // Wrapped like C_GetOperationState, as are C_GetObjectSize and C_DigestKey: the removal mark
    // of the slot is not consulted for them.
    return Guarded(
        [&] { return C_CopyObjectImpl(hSession, hObject, pTemplate, ulCount, phNewObject); });
}

CSP11_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    // CKR_OBJECT_HANDLE_INVALID for an object that cannot be found because its card is missing is
    // answered as CKR_DEVICE_REMOVED; with the card in place the handle error is passed on.
    return GuardedSession(hSession, [&] { return C_DestroyObjectImpl(hSession, hObject); });
}

CSP11_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                   CK_ULONG_PTR pulSize) {
    return Guarded([&] { return C_GetObjectSizeImpl(hSession, hObject, pulSize); });
}

CSP11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                       CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    // CKR_ATTRIBUTE_SENSITIVE is not a kept code: with the token removed it becomes
    // CKR_DEVICE_REMOVED, even though the implementation may have filled part of the template by
    // then.
    return GuardedSession(
        hSession, [&] { return C_GetAttributeValueImpl(hSession, hObject, pTemplate, ulCount); });
}

CSP11_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                       CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return GuardedSession(
        hSession, [&] { return C_SetAttributeValueImpl(hSession, hObject, pTemplate, ulCount); });
}

CSP11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulCount) {
    return GuardedSession(hSession,
                          [&] { return C_FindObjectsInitImpl(hSession, pTemplate, ulCount); });
}

CSP11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                 CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    // One search spans three exports, and each takes the slot afresh. A card pulled out after
    // C_FindObjectsInit is therefore named here if this call fails; CKR_OK with no objects found
    // passes unchanged.
    return GuardedSession(hSession,
        [&] { return C_FindObjectsImpl(hSession, phObject, ulMaxObjectCount, pulObjectCount); });
}

CSP11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return GuardedSession(hSession, [&] { return C_FindObjectsFinalImpl(hSession); });
}

CSP11_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_OBJECT_HANDLE hKey) {
    return GuardedSession(hSession, [&] { return C_EncryptInitImpl(hSession, pMechanism, hKey); });
}

CSP11_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                             CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    // The wrapper leaves pulEncryptedDataLen alone, so a size the implementation writes there
    // along with CKR_BUFFER_TOO_SMALL reaches the caller together with that code.
    return GuardedSession(hSession, [&] {
        return C_EncryptImpl(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
    });
}

CSP11_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                   CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                   CK_ULONG_PTR pulEncryptedPartLen) {
    return GuardedSession(hSession, [&] {
        return C_EncryptUpdateImpl(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
    });
}

CSP11_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                  CK_ULONG_PTR pulLastEncryptedPartLen) {
    return GuardedSession(hSession,
        [&] { return C_EncryptFinalImpl(hSession, pLastEncryptedPart, pulLastEncryptedPartLen); });
}

CSP11_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_OBJECT_HANDLE hKey) {
    return GuardedSession(hSession, [&] { return C_DecryptInitImpl(hSession, pMechanism, hKey); });
}

CSP11_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                             CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                             CK_ULONG_PTR pulDataLen) {
    return GuardedSession(hSession, [&] {
        return C_DecryptImpl(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
    });
}

CSP11_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                   CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                   CK_ULONG_PTR pulPartLen) {
    return GuardedSession(hSession, [&] {
        return C_DecryptUpdateImpl(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
    });
}

CSP11_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                  CK_ULONG_PTR pulLastPartLen) {
    return GuardedSession(hSession,
                          [&] { return C_DecryptFinalImpl(hSession, pLastPart, pulLastPartLen); });
}

CSP11_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    return GuardedSession(hSession, [&] { return C_DigestInitImpl(hSession, pMechanism); });
}

CSP11_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                            CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    // The wrapper does not ask whether a digest needs the card: a failure outside the kept codes
    // is renamed once the token is marked removed.
    return GuardedSession(
        hSession, [&] { return C_DigestImpl(hSession, pData, ulDataLen, pDigest, pulDigestLen); });
}

CSP11_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                  CK_ULONG ulPartLen) {
    return GuardedSession(hSession, [&] { return C_DigestUpdateImpl(hSession, pPart, ulPartLen); });
}

CSP11_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    return Guarded([&] { return C_DigestKeyImpl(hSession, hKey); });
}

CSP11_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                                 CK_ULONG_PTR pulDigestLen) {
    return GuardedSession(hSession,
                          [&] { return C_DigestFinalImpl(hSession, pDigest, pulDigestLen); });
}

CSP11_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
    return GuardedSession(hSession, [&] { return C_SignInitImpl(hSession, pMechanism, hKey); });
}

CSP11_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return GuardedSession(hSession,
        [&] { return C_SignImpl(hSession, pData, ulDataLen, pSignature, pulSignatureLen); });
}

CSP11_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return GuardedSession(hSession, [&] { return C_SignUpdateImpl(hSession, pPart, ulPartLen); });
}

CSP11_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                               CK_ULONG_PTR pulSignatureLen) {
    return GuardedSession(hSession,
                          [&] { return C_SignFinalImpl(hSession, pSignature, pulSignatureLen); });
}

CSP11_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_OBJECT_HANDLE hKey) {
    return GuardedSession(hSession,
                          [&] { return C_SignRecoverInitImpl(hSession, pMechanism, hKey); });
}

CSP11_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                 CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return GuardedSession(hSession,
        [&] { return C_SignRecoverImpl(hSession, pData, ulDataLen, pSignature, pulSignatureLen); });
}

CSP11_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_OBJECT_HANDLE hKey) {
    return GuardedSession(hSession, [&] { return C_VerifyInitImpl(hSession, pMechanism, hKey); });
}

CSP11_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                            CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    // CKR_SIGNATURE_INVALID is the verdict of a check and yet not a kept code: if the token is
    // marked removed it becomes CKR_DEVICE_REMOVED. A caller has to read that as no verdict, not
    // as a bad signature.
    return GuardedSession(hSession,
        [&] { return C_VerifyImpl(hSession, pData, ulDataLen, pSignature, ulSignatureLen); });
}

CSP11_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                  CK_ULONG ulPartLen) {
    return GuardedSession(hSession, [&] { return C_VerifyUpdateImpl(hSession, pPart, ulPartLen); });
}

CSP11_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                 CK_ULONG ulSignatureLen) {
    return GuardedSession(hSession,
                          [&] { return C_VerifyFinalImpl(hSession, pSignature, ulSignatureLen); });
}

CSP11_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                       CK_OBJECT_HANDLE hKey) {
    return GuardedSession(hSession,
                          [&] { return C_VerifyRecoverInitImpl(hSession, pMechanism, hKey); });
}

CSP11_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                   CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                   CK_ULONG_PTR pulDataLen) {
    return GuardedSession(hSession, [&] {
        return C_VerifyRecoverImpl(hSession, pSignature, ulSignatureLen, pData, pulDataLen);
    });
}

CSP11_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                         CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                         CK_ULONG_PTR pulEncryptedPartLen) {
    // The four functions that combine two operations in one call use plain Guarded, so only a loss
    // noted within the call can rename their failures.
    return Guarded([&] {
        return C_DigestEncryptUpdateImpl(hSession, pPart, ulPartLen, pEncryptedPart,
                                         pulEncryptedPartLen);
    });
}

CSP11_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                         CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                         CK_ULONG_PTR pulPartLen) {
    return Guarded([&] {
        return C_DecryptDigestUpdateImpl(hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                                         pulPartLen);
    });
}

CSP11_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                       CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                       CK_ULONG_PTR pulEncryptedPartLen) {
    return Guarded([&] {
        return C_SignEncryptUpdateImpl(hSession, pPart, ulPartLen, pEncryptedPart,
                                       pulEncryptedPartLen);
    });
}

CSP11_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                         CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                         CK_ULONG_PTR pulPartLen) {
    return Guarded([&] {
        return C_DecryptVerifyUpdateImpl(hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                                         pulPartLen);
    });
}

CSP11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                 CK_OBJECT_HANDLE_PTR phKey) {
    return GuardedSession(hSession,
        [&] { return C_GenerateKeyImpl(hSession, pMechanism, pTemplate, ulCount, phKey); });
}

CSP11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                     CK_ULONG ulPublicKeyAttributeCount,
                                     CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                     CK_ULONG ulPrivateKeyAttributeCount,
                                     CK_OBJECT_HANDLE_PTR phPublicKey,
                                     CK_OBJECT_HANDLE_PTR phPrivateKey) {
    // The two handles are to be used only after CKR_OK. On a renamed failure the wrapper neither
    // clears them nor removes what the implementation may have created.
    return GuardedSession(hSession, [&] {
        return C_GenerateKeyPairImpl(hSession, pMechanism, pPublicKeyTemplate,
                                     ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                                     ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
    });
}

CSP11_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                             CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
    return GuardedSession(hSession, [&] {
        return C_WrapKeyImpl(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey,
                             pulWrappedKeyLen);
    });
}

CSP11_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                               CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    return GuardedSession(hSession, [&] {
        return C_UnwrapKeyImpl(hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                               pTemplate, ulAttributeCount, phKey);
    });
}

CSP11_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    return GuardedSession(hSession, [&] {
        return C_DeriveKeyImpl(hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
    });
}

CSP11_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
    // Plain Guarded here, while C_GenerateRandom below also checks the slot: the same failure on a
    // removed token can therefore get different answers from the two.
    return Guarded([&] { return C_SeedRandomImpl(hSession, pSeed, ulSeedLen); });
}

CSP11_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                    CK_ULONG ulRandomLen) {
    // pRandomData is to be used only after CKR_OK; on a failure the wrapper does not clear what
    // may have been written to it.
    return GuardedSession(hSession,
                          [&] { return C_GenerateRandomImpl(hSession, pRandomData, ulRandomLen); });
}

CSP11_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
    return Guarded([&] { return C_GetFunctionStatusImpl(hSession); });
}

CSP11_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
    return Guarded([&] { return C_CancelFunctionImpl(hSession); });
}

CSP11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    // Waits on slots and not on a session, so there is no single slot to check afterwards.
    // CKR_NO_EVENT is not a kept code: it reaches the caller only if no loss was noted while the
    // call ran.
    return Guarded([&] { return C_WaitForSlotEventImpl(flags, pSlot, pReserved); });
}

}  // extern "C"
