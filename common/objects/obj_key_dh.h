// Diffie-Hellman keys.
#pragma once

#include "common/objects/obj_key.h"

// Signing, decrypting and unwrapping default to off; derivation defaults to on.
class ObjKeyPrivateDH : public ObjKeyPrivate {
public:
    ~ObjKeyPrivateDH() override;
    CK_RV Validate() override;
};

// Of its usage flags only CKA_DERIVE defaults to true.
class ObjKeyPublicDH : public ObjKeyPublic {
public:
    ~ObjKeyPublicDH() override;
    CK_RV Validate() override;
};
