// The token objects of one slot, kept in step with the token's object store.
#pragma once

#include "common/objects/obj_mgr.h"

#include <string>

class IStore;

class ObjMgrWithStore : public ObjMgrImpl {
public:
    // store: not owned; without one every changing operation and the sync
    // answer CKR_TOKEN_NOT_RECOGNIZED.
    ObjMgrWithStore(uint32_t counterStart, const std::string& readerName, IStore* store);

    // Adds the objects other processes stored, drops the ones they deleted
    // and reports the ones they changed (merged in place, same handle).
    CK_RV SyncObjects(std::vector<ObjPtr>* added, std::vector<ObjPtr>* changed,
                      std::vector<ObjPtr>* removed) override;
    // Written to the store first; the other processes are told around it.
    CK_RV AddObject(const ObjPtr& obj) override;
    // Two new objects stored together (IStore::StorePair): both are added,
    // or neither.
    CK_RV AddObjectPair(const ObjPtr& first, const ObjPtr& second);
    CK_RV UpdateObject(const ObjPtr& obj) override;
    // Deleted from the store first; a failed delete keeps the object.
    CK_RV RemoveObject(const ObjPtr& obj) override;

    const std::string& ReaderName() const { return readerName_; }

private:
    IStore* store_;
    std::string readerName_;
};
