// The token objects of PKCS#11 kept on the token, one file per object, and
// the changes other processes made to them.
#pragma once

#include "common/objects/obj.h"
#include "common/p11_types.h"
#include "common/result_codes.h"

#include <cstdint>
#include <vector>

class IStore {
public:
    virtual ~IStore() = default;

    // Writes the object's file, creating it for a new object. An object
    // whose CKA_TOKEN is false is not stored (0).
    virtual CK_RV StoreObj(ObjPtr obj) = 0;
    // Deletes the object's key material and its file. Key objects need a
    // logged-in user or SO (CKR_USER_NOT_LOGGED_IN).
    virtual CK_RV DeleteObj(ObjPtr obj) = 0;
    // Compares the store with the caller's objects (matched by handle) and
    // appends what other processes added, removed and changed.
    virtual CK_RV GetChanges(const std::vector<ObjPtr>& current, std::vector<ObjPtr>& added,
                             std::vector<ObjPtr>& removed, std::vector<ObjPtr>& changed) = 0;
    // Stores two new objects that only make sense together (the public and
    // private key of a generated pair): an interruption leaves both or
    // neither. A store that cannot do that stores them one after the other.
    virtual CK_RV StorePair(ObjPtr first, ObjPtr second) {
        const CK_RV rv = StoreObj(first);
        return rv != CKR_OK ? rv : StoreObj(second);
    }
    // A free card file id for the key material of a new key object.
    virtual CK_RV AllocKeyFID(uint32_t objClass, uint32_t keyType, uint32_t* fid) {
        (void)objClass;
        (void)keyType;
        (void)fid;
        return CKR_VENDOR_NOT_SUPPORTED;
    }
    // reload 0: bring the store in step with the token's files; non-zero:
    // reload the file system with a cache reset and forget every object.
    virtual CK_RV Sync(int reload) {
        (void)reload;
        return CKR_VENDOR_NOT_SUPPORTED;
    }
};
