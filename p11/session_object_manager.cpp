/*
 * Runs the base class's object operations one at a time, each override holding the mutex until the
 * base call returns.
 */
#include "p11/session_object_manager.h"

CK_RV SessionObjectManager::SyncObjects(std::vector<ObjPtr>* added, std::vector<ObjPtr>* changed,
                                        std::vector<ObjPtr>* removed) {
    ThreadMutexHolder hold(mutex_);
    // The qualified name bypasses virtual dispatch; a plain SyncObjects call would enter this
    // override again.
    return ObjMgrImpl::SyncObjects(added, changed, removed);
}

CK_RV SessionObjectManager::AddObject(const ObjPtr& obj) {
    ThreadMutexHolder hold(mutex_);
    return ObjMgrImpl::AddObject(obj);
}

CK_RV SessionObjectManager::UpdateObject(const ObjPtr& obj) {
    ThreadMutexHolder hold(mutex_);
    return ObjMgrImpl::UpdateObject(obj);
}

CK_RV SessionObjectManager::RemoveObject(const ObjPtr& obj) {
    ThreadMutexHolder hold(mutex_);
    return ObjMgrImpl::RemoveObject(obj);
}

ObjPtr SessionObjectManager::GetObject(uint32_t handle) {
    ThreadMutexHolder hold(mutex_);
    // The mutex covers the lookup only; what the caller then does with the object runs without it.
    return ObjMgrImpl::GetObject(handle);
}

CK_RV SessionObjectManager::ListObjects(std::vector<ObjPtr>& objects) {
    ThreadMutexHolder hold(mutex_);
    return ObjMgrImpl::ListObjects(objects);
}
