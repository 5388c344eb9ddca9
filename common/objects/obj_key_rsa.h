// RSA keys.
#pragma once

#include "common/objects/obj_key.h"

// Decrypt, sign, sign-recover and unwrap default to true.
class ObjKeyPrivateRSA : public ObjKeyPrivate {
public:
    ~ObjKeyPrivateRSA() override;
    CK_RV Validate() override;
};

// CKA_MODULUS_BITS stays 0 unless it is set explicitly.
class ObjKeyPublicRSA : public ObjKeyPublic {
public:
    ~ObjKeyPublicRSA() override;
    CK_RV Validate() override;
};
