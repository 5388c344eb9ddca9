/*
 * Screens the template of a new object, fills in its trust and history attributes from the way it
 * was made, and checks that a key carries the material it needs. SetNewObjectHistory reads the
 * sensitivity flags from the object itself, so those must be set before it runs. The material
 * check takes its list from one static rule table, through KeyMaterialTypes.
 */
#include "common/objects/obj_origin.h"

#include "common/objects/obj_attr.h"
#include "common/result_codes.h"

#include <iterator>

namespace {

const CK_ATTRIBUTE_TYPE kRsaPublicMaterial[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT};
// Only the modulus and private exponent are required; a key without the CRT parts, such as
// CKA_PRIME_1, still passes.
const CK_ATTRIBUTE_TYPE kRsaPrivateMaterial[] = {CKA_MODULUS, CKA_PRIVATE_EXPONENT};
const CK_ATTRIBUTE_TYPE kEcPublicMaterial[] = {CKA_EC_PARAMS, CKA_EC_POINT};
const CK_ATTRIBUTE_TYPE kEcPrivateMaterial[] = {CKA_EC_PARAMS, CKA_VALUE};
// Serves both DH classes: CKA_VALUE is the public value in a public key and the private value in a
// private key.
const CK_ATTRIBUTE_TYPE kDhMaterial[] = {CKA_PRIME, CKA_BASE, CKA_VALUE};
const CK_ATTRIBUTE_TYPE kSecretMaterial[] = {CKA_VALUE};

struct MaterialRule {
    CK_OBJECT_CLASS cls;
    bool anyType;  // the rule holds for every key type of the class
    // Not compared when anyType is set.
    CK_KEY_TYPE keyType;
    const CK_ATTRIBUTE_TYPE* types;
    size_t count;
};

// No two rows match the same class and key type, so their order is free. A CKO_SECRET_KEY of type
// CKK_AES takes the last row, whose key type 0 is ignored.
const MaterialRule kMaterialRules[] = {
    {CKO_PUBLIC_KEY, false, CKK_RSA, kRsaPublicMaterial, std::size(kRsaPublicMaterial)},
    {CKO_PRIVATE_KEY, false, CKK_RSA, kRsaPrivateMaterial, std::size(kRsaPrivateMaterial)},
    {CKO_PUBLIC_KEY, false, CKK_EC, kEcPublicMaterial, std::size(kEcPublicMaterial)},
    {CKO_PRIVATE_KEY, false, CKK_EC, kEcPrivateMaterial, std::size(kEcPrivateMaterial)},
    {CKO_PUBLIC_KEY, false, CKK_DH, kDhMaterial, std::size(kDhMaterial)},
    {CKO_PRIVATE_KEY, false, CKK_DH, kDhMaterial, std::size(kDhMaterial)},
    {CKO_SECRET_KEY, true, 0, kSecretMaterial, std::size(kSecretMaterial)},
};

// The first byte of a boolean template value; an empty value is FALSE.
bool EntryTrue(const CK_ATTRIBUTE& entry) {
    return entry.pValue != nullptr && entry.ulValueLen != 0 &&
           *static_cast<const CK_BBOOL*>(entry.pValue) != CK_FALSE;
}

}  // namespace

CK_RV CheckNewObjectTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count, bool soSession) {
    for (CK_ULONG i = 0; attrs != nullptr && i < count; ++i) {
        const CK_ATTRIBUTE& entry = attrs[i];
        // Refused whatever the value, even FALSE.
        if (entry.type == CKA_ALWAYS_SENSITIVE || entry.type == CKA_NEVER_EXTRACTABLE)
            return CKR_ATTRIBUTE_READ_ONLY;
        // An entry of FALSE, or an empty one, passes in any session.
        if (entry.type == CKA_TRUSTED && !soSession && EntryTrue(entry))
            return CKR_ATTRIBUTE_READ_ONLY;
    }
    return CKR_OK;
}

CK_RV SetNewObjectHistory(IObj* obj, const CK_ATTRIBUTE* attrs, CK_ULONG count, ObjOrigin origin) {
    if (obj == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_BBOOL no = CK_FALSE;
    // A value the template gave is kept, and an object without the attribute does not gain it.
    if (obj->HasAttribute(CKA_TRUSTED) && FindTemplateAttribute(attrs, count, CKA_TRUSTED) == nullptr) {
        const CK_RV rv = SetAttrTrusted(obj, &no);
        if (rv != CKR_OK) return rv;
    }
    // Leaves only when both are absent; an object with either one gets both written.
    if (!obj->HasAttribute(CKA_ALWAYS_SENSITIVE) && !obj->HasAttribute(CKA_NEVER_EXTRACTABLE))
        return CKR_OK;
    CK_BBOOL alwaysSensitive = CK_FALSE;
    CK_BBOOL neverExtractable = CK_FALSE;
    if (origin == ObjOrigin::kGenerated || origin == ObjOrigin::kDerived) {
        // Unreadable flags claim nothing.
        CK_BBOOL sensitive = CK_FALSE;
        CK_BBOOL extractable = CK_TRUE;
        if (GetAttrSensitive(obj, &sensitive) != CKR_OK) sensitive = CK_FALSE;
        if (GetAttrExtractable(obj, &extractable) != CKR_OK) extractable = CK_TRUE;
        // A generated key with CKA_SENSITIVE TRUE and CKA_EXTRACTABLE TRUE ends as always
        // sensitive, but not as never extractable.
        alwaysSensitive = sensitive != CK_FALSE ? CK_TRUE : CK_FALSE;
        neverExtractable = extractable == CK_FALSE ? CK_TRUE : CK_FALSE;
    }
    CK_RV rv = SetAttrAlwaysSensitive(obj, &alwaysSensitive);
    if (rv == CKR_OK) rv = SetAttrNeverExtractable(obj, &neverExtractable);
    return rv;
}

const CK_ATTRIBUTE_TYPE* KeyMaterialTypes(CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType,
                                          size_t* count) {
    for (const MaterialRule& rule : kMaterialRules) {
        if (rule.cls == cls && (rule.anyType || rule.keyType == keyType)) {
            if (count != nullptr) *count = rule.count;
            return rule.types;
        }
    }
    if (count != nullptr) *count = 0;
    return nullptr;
}

CK_RV CheckKeyMaterial(const IObj* obj) {
    if (obj == nullptr) return CKR_ARGUMENTS_BAD;
    CK_ULONG cls = 0;
    CK_ULONG keyType = 0;
    if (GetAttrClass(obj, &cls) != CKR_OK) return CKR_TEMPLATE_INCOMPLETE;
    if (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY) return CKR_OK;
    // Secret keys need a readable key type too, although their rule ignores it.
    if (GetAttrKeyType(obj, &keyType) != CKR_OK) return CKR_TEMPLATE_INCOMPLETE;
    size_t count = 0;
    const CK_ATTRIBUTE_TYPE* types = KeyMaterialTypes(cls, keyType, &count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t len = 0;
        // The null buffer asks for the length alone, so no key value is copied here.
        if (obj->GetAttribute(static_cast<uint32_t>(types[i]), nullptr, &len) != CKR_OK || len == 0)
            return CKR_TEMPLATE_INCOMPLETE;
    }
    return CKR_OK;
}
