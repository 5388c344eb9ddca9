// The object operations of a session. Not built yet: every call answers
// CKR_FUNCTION_NOT_SUPPORTED.
#include "p11/p11_session.h"

CK_RV P11Session::CreateObject(CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV P11Session::DestroyObject(CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV P11Session::GetAttributeValue(CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV P11Session::SetAttributeValue(CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV P11Session::FindObjectsInit(CK_ATTRIBUTE_PTR, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV P11Session::FindObjects(CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV P11Session::FindObjectsFinal() { return CKR_FUNCTION_NOT_SUPPORTED; }
