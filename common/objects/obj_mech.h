// Mechanism objects: validated as the root (CKA_CLASS required). No creator
// is registered, so no template and no stored file makes one.
#pragma once

#include "common/objects/obj.h"

class ObjMech : public IObj {
public:
    ~ObjMech() override;
    CK_RV Validate() override;
};
