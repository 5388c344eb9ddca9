// Key objects: the defaults and required attributes common to all keys and
// to each of the three key classes.
#pragma once

#include "common/objects/obj_storage.h"

class ObjKey : public ObjStorage {
public:
    ~ObjKey() override;
    CK_RV Validate() override;

protected:
    // The first step of every key leaf: the key type must be its own, then
    // its own defaults.
    CK_RV ValidateLeaf(CK_KEY_TYPE keyType, const ObjAttrDefault* list, size_t count);
};

class ObjKeyPrivate : public ObjKey {
public:
    ~ObjKeyPrivate() override;
    CK_RV Validate() override;
};

class ObjKeyPublic : public ObjKey {
public:
    ~ObjKeyPublic() override;
    CK_RV Validate() override;
};

class ObjKeySecret : public ObjKey {
public:
    ~ObjKeySecret() override;
    CK_RV Validate() override;
};
