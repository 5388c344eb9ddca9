/*
 * Filters context results through two switches, one listing the codes that pass, the other those
 * replaced, and derives the login rule from the session's state.
 */
#include "p11/session_crypto_support.h"

#include "common/result_codes.h"
#include "p11/p11_session.h"

namespace session_crypto {

CK_RV MapResult(CK_RV rv) {
    switch (rv) {
        case CKR_OK:
        case CKR_DEVICE_ERROR:
        case CKR_DATA_INVALID:
        case CKR_DATA_LEN_RANGE:
        case CKR_BUFFER_TOO_SMALL:
        case CKR_FUNCTION_NOT_SUPPORTED:
            return rv;
        case CKR_VENDOR_BUFFER_TOO_SMALL:
            return CKR_BUFFER_TOO_SMALL;
        // Codes not listed lose their detail: CKR_ARGUMENTS_BAD, for one, becomes
        // CKR_GENERAL_ERROR.
        default:
            return CKR_GENERAL_ERROR;
    }
}

CK_RV RawResult(CK_RV rv) {
    switch (rv) {
        case CKR_VENDOR_BUFFER_TOO_SMALL:
            return CKR_BUFFER_TOO_SMALL;
        case CKR_VENDOR_ALREADY_EXISTS:
        case CKR_VENDOR_NO_CONTAINER:
        case CKR_VENDOR_NOT_FOUND:
        case CKR_VENDOR_NOT_SUPPORTED:
            return CKR_GENERAL_ERROR;
        // Unlisted codes pass unchanged, so a new internal code needs its own case above.
        default:
            return rv;
    }
}

CK_RV CheckSignerLogin(const P11Session& session, bool keyNeedsUser) {
    CK_SESSION_INFO info;
    const CK_RV rv = session.GetSessionInfo(&info);
    if (rv != CKR_OK) return rv;
    // Comes before keyNeedsUser is looked at, so an SO session is refused even for keys that need
    // no user.
    if (info.state == CKS_RW_SO_FUNCTIONS) return CKR_USER_TYPE_INVALID;
    const bool userIn = info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
    return keyNeedsUser && !userIn ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
}

}  // namespace session_crypto
