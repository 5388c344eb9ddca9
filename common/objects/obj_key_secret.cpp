/*
 * Registers eight secret key types with the object factory and gives each a class that differs
 * only in the key type it accepts. Each Validate has ValidateLeaf compare CKA_KEY_TYPE, with no
 * list of defaults, and then runs ObjKeySecret::Validate for the class check and the shared
 * defaults. A further type needs a class, a creator, a registration and the same two-step
 * Validate.
 */
#include "common/objects/obj_key_secret.h"

#include <iterator>
#include <memory>

namespace {

// The creators return an object with handle 0 and no attributes; CreateObj then sets the template
// on it, and that runs the leaf's Validate.
ObjPtr CreateKeySecretGeneric() {
    return std::make_shared<ObjKeySecretGeneric>();
}

ObjPtr CreateKeySecretRC2() {
    return std::make_shared<ObjKeySecretRC2>();
}

ObjPtr CreateKeySecretRC4() {
    return std::make_shared<ObjKeySecretRC4>();
}

ObjPtr CreateKeySecretDES() {
    return std::make_shared<ObjKeySecretDES>();
}

ObjPtr CreateKeySecret3DES() {
    return std::make_shared<ObjKeySecret3DES>();
}

ObjPtr CreateKeySecretAES() {
    return std::make_shared<ObjKeySecretAES>();
}

ObjPtr CreateKeySecretSSF33() {
    return std::make_shared<ObjKeySecretSSF33>();
}

ObjPtr CreateKeySecretSCB2() {
    return std::make_shared<ObjKeySecretSCB2>();
}

// Made when the module is loaded, before any call into it.
const int kRegistered =
    RegisterObjCreator(CKO_SECRET_KEY, CKK_GENERIC_SECRET, CreateKeySecretGeneric) +
    RegisterObjCreator(CKO_SECRET_KEY, CKK_RC2, CreateKeySecretRC2) +
    RegisterObjCreator(CKO_SECRET_KEY, CKK_RC4, CreateKeySecretRC4) +
    RegisterObjCreator(CKO_SECRET_KEY, CKK_DES, CreateKeySecretDES) +
    RegisterObjCreator(CKO_SECRET_KEY, CKK_DES3, CreateKeySecret3DES) +
    RegisterObjCreator(CKO_SECRET_KEY, CKK_AES, CreateKeySecretAES) +
    RegisterObjCreator(CKO_SECRET_KEY, CKK_SSF33, CreateKeySecretSSF33) +
    RegisterObjCreator(CKO_SECRET_KEY, CKK_SCB2, CreateKeySecretSCB2);

}  // namespace

ObjKeySecretGeneric::~ObjKeySecretGeneric() = default;

CK_RV ObjKeySecretGeneric::Validate() {
    // NULL and 0 stand for an empty list, so this step compares the key type and fills nothing.
    const CK_RV rv = ValidateLeaf(CKK_GENERIC_SECRET, nullptr, 0);
    return rv == CKR_OK ? ObjKeySecret::Validate() : rv;
}

ObjKeySecretRC2::~ObjKeySecretRC2() = default;

CK_RV ObjKeySecretRC2::Validate() {
    const CK_RV rv = ValidateLeaf(CKK_RC2, nullptr, 0);
    return rv == CKR_OK ? ObjKeySecret::Validate() : rv;
}

ObjKeySecretRC4::~ObjKeySecretRC4() = default;

CK_RV ObjKeySecretRC4::Validate() {
    const CK_RV rv = ValidateLeaf(CKK_RC4, nullptr, 0);
    return rv == CKR_OK ? ObjKeySecret::Validate() : rv;
}

ObjKeySecretDES::~ObjKeySecretDES() = default;

CK_RV ObjKeySecretDES::Validate() {
    const CK_RV rv = ValidateLeaf(CKK_DES, nullptr, 0);
    return rv == CKR_OK ? ObjKeySecret::Validate() : rv;
}

ObjKeySecret3DES::~ObjKeySecret3DES() = default;

CK_RV ObjKeySecret3DES::Validate() {
    // The key type constant is CKK_DES3, the same one the creator is registered under, so an
    // object built through the factory matches.
    const CK_RV rv = ValidateLeaf(CKK_DES3, nullptr, 0);
    return rv == CKR_OK ? ObjKeySecret::Validate() : rv;
}

ObjKeySecretAES::~ObjKeySecretAES() = default;

CK_RV ObjKeySecretAES::Validate() {
    // The key length is not looked at in this step: 16, 24 and 32-byte keys share the one key
    // type.
    const CK_RV rv = ValidateLeaf(CKK_AES, nullptr, 0);
    return rv == CKR_OK ? ObjKeySecret::Validate() : rv;
}

ObjKeySecretSSF33::~ObjKeySecretSSF33() = default;

CK_RV ObjKeySecretSSF33::Validate() {
    const CK_RV rv = ValidateLeaf(CKK_SSF33, nullptr, 0);
    return rv == CKR_OK ? ObjKeySecret::Validate() : rv;
}

ObjKeySecretSCB2::~ObjKeySecretSCB2() = default;

CK_RV ObjKeySecretSCB2::Validate() {
    // As in the other leaves, a mismatch returns before ObjKeySecret fills its defaults.
    const CK_RV rv = ValidateLeaf(CKK_SCB2, nullptr, 0);
    return rv == CKR_OK ? ObjKeySecret::Validate() : rv;
}
