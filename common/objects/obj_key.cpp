/*
 * Holds the validation shared by all keys and by the private, public and secret classes. A leaf
 * first calls ValidateLeaf for its key type and defaults, then the Validate of its key class here,
 * which also runs ObjKey::Validate. The order matters: Require tests for attributes that the leaf
 * lists supply, so running it first would reject a template that leaves them out. The first result
 * other than CKR_OK is returned, and defaults filled before it are not taken back here.
 */
#include "common/objects/obj_key.h"

#include "common/objects/obj_attr.h"

namespace {

// Applied after the leaf's list; the DH lists name CKA_DERIVE too, with true.
const ObjAttrDefault kKeyDefaults[] = {
    {CKA_ID, ObjDefaultKind::kEmpty},      {CKA_START_DATE, ObjDefaultKind::kEmpty},
    {CKA_END_DATE, ObjDefaultKind::kEmpty}, {CKA_DERIVE, ObjDefaultKind::kFalse},
    {CKA_LOCAL, ObjDefaultKind::kFalse},
};

const ObjAttrDefault kSubjectDefault[] = {
    {CKA_SUBJECT, ObjDefaultKind::kEmpty},
};

// Required rather than defaulted, as some values depend on the key type: the leaf lists give
// CKA_DECRYPT true for RSA but false for EC and DH.
const CK_ATTRIBUTE_TYPE kPrivateRequired[] = {
    CKA_SENSITIVE, CKA_DECRYPT,   CKA_SIGN,            CKA_SIGN_RECOVER,
    CKA_UNWRAP,    CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE,
};

const ObjAttrDefault kPrivateDefaults[] = {
    {CKA_WRAP_WITH_TRUSTED, ObjDefaultKind::kFalse},
    {CKA_ALWAYS_AUTHENTICATE, ObjDefaultKind::kFalse},
};

// The leaf lists supply these four: all true for RSA and EC, all false for DH.
const CK_ATTRIBUTE_TYPE kPublicRequired[] = {
    CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP,
};

const ObjAttrDefault kPublicDefaults[] = {
    {CKA_TRUSTED, ObjDefaultKind::kTrue},
};

// Secret keys share this one list, so their leaves pass none and no required list is needed.
const ObjAttrDefault kSecretDefaults[] = {
    {CKA_SENSITIVE, ObjDefaultKind::kFalse},
    {CKA_ENCRYPT, ObjDefaultKind::kTrue},
    {CKA_DECRYPT, ObjDefaultKind::kTrue},
    {CKA_SIGN, ObjDefaultKind::kFalse},
    {CKA_VERIFY, ObjDefaultKind::kFalse},
    {CKA_WRAP, ObjDefaultKind::kFalse},
    {CKA_UNWRAP, ObjDefaultKind::kFalse},
    {CKA_EXTRACTABLE, ObjDefaultKind::kTrue},
    {CKA_ALWAYS_SENSITIVE, ObjDefaultKind::kFalse},
    {CKA_NEVER_EXTRACTABLE, ObjDefaultKind::kFalse},
    {CKA_VALUE, ObjDefaultKind::kEmpty},
    {CKA_WRAP_WITH_TRUSTED, ObjDefaultKind::kFalse},
    {CKA_TRUSTED, ObjDefaultKind::kTrue},
};

}  // namespace

ObjKey::~ObjKey() = default;

CK_RV ObjKey::Validate() {
    // Any key type will do here; comparing its value is the leaf's part, in ValidateLeaf.
    CK_RV rv = HasAttribute(CKA_KEY_TYPE) ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
    if (rv == CKR_OK) rv = ApplyDefaults(kKeyDefaults);
    if (rv == CKR_OK) rv = ObjStorage::Validate();
    return rv;
}

CK_RV ObjKey::ValidateLeaf(CK_KEY_TYPE keyType, const ObjAttrDefault* list, size_t count) {
    const CK_RV rv = CheckUlong(CKA_KEY_TYPE, keyType);
    // A wrong key type returns before the list is applied. With NULL and a count of 0 this is a
    // check of the type alone.
    return rv == CKR_OK ? ApplyDefaults(list, count) : rv;
}

ObjKeyPrivate::~ObjKeyPrivate() = default;

CK_RV ObjKeyPrivate::Validate() {
    // Unlike in the public and secret classes, the key-wide step comes first here, so its failure
    // is reported ahead of a wrong class.
    CK_RV rv = ObjKey::Validate();
    if (rv != CKR_OK) {
        return rv;
    }
    // A class value that cannot be read as 4 bytes answers the read's own
    // result here.
    CK_ULONG objClass = 0;
    rv = GetAttrClass(this, &objClass);
    if (rv != CKR_OK) {
        return rv;
    }
    if (objClass != CKO_PRIVATE_KEY) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    rv = ApplyDefaults(kSubjectDefault);
    if (rv == CKR_OK) rv = Require(kPrivateRequired);
    if (rv == CKR_OK) rv = ApplyDefaults(kPrivateDefaults);
    return rv;
}

ObjKeyPublic::~ObjKeyPublic() = default;

CK_RV ObjKeyPublic::Validate() {
    CK_RV rv = CheckUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    if (rv == CKR_OK) rv = ApplyDefaults(kSubjectDefault);
    if (rv == CKR_OK) rv = Require(kPublicRequired);
    if (rv == CKR_OK) rv = ApplyDefaults(kPublicDefaults);
    if (rv == CKR_OK) rv = ObjKey::Validate();
    return rv;
}

ObjKeySecret::~ObjKeySecret() = default;

CK_RV ObjKeySecret::Validate() {
    CK_RV rv = CheckUlong(CKA_CLASS, CKO_SECRET_KEY);
    if (rv == CKR_OK) rv = ApplyDefaults(kSecretDefaults);
    if (rv == CKR_OK) rv = ObjKey::Validate();
    return rv;
}
