/*
 * Keeps objects in a map by handle and gives out shared pointers, so a removed object lives on
 * while a caller holds it. AddObject settles the handle through AssignHandle before storing.
 * Syncing and updating just answer CKR_OK, as this class has no backing store.
 */
#include "common/objects/obj_mgr.h"

IObjectManager::~IObjectManager() = default;

ObjMgrImpl::ObjMgrImpl(uint32_t counterStart) : counter_(counterStart) {}

void ObjMgrImpl::AssignHandle(const ObjPtr& obj) {
    if (!obj || obj->GetHandle() != 0) {
        return;
    }
    ++counter_;
    // With the counter at 1 and handles 2 and 3 taken, the new object gets 4. GetObject is
    // virtual, so a derived manager's own lookup counts too.
    while (GetObject(counter_)) {
        ++counter_;
    }
    obj->SetHandle(counter_);
}

CK_RV ObjMgrImpl::SyncObjects(std::vector<ObjPtr>*, std::vector<ObjPtr>*, std::vector<ObjPtr>*) {
    return CKR_OK;
}

CK_RV ObjMgrImpl::AddObject(const ObjPtr& obj) {
    if (!obj) {
        return CKR_ARGUMENTS_BAD;
    }
    AssignHandle(obj);
    // An object that came with a handle keeps it and replaces whatever was stored under that
    // number.
    objects_[obj->GetHandle()] = obj;
    return CKR_OK;
}

CK_RV ObjMgrImpl::UpdateObject(const ObjPtr&) { return CKR_OK; }

CK_RV ObjMgrImpl::RemoveObject(const ObjPtr& obj) {
    if (!obj) {
        return CKR_ARGUMENTS_BAD;
    }
    // The object keeps its handle, so adding it again restores the same number; an unknown handle
    // still gives CKR_OK.
    objects_.erase(obj->GetHandle());
    return CKR_OK;
}

ObjPtr ObjMgrImpl::GetObject(uint32_t handle) {
    const auto it = objects_.find(handle);
    return it == objects_.end() ? ObjPtr() : it->second;
}

CK_RV ObjMgrImpl::ListObjects(std::vector<ObjPtr>& objects) {
    for (const auto& entry : objects_) {
        objects.push_back(entry.second);
    }
    return CKR_OK;
}
