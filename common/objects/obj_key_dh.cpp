/*
 * Registers and validates Diffie-Hellman private and public keys. Each Validate checks for CKK_DH
 * and fills its own list through ValidateLeaf, then hands over to the private or public base,
 * which requires several attributes from that list.
 */
#include "common/objects/obj_key_dh.h"

#include <iterator>
#include <memory>

namespace {

// The first eight entries are the ones ObjKeyPrivate requires. CKA_DERIVE is the only use switched
// on, and it is filled in before ObjKey applies its own default of false.
const ObjAttrDefault kKeyPrivateDHDefaults[] = {
    {CKA_SENSITIVE, ObjDefaultKind::kTrue},
    {CKA_DECRYPT, ObjDefaultKind::kFalse},
    {CKA_SIGN, ObjDefaultKind::kFalse},
    {CKA_SIGN_RECOVER, ObjDefaultKind::kFalse},
    {CKA_UNWRAP, ObjDefaultKind::kFalse},
    {CKA_EXTRACTABLE, ObjDefaultKind::kFalse},
    {CKA_ALWAYS_SENSITIVE, ObjDefaultKind::kTrue},
    {CKA_NEVER_EXTRACTABLE, ObjDefaultKind::kTrue},
    {CKA_DERIVE, ObjDefaultKind::kTrue},
    {CKA_PRIME, ObjDefaultKind::kEmpty},
    {CKA_BASE, ObjDefaultKind::kEmpty},
    {CKA_VALUE, ObjDefaultKind::kEmpty},
    {CKA_VALUE_BITS, ObjDefaultKind::kEmpty},
};

// The first four entries meet the required list of ObjKeyPublic; derivation is again the one use
// switched on.
const ObjAttrDefault kKeyPublicDHDefaults[] = {
    {CKA_ENCRYPT, ObjDefaultKind::kFalse},
    {CKA_VERIFY, ObjDefaultKind::kFalse},
    {CKA_VERIFY_RECOVER, ObjDefaultKind::kFalse},
    {CKA_WRAP, ObjDefaultKind::kFalse},
    {CKA_DERIVE, ObjDefaultKind::kTrue},
    {CKA_PRIME, ObjDefaultKind::kEmpty},
    {CKA_BASE, ObjDefaultKind::kEmpty},
    {CKA_VALUE, ObjDefaultKind::kEmpty},
};

ObjPtr CreateKeyPrivateDH() {
    return std::make_shared<ObjKeyPrivateDH>();
}

ObjPtr CreateKeyPublicDH() {
    return std::make_shared<ObjKeyPublicDH>();
}

// Made when the module is loaded, before any call into it.
const int kRegistered =
    RegisterObjCreator(CKO_PRIVATE_KEY, CKK_DH, CreateKeyPrivateDH) +
    RegisterObjCreator(CKO_PUBLIC_KEY, CKK_DH, CreateKeyPublicDH);

}  // namespace

ObjKeyPrivateDH::~ObjKeyPrivateDH() = default;

CK_RV ObjKeyPrivateDH::Validate() {
    // ValidateLeaf takes a pointer, which carries no length, so std::size counts the array and
    // keeps up with added entries.
    const CK_RV rv = ValidateLeaf(CKK_DH, kKeyPrivateDHDefaults, std::size(kKeyPrivateDHDefaults));
    return rv == CKR_OK ? ObjKeyPrivate::Validate() : rv;
}

ObjKeyPublicDH::~ObjKeyPublicDH() = default;

CK_RV ObjKeyPublicDH::Validate() {
    const CK_RV rv = ValidateLeaf(CKK_DH, kKeyPublicDHDefaults, std::size(kKeyPublicDHDefaults));
    return rv == CKR_OK ? ObjKeyPublic::Validate() : rv;
}
