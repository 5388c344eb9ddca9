/*
 * Narrows attribute types and numbers from CK_ULONG, which may be 64 bits wide, to the 32-bit keys
 * and 4-byte values that IObj stores. Each function checks its arguments before casting, and the
 * accessors then make one IObj call and pass on its result. GetAttrKeyFid goes through
 * GetAttrUlong and so shares its checks.
 */
#include "common/objects/obj_attr.h"

namespace {

constexpr CK_ULONG kMax32 = 0xFFFFFFFFUL;

}  // namespace

CK_RV GetAttrUlong(const IObj* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG* out) {
    if (obj == nullptr || out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // No stored type exceeds 32 bits, so a larger one is simply absent; casting it untested would
    // make 0x100000003 look up type 3.
    if (type > kMax32) {
        return CKR_VENDOR_NOT_FOUND;
    }
    uint32_t value = 0;
    uint32_t len = sizeof(value);
    // The buffer is zeroed before the copy, so an empty value reads as 0, while a value of five
    // bytes or more gives CKR_VENDOR_BUFFER_TOO_SMALL.
    const CK_RV rv = obj->GetAttribute(static_cast<uint32_t>(type), &value, &len);
    if (rv == CKR_OK) {
        *out = value;
    }
    return rv;
}

CK_RV GetAttrBool(const IObj* obj, CK_ATTRIBUTE_TYPE type, CK_BBOOL* out) {
    if (obj == nullptr || out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (type > kMax32) {
        return CKR_VENDOR_NOT_FOUND;
    }
    uint32_t len = sizeof(CK_BBOOL);
    return obj->GetAttribute(static_cast<uint32_t>(type), out, &len);
}

CK_RV SetAttrBool(IObj* obj, CK_ATTRIBUTE_TYPE type, const CK_BBOOL* value) {
    if (obj == nullptr || value == nullptr || type > kMax32) {
        return CKR_ARGUMENTS_BAD;
    }
    return obj->SetAttribute(static_cast<uint32_t>(type), value, sizeof(CK_BBOOL));
}

CK_RV SetAttrUlong(IObj* obj, CK_ATTRIBUTE_TYPE type, const CK_ULONG* value) {
    if (obj == nullptr || value == nullptr || type > kMax32 || *value > kMax32) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t narrow = static_cast<uint32_t>(*value);
    return obj->SetAttribute(static_cast<uint32_t>(type), &narrow, sizeof(narrow));
}

CK_RV GetAttrKeyFid(const IObj* obj, uint32_t& fid) {
    CK_ULONG value = 0;
    const CK_RV rv = GetAttrUlong(obj, CKA_VENDOR_KEY_FID, &value);
    if (rv == CKR_OK) {
        fid = static_cast<uint32_t>(value);
    }
    return rv;
}
