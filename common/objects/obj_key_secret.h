// Secret keys, one leaf per key type; they add no defaults of their own.
#pragma once

#include "common/objects/obj_key.h"

// Accepts CKK_GENERIC_SECRET only, so a template with a specific cipher's key type does not fit
// it.
class ObjKeySecretGeneric : public ObjKeySecret {
public:
    ~ObjKeySecretGeneric() override;
    CK_RV Validate() override;
};

class ObjKeySecretRC2 : public ObjKeySecret {
public:
    ~ObjKeySecretRC2() override;
    CK_RV Validate() override;
};

class ObjKeySecretRC4 : public ObjKeySecret {
public:
    ~ObjKeySecretRC4() override;
    CK_RV Validate() override;
};

// Single DES; triple DES has a class and a key type of its own.
class ObjKeySecretDES : public ObjKeySecret {
public:
    ~ObjKeySecretDES() override;
    CK_RV Validate() override;
};

// Registered and checked under CKK_DES3.
class ObjKeySecret3DES : public ObjKeySecret {
public:
    ~ObjKeySecret3DES() override;
    CK_RV Validate() override;
};

class ObjKeySecretAES : public ObjKeySecret {
public:
    ~ObjKeySecretAES() override;
    CK_RV Validate() override;
};

// Accepts CKK_SSF33 and otherwise follows the same rules as the AES leaf.
class ObjKeySecretSSF33 : public ObjKeySecret {
public:
    ~ObjKeySecretSSF33() override;
    CK_RV Validate() override;
};

class ObjKeySecretSCB2 : public ObjKeySecret {
public:
    ~ObjKeySecretSCB2() override;
    CK_RV Validate() override;
};
