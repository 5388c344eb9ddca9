// Certificate objects.
#pragma once

#include "common/objects/obj_storage.h"

// Checks and defaults common to certificate types; a leaf checks its own type, then calls this
// Validate.
class ObjCert : public ObjStorage {
public:
    ~ObjCert() override;
    CK_RV Validate() override;
};

// X.509 public-key certificates (CKC_X_509).
class ObjCertX509pubk : public ObjCert {
public:
    ~ObjCertX509pubk() override;
    CK_RV Validate() override;
};
