/*
 * Builds the attribute list for key generation and answers simple questions about caller templates
 * and mechanisms. A working template starts as a copy of the caller's entries and grows by
 * defaults that never override a type already present. Only the entries are copied at the start,
 * so the caller's value buffers must outlive the object.
 */
#include "p11/key_templates.h"

#include "common/objects/obj.h"
#include "p11/object_attribute_rules.h"

WorkingTemplate::WorkingTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    if (attrs != nullptr) attrs_.assign(attrs, attrs + count);
}

bool WorkingTemplate::Has(CK_ATTRIBUTE_TYPE type) const {
    for (const CK_ATTRIBUTE& a : attrs_)
        if (a.type == type) return true;
    return false;
}

void WorkingTemplate::AddUlongIfMissing(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    if (Has(type)) return;
    ulongs_.push_back(value);
    // The entry points into the deque, whose elements keep their address when more are appended; a
    // vector could move them and leave earlier entries dangling.
    attrs_.push_back({type, &ulongs_.back(), sizeof(CK_ULONG)});
}

void WorkingTemplate::AddBytesIfMissing(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE& source) {
    if (Has(type)) return;
    const auto* p = static_cast<const uint8_t*>(source.pValue);
    // The element is created in place and filled before its address is taken, since filling may
    // allocate. A NULL source becomes an empty value with a NULL pointer and length 0, whatever
    // length the source states.
    bytes_.emplace_back();
    if (p != nullptr) bytes_.back().assign(p, p + source.ulValueLen);
    attrs_.push_back({type, bytes_.back().empty() ? nullptr : bytes_.back().data(),
                      static_cast<CK_ULONG>(bytes_.back().size())});
}

bool SecretKeyTypeOf(CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE* keyType) {
    struct Row {
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE keyType;
    };
    static const Row kRows[] = {
        {CKM_RC2_KEY_GEN, CKK_RC2},
        {CKM_RC4_KEY_GEN, CKK_RC4},
        {CKM_DES_KEY_GEN, CKK_DES},
        {CKM_DES3_KEY_GEN, CKK_DES3},
        {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET},
        {CKM_AES_KEY_GEN, CKK_AES},
        {CKM_VENDOR_SSF33_KEY_GEN, CKK_SSF33},
        {CKM_VENDOR_SCB2_KEY_GEN, CKK_SCB2},
    };
    for (const Row& row : kRows) {
        if (row.mechanism == mechanism) {
            *keyType = row.keyType;
            return true;
        }
    }
    return false;
}

bool KeyPairTypeOf(CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE* keyType) {
    switch (mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
    case CKM_RSA_X9_31_KEY_PAIR_GEN:
        *keyType = CKK_RSA;
        return true;
    case CKM_EC_KEY_PAIR_GEN:
        *keyType = CKK_EC;
        return true;
    case CKM_DH_PKCS_KEY_PAIR_GEN:
        *keyType = CKK_DH;
        return true;
    default:
        return false;
    }
}

bool NamesKeyFile(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    return FindTemplateAttribute(attrs, count, CKA_VENDOR_KEY_FID) != nullptr;
}

bool TemplateAsksToken(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    const CK_ATTRIBUTE* entry = FindTemplateAttribute(attrs, count, CKA_TOKEN);
    // An absent entry counts as FALSE, so a key is a session key unless its template asks
    // otherwise.
    return entry != nullptr && TemplateBool(*entry);
}
