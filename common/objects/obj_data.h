// Data objects (CKO_DATA).
#pragma once

#include "common/objects/obj_storage.h"

// Sits directly under ObjStorage, as data objects have no subtype to check.
class ObjData : public ObjStorage {
public:
    ~ObjData() override;
    CK_RV Validate() override;
};
