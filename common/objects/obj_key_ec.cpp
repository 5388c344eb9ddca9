/*
 * Registers the EC private and public key classes and supplies what sets them apart: the CKK_EC
 * check and their defaults. The leaf step must succeed before the base Validate runs, since the
 * base tests for usage flags that these lists fill in.
 */
#include "common/objects/obj_key_ec.h"

#include <iterator>
#include <memory>

namespace {

// Of the usage flags only CKA_SIGN is true. CKA_DERIVE is not listed, so it is left to the default
// of ObjKey, which is false.
const ObjAttrDefault kKeyPrivateECDefaults[] = {
    {CKA_SENSITIVE, ObjDefaultKind::kTrue},
    {CKA_DECRYPT, ObjDefaultKind::kFalse},
    {CKA_SIGN, ObjDefaultKind::kTrue},
    {CKA_SIGN_RECOVER, ObjDefaultKind::kFalse},
    {CKA_UNWRAP, ObjDefaultKind::kFalse},
    {CKA_EXTRACTABLE, ObjDefaultKind::kFalse},
    {CKA_ALWAYS_SENSITIVE, ObjDefaultKind::kTrue},
    {CKA_NEVER_EXTRACTABLE, ObjDefaultKind::kTrue},
    {CKA_EC_PARAMS, ObjDefaultKind::kEmpty},
    {CKA_EC_POINT, ObjDefaultKind::kEmpty},
};

// The first four entries are the ones ObjKeyPublic requires, here all true.
const ObjAttrDefault kKeyPublicECDefaults[] = {
    {CKA_ENCRYPT, ObjDefaultKind::kTrue},
    {CKA_VERIFY, ObjDefaultKind::kTrue},
    {CKA_VERIFY_RECOVER, ObjDefaultKind::kTrue},
    {CKA_WRAP, ObjDefaultKind::kTrue},
    {CKA_EC_PARAMS, ObjDefaultKind::kEmpty},
    {CKA_EC_POINT, ObjDefaultKind::kEmpty},
};

ObjPtr CreateKeyPrivateEC() {
    return std::make_shared<ObjKeyPrivateEC>();
}

ObjPtr CreateKeyPublicEC() {
    return std::make_shared<ObjKeyPublicEC>();
}

// Made when the module is loaded, before any call into it.
const int kRegistered =
    RegisterObjCreator(CKO_PRIVATE_KEY, CKK_EC, CreateKeyPrivateEC) +
    RegisterObjCreator(CKO_PUBLIC_KEY, CKK_EC, CreateKeyPublicEC);

}  // namespace

ObjKeyPrivateEC::~ObjKeyPrivateEC() = default;

CK_RV ObjKeyPrivateEC::Validate() {
    // A key type other than CKK_EC returns from here with no EC default filled.
    const CK_RV rv = ValidateLeaf(CKK_EC, kKeyPrivateECDefaults, std::size(kKeyPrivateECDefaults));
    return rv == CKR_OK ? ObjKeyPrivate::Validate() : rv;
}

ObjKeyPublicEC::~ObjKeyPublicEC() = default;

CK_RV ObjKeyPublicEC::Validate() {
    const CK_RV rv = ValidateLeaf(CKK_EC, kKeyPublicECDefaults, std::size(kKeyPublicECDefaults));
    return rv == CKR_OK ? ObjKeyPublic::Validate() : rv;
}
