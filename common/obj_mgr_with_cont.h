// The token objects of a slot as the session layer sees them: the store's
// objects, with keys and certificates kept in the slot's key containers.
#pragma once

#include "common/objects/obj_mgr.h"

#include <string>

class IContainerManager;
class ObjMgrWithStore;

class ObjMgrWithCont : public IObjectManager {
public:
    // Neither manager is owned.
    ObjMgrWithCont(ObjMgrWithStore* inner, IContainerManager* containers,
                   const std::string& readerName);

    // Re-reads the containers and the store, places what other processes
    // added (private keys, then public keys, then certificates) and posts a
    // local event for each object found added, changed or removed.
    CK_RV SyncObjects(std::vector<ObjPtr>* added, std::vector<ObjPtr>* changed,
                      std::vector<ObjPtr>* removed) override;
    CK_RV AddObject(const ObjPtr& obj) override;
    // A new key pair: both stored or neither, then placed in a container.
    CK_RV AddObjectPair(const ObjPtr& first, const ObjPtr& second);
    CK_RV UpdateObject(const ObjPtr& obj) override;
    CK_RV RemoveObject(const ObjPtr& obj) override;
    ObjPtr GetObject(uint32_t handle) override;
    CK_RV ListObjects(std::vector<ObjPtr>& objects) override;

private:
    CK_RV PlaceAndPost(const std::vector<ObjPtr>& added);

    ObjMgrWithStore* inner_;
    IContainerManager* containers_;
    std::string readerName_;
};
