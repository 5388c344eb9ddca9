// Object managers: sets of PKCS#11 objects by handle. ObjMgrImpl keeps them
// in memory; the store-backed and container-aware managers build on it.
#pragma once

#include "common/objects/obj.h"

#include <cstdint>
#include <map>
#include <vector>

// First handle counters: a slot's token objects get 2 and upward, the
// session objects 0x80000001 and upward (bit 31 tells them apart).
constexpr uint32_t kTokenHandleCounterStart = 1;
constexpr uint32_t kSessionHandleCounterStart = 0x80000000u;

class IObjectManager {
public:
    virtual ~IObjectManager();
    // Brings the manager in step with its backing store and appends what it
    // found to the outputs that are not null.
    virtual CK_RV SyncObjects(std::vector<ObjPtr>* added, std::vector<ObjPtr>* changed,
                              std::vector<ObjPtr>* removed) = 0;
    // Gives the object a handle (when it has none) and takes it in.
    virtual CK_RV AddObject(const ObjPtr& obj) = 0;
    // Writes back an object whose attributes were changed.
    virtual CK_RV UpdateObject(const ObjPtr& obj) = 0;
    virtual CK_RV RemoveObject(const ObjPtr& obj) = 0;
    // Empty when no object has that handle.
    virtual ObjPtr GetObject(uint32_t handle) = 0;
    // Appends every object in ascending handle order.
    virtual CK_RV ListObjects(std::vector<ObjPtr>& objects) = 0;
};

class ObjMgrImpl : public IObjectManager {
public:
    explicit ObjMgrImpl(uint32_t counterStart);
    ObjMgrImpl(const ObjMgrImpl&) = delete;
    ObjMgrImpl& operator=(const ObjMgrImpl&) = delete;

    CK_RV SyncObjects(std::vector<ObjPtr>* added, std::vector<ObjPtr>* changed,
                      std::vector<ObjPtr>* removed) override;
    CK_RV AddObject(const ObjPtr& obj) override;
    CK_RV UpdateObject(const ObjPtr& obj) override;
    CK_RV RemoveObject(const ObjPtr& obj) override;
    ObjPtr GetObject(uint32_t handle) override;
    CK_RV ListObjects(std::vector<ObjPtr>& objects) override;

protected:
    // Gives an object without a handle the next handle that no object of
    // this manager holds. Handles are never given twice.
    void AssignHandle(const ObjPtr& obj);

private:
    std::map<uint32_t, ObjPtr> objects_;
    uint32_t counter_;
};

// The objects of the manager that the predicate accepts, in handle order;
// nothing is appended when the listing fails.
template <class Predicate>
void FilterObjects(IObjectManager* manager, std::vector<ObjPtr>& out, Predicate accept) {
    std::vector<ObjPtr> all;
    if (manager == nullptr || manager->ListObjects(all) != CKR_OK) {
        return;
    }
    for (const ObjPtr& obj : all) {
        if (accept(obj)) {
            out.push_back(obj);
        }
    }
}
