// The functions that work on one session: after the environment checks they
// hand every argument after the session handle to the session found.
#include "p11/p11_impl.h"
#include "p11/p11_prologue.h"
#include "p11/p11_session.h"

// Runs the session operation of the call on the session of hSession.
#define FORWARD_TO_SESSION(hSession, call)                           \
    do {                                                             \
        std::shared_ptr<P11Session> session;                         \
        const CK_RV prologue = RequireSession((hSession), &session); \
        if (prologue != CKR_OK) return prologue;                     \
        return session->call;                                        \
    } while (0)

// A handle with no session is answered before pInfo is looked at, so a bad handle wins over a null
// pInfo. The null pointer itself is refused later, by P11Session::GetSessionInfo with
// CKR_ARGUMENTS_BAD.
CK_RV C_GetSessionInfoImpl(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    // The macro pastes its second argument after session->, so it has to be a bare member call.
    // Commas inside that call's parentheses do not split the macro argument. Both paths of the
    // macro return, so a statement added after it would not run.
    FORWARD_TO_SESSION(hSession, GetSessionInfo(pInfo));
}

// pTemplate and ulCount describe one array and must travel together. Neither is checked here, so a
// null template with a count of 2 reaches the session as it is.
CK_RV C_CreateObjectImpl(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                         CK_OBJECT_HANDLE_PTR phObject) {
    FORWARD_TO_SESSION(hSession, CreateObject(pTemplate, ulCount, phObject));
}

// No object lookup happens at this level. A zero or stale hObject goes on as a plain number, and
// the session's answer is returned unchanged.
CK_RV C_DestroyObjectImpl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    FORWARD_TO_SESSION(hSession, DestroyObject(hObject));
}

// The template is input and output at once: the caller names the attribute types and gets values
// and lengths back in the same entries. The caller's own array must therefore be passed on, not a
// copy.
CK_RV C_GetAttributeValueImpl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    FORWARD_TO_SESSION(hSession, GetAttributeValue(hObject, pTemplate, ulCount));
}

// The arguments match those of C_GetAttributeValueImpl in type and order, so the method name is
// all that separates a read from a write. The compiler would not notice if the two were exchanged.
CK_RV C_SetAttributeValueImpl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    FORWARD_TO_SESSION(hSession, SetAttributeValue(hObject, pTemplate, ulCount));
}

// The results and position of a search are fields of the P11Session, not of this layer. The later
// find calls must therefore come with the same hSession to reach the search begun here.
CK_RV C_FindObjectsInitImpl(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount) {
    FORWARD_TO_SESSION(hSession, FindObjectsInit(pTemplate, ulCount));
}

// ulMaxObjectCount is the room in phObject, counted in handles and not in bytes. The number of
// handles delivered comes back through pulObjectCount.
CK_RV C_FindObjectsImpl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                        CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    FORWARD_TO_SESSION(hSession, FindObjects(phObject, ulMaxObjectCount, pulObjectCount));
}

CK_RV C_FindObjectsFinalImpl(CK_SESSION_HANDLE hSession) {
    FORWARD_TO_SESSION(hSession, FindObjectsFinal());
}

// hKey is forwarded as a number and resolved inside the session. The operation begun lives in that
// session, so the data calls that follow must use the same hSession.
CK_RV C_EncryptInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey) {
    FORWARD_TO_SESSION(hSession, EncryptInit(pMechanism, hKey));
}

// pulEncryptedDataLen carries the room in on entry and the length out on return, so the pointer is
// forwarded and not the value behind it.
CK_RV C_EncryptImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    FORWARD_TO_SESSION(hSession, Encrypt(pData, ulDataLen, pEncryptedData, pulEncryptedDataLen));
}

// Input and output buffers have the same pointer type, so exchanging them in the forward would
// compile. Keep the input pair ahead of the output pair.
CK_RV C_EncryptUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                          CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    FORWARD_TO_SESSION(hSession,
                       EncryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen));
}

// No input is left at this point, so just the output buffer and its in-and-out length are passed.
CK_RV C_EncryptFinalImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                         CK_ULONG_PTR pulLastEncryptedPartLen) {
    FORWARD_TO_SESSION(hSession, EncryptFinal(pLastEncryptedPart, pulLastEncryptedPartLen));
}

CK_RV C_DecryptInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey) {
    FORWARD_TO_SESSION(hSession, DecryptInit(pMechanism, hKey));
}

// The encrypted data is the input here, so its length goes by value, while the length of the plain
// data goes by pointer. This is C_EncryptImpl with the roles of the buffers turned round.
CK_RV C_DecryptImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                    CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    FORWARD_TO_SESSION(hSession, Decrypt(pEncryptedData, ulEncryptedDataLen, pData, pulDataLen));
}

CK_RV C_DecryptUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                          CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    FORWARD_TO_SESSION(hSession,
                       DecryptUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen));
}

// The output pair stands alone, as in C_EncryptFinalImpl. A failed environment or handle check
// returns before either pointer is used.
CK_RV C_DecryptFinalImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                         CK_ULONG_PTR pulLastPartLen) {
    FORWARD_TO_SESSION(hSession, DecryptFinal(pLastPart, pulLastPartLen));
}

