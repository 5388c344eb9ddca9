// The functions that work on one session: after the environment checks they
// hand every argument after the session handle to the session found.
#include "p11/p11_impl.h"
#include "p11/p11_prologue.h"

namespace {

// The session operations are not in this build yet: a session found here
// could not serve the call.
CK_RV ForwardToSession(CK_SESSION_HANDLE hSession) {
    P11Session* session = nullptr;
    const CK_RV rv = RequireSession(hSession, &session);
    if (rv != CKR_OK) return rv;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

CK_RV C_GetSessionInfoImpl(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_CreateObjectImpl(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR, CK_ULONG,
                         CK_OBJECT_HANDLE_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_DestroyObjectImpl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE) {
    return ForwardToSession(hSession);
}

CK_RV C_GetAttributeValueImpl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                              CK_ULONG) {
    return ForwardToSession(hSession);
}

CK_RV C_SetAttributeValueImpl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                              CK_ULONG) {
    return ForwardToSession(hSession);
}

CK_RV C_FindObjectsInitImpl(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return ForwardToSession(hSession);
}

CK_RV C_FindObjectsImpl(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_FindObjectsFinalImpl(CK_SESSION_HANDLE hSession) { return ForwardToSession(hSession); }

CK_RV C_EncryptInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return ForwardToSession(hSession);
}

CK_RV C_EncryptImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_EncryptUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                          CK_ULONG_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_EncryptFinalImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_DecryptInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return ForwardToSession(hSession);
}

CK_RV C_DecryptImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_DecryptUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                          CK_ULONG_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_DecryptFinalImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_DigestInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_DigestImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_DigestUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    return ForwardToSession(hSession);
}

CK_RV C_DigestFinalImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_SignInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return ForwardToSession(hSession);
}

CK_RV C_SignImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_SignUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    return ForwardToSession(hSession);
}

CK_RV C_SignFinalImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_SignRecoverInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return ForwardToSession(hSession);
}

CK_RV C_SignRecoverImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                        CK_ULONG_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_VerifyInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return ForwardToSession(hSession);
}

CK_RV C_VerifyImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
    return ForwardToSession(hSession);
}

CK_RV C_VerifyUpdateImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    return ForwardToSession(hSession);
}

CK_RV C_VerifyFinalImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    return ForwardToSession(hSession);
}

CK_RV C_VerifyRecoverInitImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return ForwardToSession(hSession);
}

CK_RV C_VerifyRecoverImpl(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                          CK_ULONG_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_GenerateKeyImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                        CK_OBJECT_HANDLE_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_GenerateKeyPairImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR,
                            CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR,
                            CK_OBJECT_HANDLE_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_WrapKeyImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                    CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_UnwrapKeyImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                      CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return ForwardToSession(hSession);
}

CK_RV C_DeriveKeyImpl(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                      CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return ForwardToSession(hSession);
}
