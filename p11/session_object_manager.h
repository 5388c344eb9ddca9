// The in-memory manager of the session objects of all sessions. Sessions of
// different slots reach it under different slot locks, so every call takes
// the manager's own mutex.
#pragma once

#include "common/objects/obj_mgr.h"
#include "common/util/thread_mutex.h"

class SessionObjectManager : public ObjMgrImpl {
public:
    SessionObjectManager() : ObjMgrImpl(kSessionHandleCounterStart) {}

    CK_RV SyncObjects(std::vector<ObjPtr>* added, std::vector<ObjPtr>* changed,
                      std::vector<ObjPtr>* removed) override;
    CK_RV AddObject(const ObjPtr& obj) override;
    CK_RV UpdateObject(const ObjPtr& obj) override;
    CK_RV RemoveObject(const ObjPtr& obj) override;
    ObjPtr GetObject(uint32_t handle) override;
    CK_RV ListObjects(std::vector<ObjPtr>& objects) override;

private:
    ThreadMutex mutex_;
};