// A digest needs no key, so this is the one init of a cryptographic operation here that forwards
// the mechanism alone.
CK_RV C_DigestInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    FORWARD_TO_SESSION(hSession, DigestInit(pMechanism));
}

CK_RV C_DigestImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                   CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    FORWARD_TO_SESSION(hSession, Digest(pData, ulDataLen, pDigest, pulDigestLen));
}

// Nothing is written back to the caller but the result code. The digest comes out through
// C_DigestFinalImpl on the same session.
CK_RV C_DigestUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    FORWARD_TO_SESSION(hSession, DigestUpdate(pPart, ulPartLen));
}

CK_RV C_DigestFinalImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                        CK_ULONG_PTR pulDigestLen) {
    FORWARD_TO_SESSION(hSession, DigestFinal(pDigest, pulDigestLen));
}

CK_RV C_SignInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_OBJECT_HANDLE hKey) {
    FORWARD_TO_SESSION(hSession, SignInit(pMechanism, hKey));
}

// The signature is output, so pulSignatureLen is a pointer. C_VerifyImpl takes the same four
// arguments, but with the signature length by value.
CK_RV C_SignImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                 CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    FORWARD_TO_SESSION(hSession, Sign(pData, ulDataLen, pSignature, pulSignatureLen));
}

CK_RV C_SignUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    FORWARD_TO_SESSION(hSession, SignUpdate(pPart, ulPartLen));
}

CK_RV C_SignFinalImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                      CK_ULONG_PTR pulSignatureLen) {
    FORWARD_TO_SESSION(hSession, SignFinal(pSignature, pulSignatureLen));
}

// Sign-recover has session methods of its own, so an operation started here is continued by
// C_SignRecoverImpl and not by C_SignImpl.
CK_RV C_SignRecoverInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hKey) {
    FORWARD_TO_SESSION(hSession, SignRecoverInit(pMechanism, hKey));
}

CK_RV C_SignRecoverImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    FORWARD_TO_SESSION(hSession, SignRecover(pData, ulDataLen, pSignature, pulSignatureLen));
}

CK_RV C_VerifyInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                       CK_OBJECT_HANDLE hKey) {
    FORWARD_TO_SESSION(hSession, VerifyInit(pMechanism, hKey));
}

// Data and signature are both inputs, so both lengths go by value and no buffer is filled. The
// verdict is the returned code alone, which the macro passes on unchanged.
CK_RV C_VerifyImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                   CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    FORWARD_TO_SESSION(hSession, Verify(pData, ulDataLen, pSignature, ulSignatureLen));
}

CK_RV C_VerifyUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    FORWARD_TO_SESSION(hSession, VerifyUpdate(pPart, ulPartLen));
}

// The signature to compare with arrives only now, after the parts given to C_VerifyUpdateImpl on
// this session.
CK_RV C_VerifyFinalImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                        CK_ULONG ulSignatureLen) {
    FORWARD_TO_SESSION(hSession, VerifyFinal(pSignature, ulSignatureLen));
}

CK_RV C_VerifyRecoverInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
    FORWARD_TO_SESSION(hSession, VerifyRecoverInit(pMechanism, hKey));
}

// The signature goes in with its length by value and the data comes out with its length by
// pointer, the reverse of C_SignRecoverImpl.
CK_RV C_VerifyRecoverImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                          CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    FORWARD_TO_SESSION(hSession, VerifyRecover(pSignature, ulSignatureLen, pData, pulDataLen));
}

// The new key is reported as a handle through phKey. No key bytes pass through this function.
CK_RV C_GenerateKeyImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
    FORWARD_TO_SESSION(hSession, GenerateKey(pMechanism, pTemplate, ulCount, phKey));
}

// The two templates share their types, as do the two counts and the two result handles. Crossing
// public and private would compile, so the order must be kept: public template and count, private
// template and count, public handle, private handle.
CK_RV C_GenerateKeyPairImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                            CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                            CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                            CK_OBJECT_HANDLE_PTR phPrivateKey) {
    FORWARD_TO_SESSION(hSession,
                       GenerateKeyPair(pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                       pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey,
                                       phPrivateKey));
}

// hWrappingKey comes before hKey. Both have the same type, so exchanging them would silently ask
// for the wrapping key to be wrapped under the other key.
CK_RV C_WrapKeyImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                    CK_ULONG_PTR pulWrappedKeyLen) {
    FORWARD_TO_SESSION(hSession,
                       WrapKey(pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen));
}

// The wrapped bytes are input, hence a length by value where C_WrapKeyImpl has a pointer. The
// template describes the key to be created, whose handle comes back through phKey.
CK_RV C_UnwrapKeyImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                      CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                      CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    FORWARD_TO_SESSION(hSession, UnwrapKey(pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                                           pTemplate, ulAttributeCount, phKey));
}

// There is no output buffer: the derived key is an object described by the template and named by
// the handle put in phKey.
CK_RV C_DeriveKeyImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                      CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    FORWARD_TO_SESSION(hSession,
                       DeriveKey(pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey));
}
