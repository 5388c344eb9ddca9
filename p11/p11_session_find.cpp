// Searching the token objects through a session. A search selects its
// objects once; whether a private one may be returned is judged at each
// C_FindObjects, so that a login during the search reveals them.
#include "p11/p11_session.h"

#include "common/obj_mgr_with_cont.h"
#include "common/objects/obj_attr.h"
#include "common/slot.h"
#include "p11/attribute_arrays.h"
#include "p11/object_attribute_rules.h"
#include "p11/object_matching.h"
#include "p11/session_slot_lock.h"

CK_RV P11Session::FindObjectsInit(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    FindObjectsFinal();
    if (activeOps_ != 0) return CKR_OPERATION_ACTIVE;
    // A container name without a value asks for any name.
    CK_RV rv = CheckTemplateArgs(pTemplate, ulCount, CKA_CONTAINER_NAME);
    if (rv != CKR_OK) return rv;
    // Array values are compared in the form the objects keep them.
    SerializedTemplate serialized;
    rv = serialized.Build(pTemplate, ulCount);
    if (rv != CKR_OK) return rv;
    SessionSlotLock locked;
    rv = locked.Lock(*this);
    if (rv == CKR_OK) rv = locked.LoadObjects();
    if (rv != CKR_OK) return rv;

    ClearFind();
    ObjMgrWithCont* objects = locked.slot()->GetObjectManager();
    if (objects == nullptr) return CKR_GENERAL_ERROR;
    const FindTemplateFilter filter{serialized.data(), serialized.count(), locked.slot()};
    FindMatchingObjects(objects, filter, findResults_);
    findPos_ = 0;
    SetActive(SESSION_OP_FIND);
    return CKR_OK;
}

CK_RV P11Session::FindObjects(CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                              CK_ULONG_PTR pulObjectCount) {
    if (!IsActive(SESSION_OP_FIND)) return CKR_OPERATION_NOT_INITIALIZED;
    if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount != 0))
        return CKR_ARGUMENTS_BAD;
    *pulObjectCount = 0;
    // The caller's array may be empty: nothing is written into it.
    if (ulMaxObjectCount == 0) return CKR_OK;
    phObject[0] = CK_INVALID_HANDLE;

    SessionSlotLock locked;
    CK_RV rv = locked.Lock(*this);
    if (rv != CKR_OK) return rv;
    if (!locked.slot()->HasToken()) return CKR_DEVICE_ERROR;
    rv = locked.LoadObjects();
    if (rv != CKR_OK) return rv;

    // The login state cannot change under the lock: asked once, when the
    // first private object comes.
    bool loginKnown = false;
    bool loggedIn = false;
    for (; findPos_ < findResults_.size(); ++findPos_) {
        const ObjPtr& obj = findResults_[findPos_];
        CK_BBOOL isPrivate = CK_FALSE;
        if (!ReadObjectBool(obj.get(), CKA_PRIVATE, CK_FALSE, &isPrivate)) return CKR_GENERAL_ERROR;
        if (isPrivate == CK_TRUE) {
            if (!loginKnown) {
                rv = QueryUserLoggedIn(locked.slot().get(), &loggedIn);
                if (rv != CKR_OK) return rv;
                loginKnown = true;
            }
            if (!loggedIn) continue;
        }
        phObject[(*pulObjectCount)++] = obj->GetHandle();
        if (*pulObjectCount == ulMaxObjectCount) {
            ++findPos_;
            break;
        }
    }
    return CKR_OK;
}

CK_RV P11Session::FindObjectsFinal() {
    ClearFind();
    ClearActive(SESSION_OP_FIND);
    return CKR_OK;
}
