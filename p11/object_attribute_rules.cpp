/*
 * Judges caller templates before an object is created, changed or read. The template-wide checks
 * look at pointers and lengths, and stop at the first bad entry. The check for changing an
 * attribute takes one entry and a snapshot of the object's state, and goes from the form of the
 * entry through permissions to its value. Nothing here modifies an object, so a caller can judge a
 * whole template before applying any of it.
 */
#include "p11/object_attribute_rules.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/objects/obj_attr.h"
#include "common/result_codes.h"
#include "common/util/convert.h"
#include "p11/attribute_arrays.h"
#include "p11/ec_point_forms.h"

namespace {

constexpr CK_ULONG kMax32 = 0xFFFFFFFFUL;

// This list is consulted by IsReadOnlyAttribute alone; CheckSetEntry adds refusals that depend on
// the object's class and current state.
const CK_ATTRIBUTE_TYPE kReadOnly[] = {
    CKA_CLASS,     CKA_KEY_TYPE,         CKA_CERTIFICATE_TYPE,  CKA_LOCAL,
    CKA_TOKEN,     CKA_PRIVATE,          CKA_MODIFIABLE,        CKA_ALWAYS_SENSITIVE,
    CKA_NEVER_EXTRACTABLE, CKA_VENDOR_KEY_FID,
};

// The attributes a certificate lets a caller change, by certificate type.
const CK_ATTRIBUTE_TYPE kX509Settable[] = {CKA_ID, CKA_SUBJECT, CKA_ISSUER};
const CK_ATTRIBUTE_TYPE kAttrCertSettable[] = {CKA_AC_ISSUER, CKA_ATTR_TYPES, CKA_ISSUER};

// The attributes whose value is a CK_BBOOL.
const CK_ATTRIBUTE_TYPE kBoolAttributes[] = {
    CKA_TOKEN,          CKA_PRIVATE,          CKA_TRUSTED,          CKA_SENSITIVE,
    CKA_ENCRYPT,        CKA_DECRYPT,          CKA_WRAP,             CKA_UNWRAP,
    CKA_SIGN,           CKA_SIGN_RECOVER,     CKA_VERIFY,           CKA_VERIFY_RECOVER,
    CKA_DERIVE,         CKA_EXTRACTABLE,      CKA_LOCAL,            CKA_NEVER_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE, CKA_MODIFIABLE,     CKA_COPYABLE,         CKA_DESTROYABLE,
    CKA_ALWAYS_AUTHENTICATE, CKA_WRAP_WITH_TRUSTED, CKA_RESET_ON_INIT, CKA_HAS_RESET,
};

const CK_ATTRIBUTE_TYPE kRsaPrivateParts[] = {
    CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT,
};

template <size_t N>
bool Contains(const CK_ATTRIBUTE_TYPE (&list)[N], CK_ATTRIBUTE_TYPE type) {
    for (CK_ATTRIBUTE_TYPE t : list) {
        if (t == type) return true;
    }
    return false;
}

// A value of the ulong set must be a CK_ULONG in 4 or 8 bytes that fits the
// 32 bits the object keeps.
bool UlongValueStorable(const CK_ATTRIBUTE& entry) {
    // Four bytes cannot exceed the kept range, so the value need not be looked at.
    if (entry.ulValueLen == sizeof(uint32_t)) return true;
    if (entry.ulValueLen != sizeof(uint64_t) || entry.pValue == nullptr) return false;
    uint64_t v = 0;
    // Copied rather than dereferenced, because a caller's buffer need not be aligned for a 64-bit
    // read. 0xFFFFFFFF passes, 0x100000000 does not.
    memcpy(&v, entry.pValue, sizeof(v));
    return v <= kMax32;
}

// CKR_ATTRIBUTE_VALUE_INVALID for a CK_BBOOL not in one byte, or a number of
// the ulong set that the object cannot keep.
CK_RV CheckValueLength(const CK_ATTRIBUTE& entry) {
    if (Contains(kBoolAttributes, entry.type) && entry.ulValueLen != sizeof(CK_BBOOL))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (IsUlongAttrType(entry.type) && !UlongValueStorable(entry))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
}

}  // namespace

CK_RV CheckTemplateArgs(const CK_ATTRIBUTE* attrs, CK_ULONG count,
                        CK_ATTRIBUTE_TYPE nullValueType) {
    if (count == 0) return CKR_OK;
    if (attrs == nullptr) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        // A NULL value of length 0 is a legal empty value. The default nullValueType has all bits
        // set, so without that argument the exemption applies to no ordinary type.
        if (attrs[i].pValue == nullptr && attrs[i].ulValueLen != 0 &&
            attrs[i].type != nullValueType)
            return CKR_ARGUMENTS_BAD;
    }
    return CKR_OK;
}

