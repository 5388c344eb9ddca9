// Steps shared by the cryptographic operations of a session: how context
// results reach the caller, the 32-bit lengths of the contexts against the
// caller's CK_ULONG, and the login rule of signing and decryption.
#pragma once

#include <cstdint>

#include "common/p11_types.h"

class P11Session;

namespace session_crypto {

// The largest length a context takes or reports.
constexpr CK_ULONG kMaxContextLen = 0xFFFFFFFFu;

// Results of encryption, decryption, digesting and signing: the codes a
// caller can act on pass (CKR_FUNCTION_NOT_SUPPORTED: no multi-part form),
// the internal too-small code becomes CKR_BUFFER_TOO_SMALL, everything else
// CKR_GENERAL_ERROR.
CK_RV MapResult(CK_RV rv);

// Results of verification: passed as the context reports them, except the
// module's internal codes, which are no PKCS#11 codes.
CK_RV RawResult(CK_RV rv);

// Whether a caller's input length fits a context.
inline bool FitsContext(CK_ULONG len) { return len <= kMaxContextLen; }

// The caller's output capacity as a context length: what is above the
// context's range is never needed.
inline uint32_t ClampCapacity(CK_ULONG capacity) {
    return capacity > kMaxContextLen ? static_cast<uint32_t>(kMaxContextLen)
                                     : static_cast<uint32_t>(capacity);
}

// The login rule of signing, sign-recovery and decryption, the same at Init
// and at every data call: an SO session answers CKR_USER_TYPE_INVALID; a
// key that needs the user (token key or private session key) answers
// CKR_USER_NOT_LOGGED_IN while the user is not logged in.
CK_RV CheckSignerLogin(const P11Session& session, bool keyNeedsUser);

}  // namespace session_crypto
