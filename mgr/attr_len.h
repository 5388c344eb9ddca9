// Sizing of buffers for attribute values the module reports: a length of
// CK_UNAVAILABLE_INFORMATION, or one beyond any value a token holds, is a
// failed read, never a size to allocate (length + 1 would wrap to 0).
#ifndef MGR_ATTR_LEN_H
#define MGR_ATTR_LEN_H

#include <p11-kit/pkcs11.h>

constexpr CK_ULONG kMaxAttrValueLen = 1024 * 1024;

inline bool IsUsableAttrLen(CK_ULONG length) {
    return length != CK_UNAVAILABLE_INFORMATION && length <= kMaxAttrValueLen;
}

#endif  // MGR_ATTR_LEN_H
