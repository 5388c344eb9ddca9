/*
 * Registers the RSA private and public key classes and validates them in two steps. ValidateLeaf
 * checks for CKK_RSA and fills the lists below; the private or public base then checks the class
 * and its required attributes and fills the rest. A failed first step is returned without running
 * the second.
 */
#include "common/objects/obj_key_rsa.h"

#include <iterator>
#include <memory>

namespace {

// The uses that ObjKeyPrivate requires are all on, with the key sensitive and not extractable. The
// key's numbers, down to the CRT parts, default to empty, so leaving them out is not an error in
// this step.
const ObjAttrDefault kKeyPrivateRSADefaults[] = {
    {CKA_SENSITIVE, ObjDefaultKind::kTrue},
    {CKA_DECRYPT, ObjDefaultKind::kTrue},
    {CKA_SIGN, ObjDefaultKind::kTrue},
    {CKA_SIGN_RECOVER, ObjDefaultKind::kTrue},
    {CKA_UNWRAP, ObjDefaultKind::kTrue},
    {CKA_EXTRACTABLE, ObjDefaultKind::kFalse},
    {CKA_ALWAYS_SENSITIVE, ObjDefaultKind::kTrue},
    {CKA_NEVER_EXTRACTABLE, ObjDefaultKind::kTrue},
    {CKA_MODULUS, ObjDefaultKind::kEmpty},
    {CKA_PUBLIC_EXPONENT, ObjDefaultKind::kEmpty},
    {CKA_PRIVATE_EXPONENT, ObjDefaultKind::kEmpty},
    {CKA_PRIME_1, ObjDefaultKind::kEmpty},
    {CKA_PRIME_2, ObjDefaultKind::kEmpty},
    {CKA_EXPONENT_1, ObjDefaultKind::kEmpty},
    {CKA_EXPONENT_2, ObjDefaultKind::kEmpty},
    {CKA_COEFFICIENT, ObjDefaultKind::kEmpty},
};

// CKA_MODULUS_BITS is a number, so it defaults to zero where the byte strings default to empty; it
// is not worked out from CKA_MODULUS here.
const ObjAttrDefault kKeyPublicRSADefaults[] = {
    {CKA_ENCRYPT, ObjDefaultKind::kTrue},
    {CKA_VERIFY, ObjDefaultKind::kTrue},
    {CKA_VERIFY_RECOVER, ObjDefaultKind::kTrue},
    {CKA_WRAP, ObjDefaultKind::kTrue},
    {CKA_MODULUS, ObjDefaultKind::kEmpty},
    {CKA_MODULUS_BITS, ObjDefaultKind::kUlongZero},
    {CKA_PUBLIC_EXPONENT, ObjDefaultKind::kEmpty},
};

ObjPtr CreateKeyPrivateRSA() {
    return std::make_shared<ObjKeyPrivateRSA>();
}

ObjPtr CreateKeyPublicRSA() {
    return std::make_shared<ObjKeyPublicRSA>();
}

// Made when the module is loaded, before any call into it.
const int kRegistered =
    RegisterObjCreator(CKO_PRIVATE_KEY, CKK_RSA, CreateKeyPrivateRSA) +
    RegisterObjCreator(CKO_PUBLIC_KEY, CKK_RSA, CreateKeyPublicRSA);

}  // namespace

ObjKeyPrivateRSA::~ObjKeyPrivateRSA() = default;

CK_RV ObjKeyPrivateRSA::Validate() {
    const CK_RV rv = ValidateLeaf(CKK_RSA, kKeyPrivateRSADefaults, std::size(kKeyPrivateRSADefaults));
    return rv == CKR_OK ? ObjKeyPrivate::Validate() : rv;
}

ObjKeyPublicRSA::~ObjKeyPublicRSA() = default;

CK_RV ObjKeyPublicRSA::Validate() {
    const CK_RV rv = ValidateLeaf(CKK_RSA, kKeyPublicRSADefaults, std::size(kKeyPublicRSADefaults));
    return rv == CKR_OK ? ObjKeyPublic::Validate() : rv;
}
