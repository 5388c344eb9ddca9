// Typed reads and writes of object attributes. Each answers the CK_RV of the
// IObj call it makes; a NULL object or output gives CKR_ARGUMENTS_BAD.
#pragma once

#include "common/objects/obj.h"
#include "common/result_codes.h"

#include <vector>

// Reads a value of at most 4 bytes into a zeroed 32-bit number; *out gets it
// on success and is left alone on failure.
CK_RV GetAttrUlong(const IObj* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG* out);
// Reads into a single byte. A longer stored value gives CKR_VENDOR_BUFFER_TOO_SMALL and leaves
// *out unchanged; an empty one reads as CK_FALSE, because the buffer is zeroed before the copy.
CK_RV GetAttrBool(const IObj* obj, CK_ATTRIBUTE_TYPE type, CK_BBOOL* out);

// An absent attribute gives CKR_VENDOR_NOT_FOUND and leaves the vector as it
// was; an empty one clears it.
template <class Alloc>
CK_RV GetAttrBytes(const IObj* obj, CK_ATTRIBUTE_TYPE type, std::vector<uint8_t, Alloc>& out) {
    if (obj == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Attribute keys are 32-bit, so a wider type cannot be present. Without this test the cast
    // below would drop the high bits and read some other attribute.
    if (type > 0xFFFFFFFFUL) {
        return CKR_VENDOR_NOT_FOUND;
    }
    const uint32_t t = static_cast<uint32_t>(type);
    uint32_t len = 0;
    // The first call passes NULL to learn the size: for a 256-byte modulus it sets len to 256, and
    // the vector is then made exactly that long.
    CK_RV rv = obj->GetAttribute(t, nullptr, &len);
    if (rv != CKR_OK) {
        return rv;
    }
    // The bytes go into a local vector first, so a failure of the second read leaves out
    // untouched. It has the caller's allocator type, as the two are swapped at the end.
    std::vector<uint8_t, Alloc> value(len);
    // An empty vector may give NULL from data(), which GetAttribute takes as a size query, so an
    // empty value skips the second call.
    if (len != 0) {
        rv = obj->GetAttribute(t, value.data(), &len);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    // Swapping avoids another copy of the bytes; the earlier contents of out move to the local
    // vector and are freed through Alloc on return.
    out.swap(value);
    return CKR_OK;
}

// Stores the one byte at *value. A type above 32 bits gives CKR_ARGUMENTS_BAD here, where the
// readers answer CKR_VENDOR_NOT_FOUND, and so does a NULL value.
CK_RV SetAttrBool(IObj* obj, CK_ATTRIBUTE_TYPE type, const CK_BBOOL* value);
// Values above 32 bits are refused with CKR_ARGUMENTS_BAD.
CK_RV SetAttrUlong(IObj* obj, CK_ATTRIBUTE_TYPE type, const CK_ULONG* value);
// Replaces the attribute with the whole vector. An empty vector stores an empty value, which later
// reads as present with length 0.
template <class Alloc>
CK_RV SetAttrBytes(IObj* obj, CK_ATTRIBUTE_TYPE type, const std::vector<uint8_t, Alloc>& value) {
    // The size is tested as well, since the cast would turn 0x100000002 bytes into a length of 2
    // and store a truncated value.
    if (obj == nullptr || type > 0xFFFFFFFFUL || value.size() > 0xFFFFFFFFUL) {
        return CKR_ARGUMENTS_BAD;
    }
    return obj->SetAttribute(static_cast<uint32_t>(type), value.data(),
                             static_cast<uint32_t>(value.size()));
}

// The key's card file identifier into a 32-bit variable, which keeps its
// value when the attribute cannot be read.
CK_RV GetAttrKeyFid(const IObj* obj, uint32_t& fid);

// These macros paste Name onto GetAttr or SetAttr and fix the attribute type: (Class, CKA_CLASS)
// makes GetAttrClass(obj, out), which calls GetAttrUlong(obj, CKA_CLASS, out). The inline keyword
// lets several source files include the definitions.
#define CSP11_ATTR_ULONG_GETTER(Name, Type) \
    inline CK_RV GetAttr##Name(const IObj* obj, CK_ULONG* out) { return GetAttrUlong(obj, Type, out); }
#define CSP11_ATTR_BOOL_GETTER(Name, Type) \
    inline CK_RV GetAttr##Name(const IObj* obj, CK_BBOOL* out) { return GetAttrBool(obj, Type, out); }
// The byte getters are templates, so they take vectors with any allocator and need no inline.
#define CSP11_ATTR_BYTES_GETTER(Name, Type)                                         \
    template <class Alloc>                                                          \
    CK_RV GetAttr##Name(const IObj* obj, std::vector<uint8_t, Alloc>& out) {        \
        return GetAttrBytes(obj, Type, out);                                        \
    }
#define CSP11_ATTR_BOOL_SETTER(Name, Type) \
    inline CK_RV SetAttr##Name(IObj* obj, const CK_BBOOL* value) { return SetAttrBool(obj, Type, value); }
// The number goes by pointer, so a NULL reaches SetAttrUlong and is refused there.
#define CSP11_ATTR_ULONG_SETTER(Name, Type) \
    inline CK_RV SetAttr##Name(IObj* obj, const CK_ULONG* value) { return SetAttrUlong(obj, Type, value); }

// The KeyFid line of this group overloads the GetAttrKeyFid declared above: this one takes a
// CK_ULONG pointer, the other a uint32_t reference, and the argument picks between them.
CSP11_ATTR_ULONG_GETTER(Class, CKA_CLASS)
CSP11_ATTR_ULONG_GETTER(KeyType, CKA_KEY_TYPE)
CSP11_ATTR_ULONG_GETTER(CertificateType, CKA_CERTIFICATE_TYPE)
CSP11_ATTR_ULONG_GETTER(ModulusBits, CKA_MODULUS_BITS)
CSP11_ATTR_ULONG_GETTER(ValueLen, CKA_VALUE_LEN)
CSP11_ATTR_ULONG_GETTER(ValueBits, CKA_VALUE_BITS)
CSP11_ATTR_ULONG_GETTER(KeyFid, CKA_VENDOR_KEY_FID)

CSP11_ATTR_BOOL_GETTER(Token, CKA_TOKEN)
CSP11_ATTR_BOOL_GETTER(Private, CKA_PRIVATE)
CSP11_ATTR_BOOL_GETTER(Modifiable, CKA_MODIFIABLE)
CSP11_ATTR_BOOL_GETTER(Destroyable, CKA_DESTROYABLE)
CSP11_ATTR_BOOL_GETTER(Encrypt, CKA_ENCRYPT)
CSP11_ATTR_BOOL_GETTER(Decrypt, CKA_DECRYPT)
CSP11_ATTR_BOOL_GETTER(Sign, CKA_SIGN)
CSP11_ATTR_BOOL_GETTER(SignRecover, CKA_SIGN_RECOVER)
CSP11_ATTR_BOOL_GETTER(Verify, CKA_VERIFY)
CSP11_ATTR_BOOL_GETTER(VerifyRecover, CKA_VERIFY_RECOVER)
CSP11_ATTR_BOOL_GETTER(Sensitive, CKA_SENSITIVE)
CSP11_ATTR_BOOL_GETTER(Extractable, CKA_EXTRACTABLE)
CSP11_ATTR_BOOL_GETTER(AlwaysAuthenticate, CKA_ALWAYS_AUTHENTICATE)

CSP11_ATTR_BYTES_GETTER(Value, CKA_VALUE)
CSP11_ATTR_BYTES_GETTER(Modulus, CKA_MODULUS)
CSP11_ATTR_BYTES_GETTER(PublicExponent, CKA_PUBLIC_EXPONENT)
CSP11_ATTR_BYTES_GETTER(PrivateExponent, CKA_PRIVATE_EXPONENT)
CSP11_ATTR_BYTES_GETTER(Prime1, CKA_PRIME_1)
CSP11_ATTR_BYTES_GETTER(Prime2, CKA_PRIME_2)
CSP11_ATTR_BYTES_GETTER(Exponent1, CKA_EXPONENT_1)
CSP11_ATTR_BYTES_GETTER(Exponent2, CKA_EXPONENT_2)
CSP11_ATTR_BYTES_GETTER(Coefficient, CKA_COEFFICIENT)
CSP11_ATTR_BYTES_GETTER(EcParams, CKA_EC_PARAMS)
CSP11_ATTR_BYTES_GETTER(EcPoint, CKA_EC_POINT)
CSP11_ATTR_BYTES_GETTER(Prime, CKA_PRIME)
CSP11_ATTR_BYTES_GETTER(Base, CKA_BASE)

// One setter per boolean that the object classes default.
CSP11_ATTR_BOOL_SETTER(Token, CKA_TOKEN)
CSP11_ATTR_BOOL_SETTER(Private, CKA_PRIVATE)
CSP11_ATTR_BOOL_SETTER(Modifiable, CKA_MODIFIABLE)
CSP11_ATTR_BOOL_SETTER(Destroyable, CKA_DESTROYABLE)
CSP11_ATTR_BOOL_SETTER(Trusted, CKA_TRUSTED)
CSP11_ATTR_BOOL_SETTER(Derive, CKA_DERIVE)
CSP11_ATTR_BOOL_SETTER(Local, CKA_LOCAL)
CSP11_ATTR_BOOL_SETTER(Encrypt, CKA_ENCRYPT)
CSP11_ATTR_BOOL_SETTER(Decrypt, CKA_DECRYPT)
CSP11_ATTR_BOOL_SETTER(Sign, CKA_SIGN)
CSP11_ATTR_BOOL_SETTER(SignRecover, CKA_SIGN_RECOVER)
CSP11_ATTR_BOOL_SETTER(Verify, CKA_VERIFY)
CSP11_ATTR_BOOL_SETTER(VerifyRecover, CKA_VERIFY_RECOVER)
CSP11_ATTR_BOOL_SETTER(Wrap, CKA_WRAP)
CSP11_ATTR_BOOL_SETTER(Unwrap, CKA_UNWRAP)
CSP11_ATTR_BOOL_SETTER(Sensitive, CKA_SENSITIVE)
CSP11_ATTR_BOOL_SETTER(Extractable, CKA_EXTRACTABLE)
CSP11_ATTR_BOOL_SETTER(AlwaysSensitive, CKA_ALWAYS_SENSITIVE)
CSP11_ATTR_BOOL_SETTER(NeverExtractable, CKA_NEVER_EXTRACTABLE)
CSP11_ATTR_BOOL_SETTER(AlwaysAuthenticate, CKA_ALWAYS_AUTHENTICATE)
CSP11_ATTR_BOOL_SETTER(WrapWithTrusted, CKA_WRAP_WITH_TRUSTED)

CSP11_ATTR_ULONG_SETTER(ModulusBits, CKA_MODULUS_BITS)
CSP11_ATTR_ULONG_SETTER(CertificateCategory, CKA_CERTIFICATE_CATEGORY)

template <class Alloc>
CK_RV SetAttrValue(IObj* obj, const std::vector<uint8_t, Alloc>& value) {
    // An empty vector leaves CKA_VALUE present but empty; it does not remove it.
    return SetAttrBytes(obj, CKA_VALUE, value);
}

#undef CSP11_ATTR_ULONG_GETTER
#undef CSP11_ATTR_BOOL_GETTER
#undef CSP11_ATTR_BYTES_GETTER
#undef CSP11_ATTR_BOOL_SETTER
#undef CSP11_ATTR_ULONG_SETTER