CK_RV CheckTemplateValueLengths(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    for (CK_ULONG i = 0; attrs != nullptr && i < count; ++i) {
        const CK_RV rv = CheckValueLength(attrs[i]);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

CK_ULONG TemplateValueBytes(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    const CK_ULONG kMax = std::numeric_limits<CK_ULONG>::max();
    CK_ULONG sum = 0;
    for (CK_ULONG i = 0; attrs != nullptr && i < count; ++i) {
        const CK_ULONG len = attrs[i].ulValueLen;
        // Compares with the room left instead of adding first, since unsigned addition would wrap.
        // With 5 left, a length of 5 reaches the maximum exactly and 6 saturates; after that the
        // sum stays there.
        sum = len > kMax - sum ? kMax : sum + len;
    }
    return sum;
}

bool TemplateBool(const CK_ATTRIBUTE& entry) {
    // Any non-zero byte counts as TRUE, so 0x02 does too, and the length is tested before the byte
    // is read.
    return entry.pValue != nullptr && entry.ulValueLen != 0 &&
           *static_cast<const CK_BBOOL*>(entry.pValue) != CK_FALSE;
}

bool IsReadOnlyAttribute(CK_ATTRIBUTE_TYPE type) { return Contains(kReadOnly, type); }

bool IsProtectedValue(CK_ATTRIBUTE_TYPE type, CK_OBJECT_CLASS cls) {
    if (type == CKA_VALUE) return true;
    return cls == CKO_PRIVATE_KEY && Contains(kRsaPrivateParts, type);
}

bool ReadObjectBool(const IObj* obj, CK_ATTRIBUTE_TYPE type, CK_BBOOL def, CK_BBOOL* out) {
    std::vector<uint8_t> value;
    const CK_RV rv = GetAttrBytes(obj, type, value);
    // Absence is a normal answer and yields the default. On any other failure *out keeps its old
    // content, so callers must test the result before using it.
    if (rv == CKR_VENDOR_NOT_FOUND) {
        *out = def;
        return true;
    }
    if (rv != CKR_OK) return false;
    *out = value.empty() ? def : (value[0] != CK_FALSE ? CK_TRUE : CK_FALSE);
    return true;
}

CK_RV CheckSetEntry(const SetTarget& target, const CK_ATTRIBUTE& entry) {
    const CK_ATTRIBUTE_TYPE type = entry.type;
    if (entry.pValue == nullptr && entry.ulValueLen != 0) return CKR_ARGUMENTS_BAD;
    // Type and length must fit 32 bits; where CK_ULONG is that narrow, these two tests never fire.
    if (type > kMax32) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (entry.ulValueLen > kMax32) return CKR_ATTRIBUTE_VALUE_INVALID;
    // The SO may vouch for a certificate as for a key.
    if (target.cls == CKO_CERTIFICATE && !(target.soSession_ && type == CKA_TRUSTED)) {
        // These are lists of what is allowed: for an X.509 certificate CKA_ID goes on to the later
        // checks, while CKA_VALUE is refused here. Other certificate types are not restricted by
        // this step.
        if (target.certType == CKC_X_509 && !Contains(kX509Settable, type))
            return CKR_ATTRIBUTE_READ_ONLY;
        if (target.certType == CKC_X_509_ATTR_CERT && !Contains(kAttrCertSettable, type))
            return CKR_ATTRIBUTE_READ_ONLY;
    }
    // Authentication before each use presupposes a private object, so TRUE is refused on a private
    // key that is not one; FALSE passes this step.
    if (target.cls == CKO_PRIVATE_KEY && !target.isPrivate && type == CKA_ALWAYS_AUTHENTICATE &&
        TemplateBool(entry))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (IsReadOnlyAttribute(type)) return CKR_ATTRIBUTE_READ_ONLY;
    // Only the SO vouches for a key or certificate.
    if (type == CKA_TRUSTED && !target.soSession_ && TemplateBool(entry))
        return CKR_ATTRIBUTE_READ_ONLY;
    CK_RV rv = CheckValueLength(entry);
    if (rv != CKR_OK) return rv;
    if (type == CKA_SENSITIVE || type == CKA_EXTRACTABLE) {
        // Both flags move one way only: sensitive from FALSE to TRUE, extractable from TRUE to
        // FALSE. Repeating the present value is accepted, so setting TRUE on an already sensitive
        // key is no error.
        if (type == CKA_SENSITIVE && target.sensitive && !TemplateBool(entry))
            return CKR_ATTRIBUTE_READ_ONLY;
        if (type == CKA_EXTRACTABLE && !target.extractable && TemplateBool(entry))
            return CKR_ATTRIBUTE_READ_ONLY;
    }
    if (type == CKA_EC_POINT) {
        // The conversion serves as a test of form and length; its result is dropped. With a curve
        // length of 32, a point with 24-byte coordinates fails here.
        SecureBytes xy;
        if (!NormalizeEcPoint(static_cast<const uint8_t*>(entry.pValue), entry.ulValueLen,
                              target.ecCoordLen_, xy))
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (IsArrayAttribute(type)) {
        // A trial run: the serialized bytes are discarded and only the code matters, so a
        // malformed array is refused before anything is applied.
        SecureBytes serialized;
        return SerializeArrayValue(entry, serialized);
    }
    return CKR_OK;
}
