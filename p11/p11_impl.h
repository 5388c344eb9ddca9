// The implementations behind the exported PKCS#11 functions, one per export
// and with the same arguments; each export runs its implementation inside a
// catch-all.
#pragma once

#include <memory>

#include "common/p11_types.h"

// Declares the work behind the C exports: an export hands its arguments on unchanged, and the
// guard around it turns what comes back into the caller's answer. An implementation may therefore
// throw or return an internal code; both end as CKR_GENERAL_ERROR, or as a device code when a loss
// was noted. Multi-part work follows the standard's order of Init, Update and Final on one
// session, so those functions depend on the operation state left by the call before.
CK_RV C_InitializeImpl(CK_VOID_PTR pInitArgs);
CK_RV C_FinalizeImpl(CK_VOID_PTR pReserved);
CK_RV C_GetInfoImpl(CK_INFO_PTR pInfo);
// By the standard's convention a null pSlotList asks for the count alone; otherwise *pulCount
// enters as the room in entries and leaves as the number of slots. The mechanism list below
// follows the same convention.
CK_RV C_GetSlotListImpl(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
CK_RV C_GetSlotInfoImpl(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
CK_RV C_GetTokenInfoImpl(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
CK_RV C_GetMechanismListImpl(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                             CK_ULONG_PTR pulCount);
CK_RV C_GetMechanismInfoImpl(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                             CK_MECHANISM_INFO_PTR pInfo);
// pLabel comes without a length because the standard fixes it at 32 bytes, padded with blanks and
// not ended by a null byte; it must not be handled as a C string.
CK_RV C_InitTokenImpl(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                      CK_UTF8CHAR_PTR pLabel);
// PINs are counted byte strings, so the length that goes with the pointer decides where one ends,
// not a null byte.
CK_RV C_InitPINImpl(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
CK_RV C_SetPINImpl(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                   CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);
CK_RV C_OpenSessionImpl(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                        CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession);
// The guard holds the session's slot during this call but no reference to the session itself, so
// it does not delay the end of the session.
CK_RV C_CloseSessionImpl(CK_SESSION_HANDLE hSession);
CK_RV C_CloseAllSessionsImpl(CK_SLOT_ID slotID);
CK_RV C_GetSessionInfoImpl(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);
CK_RV C_GetOperationStateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                              CK_ULONG_PTR pulOperationStateLen);
CK_RV C_SetOperationStateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                              CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                              CK_OBJECT_HANDLE hAuthenticationKey);
CK_RV C_LoginImpl(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                  CK_ULONG ulPinLen);
CK_RV C_LogoutImpl(CK_SESSION_HANDLE hSession);
CK_RV C_CreateObjectImpl(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                         CK_OBJECT_HANDLE_PTR phObject);
CK_RV C_CopyObjectImpl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                       CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                       CK_OBJECT_HANDLE_PTR phNewObject);
CK_RV C_DestroyObjectImpl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
CK_RV C_GetObjectSizeImpl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ULONG_PTR pulSize);
// Results go back inside the caller's template, one value and length per entry. By the standard
// one unreadable attribute does not stop the others from being processed, so a failure code can
// come with entries that are filled.
CK_RV C_GetAttributeValueImpl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV C_SetAttributeValueImpl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV C_FindObjectsInitImpl(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount);
// ulMaxObjectCount is the room in phObject, counted in handles. CKR_OK with *pulObjectCount at 0
// is how the standard marks the end of a search, so a lost card has to come back as a failure, or
// the caller would take it for an empty result.
CK_RV C_FindObjectsImpl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                        CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount);
CK_RV C_FindObjectsFinalImpl(CK_SESSION_HANDLE hSession);
CK_RV C_EncryptInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey);
CK_RV C_EncryptImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen);
// May be called many times between C_EncryptInitImpl and C_EncryptFinalImpl. With a block cipher
// the output of one call need not match its input in length, so the caller has to go by
// *pulEncryptedPartLen.
CK_RV C_EncryptUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                          CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
CK_RV C_EncryptFinalImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                         CK_ULONG_PTR pulLastEncryptedPartLen);
CK_RV C_DecryptInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey);
CK_RV C_DecryptImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                    CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
CK_RV C_DecryptUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                          CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen);
CK_RV C_DecryptFinalImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                         CK_ULONG_PTR pulLastPartLen);
CK_RV C_DigestInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism);
CK_RV C_DigestImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                   CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
CK_RV C_DigestUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV C_DigestKeyImpl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey);
CK_RV C_DigestFinalImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
CK_RV C_SignInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_OBJECT_HANDLE hKey);
CK_RV C_SignImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                 CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
CK_RV C_SignUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV C_SignFinalImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                      CK_ULONG_PTR pulSignatureLen);
CK_RV C_SignRecoverInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hKey);
CK_RV C_SignRecoverImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
CK_RV C_VerifyInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                       CK_OBJECT_HANDLE hKey);
// ulSignatureLen is passed by value because the signature is input here; the signing functions
// take a pointer, as they report the length they produced.
CK_RV C_VerifyImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                   CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
CK_RV C_VerifyUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV C_VerifyFinalImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                        CK_ULONG ulSignatureLen);
CK_RV C_VerifyRecoverInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey);
// Here the signature is the input and the data the output, so it is pulDataLen that is a pointer,
// the reverse of C_SignRecoverImpl.
CK_RV C_VerifyRecoverImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                          CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
// This and the next three advance two active operations of the session with one piece of data, so
// both have to be started by their own Init call first.
CK_RV C_DigestEncryptUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
CK_RV C_DecryptDigestUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                CK_ULONG_PTR pulPartLen);
CK_RV C_SignEncryptUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                              CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
CK_RV C_DecryptVerifyUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                CK_ULONG_PTR pulPartLen);
CK_RV C_GenerateKeyImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey);
CK_RV C_GenerateKeyPairImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                            CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                            CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                            CK_OBJECT_HANDLE_PTR phPrivateKey);
CK_RV C_WrapKeyImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                    CK_ULONG_PTR pulWrappedKeyLen);
// The wrapped key is input with its length by value, whereas C_WrapKeyImpl writes it and reports
// the length through a pointer. The template describes the key object to be made, whose handle
// goes to phKey.
CK_RV C_UnwrapKeyImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                      CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                      CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
CK_RV C_DeriveKeyImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                      CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
CK_RV C_SeedRandomImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen);
CK_RV C_GenerateRandomImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                           CK_ULONG ulRandomLen);
CK_RV C_GetFunctionStatusImpl(CK_SESSION_HANDLE hSession);
CK_RV C_CancelFunctionImpl(CK_SESSION_HANDLE hSession);
// With CKF_DONT_BLOCK in flags the standard asks for an immediate answer, CKR_NO_EVENT if nothing
// happened; without it the call may block for an unlimited time.
CK_RV C_WaitForSlotEventImpl(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);

// C_GenerateRandom's work on the slot of a session: the slot transaction,
// the object refresh and the token's generator.
class Slot;
// Has no guard of its own: an exception leaving it travels through its caller up to Guarded, so
// code calling it from elsewhere has to stand inside such a catch-all too. The forward declaration
// of Slot is enough here because the shared pointer is only passed by reference.
CK_RV GenerateRandomOnSlot(const std::shared_ptr<Slot>& slot, CK_BYTE_PTR pRandomData,
                           CK_ULONG ulRandomLen);
