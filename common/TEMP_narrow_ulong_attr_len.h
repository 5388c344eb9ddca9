// TEMPORARY stand-in until common/util/convert.h lands on main; delete this
// file and include "common/util/convert.h" instead.
#pragma once

#include "common/p11_types.h"

namespace temp_convert {

inline void NarrowUlongAttrLen(CK_ATTRIBUTE_TYPE type, CK_ULONG* length) {
    switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_CERTIFICATE_CATEGORY:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_VENDOR_KEY_FID:
        if (length != nullptr && *length == 8) {
            *length = 4;
        }
        break;
    default:
        break;
    }
}

}  // namespace temp_convert

using temp_convert::NarrowUlongAttrLen;
