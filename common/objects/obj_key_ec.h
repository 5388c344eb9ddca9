// EC keys.
#pragma once

#include "common/objects/obj_key.h"

// Signing is the one usage flag that defaults to true.
class ObjKeyPrivateEC : public ObjKeyPrivate {
public:
    ~ObjKeyPrivateEC() override;
    CK_RV Validate() override;
};

// Encrypt, verify, verify-recover and wrap default to true.
class ObjKeyPublicEC : public ObjKeyPublic {
public:
    ~ObjKeyPublicEC() override;
    CK_RV Validate() override;
};
