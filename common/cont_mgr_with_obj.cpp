/*
 * Passes container calls on to an inner manager and keeps an object manager and slot listeners in
 * step with it. Adding or removing an object goes to the object manager first, then to the inner
 * manager, and then out as a notification under the reader name. Deleting a container runs its
 * objects through that same removal path before the inner manager drops the container.
 */
#include "common/cont_mgr_with_obj.h"

#include "common/objects/obj_mgr.h"
#include "common/slot_notifier.h"
#include "common/slot_notify_code.h"

// Null managers are accepted here, since the methods test for them on each call.
ContMgrWithObj::ContMgrWithObj(IContainerManager* inner, IObjectManager* objects,
                               const std::string& readerName)
    : inner_(inner), objects_(objects), readerName_(readerName) {}

CK_RV ContMgrWithObj::Load() { return inner_ == nullptr ? CKR_GENERAL_ERROR : inner_->Load(); }

CK_RV ContMgrWithObj::ListContainers(std::vector<uint32_t>& indexes) {
    return inner_ == nullptr ? CKR_GENERAL_ERROR : inner_->ListContainers(indexes);
}

CK_RV ContMgrWithObj::GetContainerName(uint32_t index, std::wstring& name) {
    return inner_ == nullptr ? CKR_GENERAL_ERROR : inner_->GetContainerName(index, name);
}

CK_RV ContMgrWithObj::FindContainer(const std::wstring& name, int& index) {
    return inner_ == nullptr ? CKR_GENERAL_ERROR : inner_->FindContainer(name, index);
}

CK_RV ContMgrWithObj::CreateContainer(const std::wstring& name, unsigned& index) {
    return inner_ == nullptr ? CKR_GENERAL_ERROR : inner_->CreateContainer(name, index);
}

CK_RV ContMgrWithObj::GetObject(uint32_t index, int keySpec, int slot, ObjPtr& obj) {
    return inner_ == nullptr ? CKR_GENERAL_ERROR : inner_->GetObject(index, keySpec, slot, obj);
}

CK_RV ContMgrWithObj::FindObject(const ObjPtr& obj, int* index, int* keySpec, int* slot) {
    return inner_ == nullptr ? CKR_GENERAL_ERROR : inner_->FindObject(obj, index, keySpec, slot);
}

// Without an inner manager the answer is true and index is not written, so callers cannot take
// true as proof that index was set.
bool ContMgrWithObj::FindCounterpartContainer(const ObjPtr& obj, int* index) {
    return inner_ == nullptr ? true : inner_->FindCounterpartContainer(obj, index);
}

CK_RV ContMgrWithObj::AddObject(const ObjPtr& obj, const unsigned* index, const int* keySpec,
                                const int* slot) {
    if (inner_ == nullptr || objects_ == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    // A failure here ends the call before the container is touched and before anyone is notified.
    CK_RV rv = objects_->AddObject(obj);
    if (rv != CKR_OK) {
        return rv;
    }
    rv = inner_->AddObject(obj, index, keySpec, slot);
    std::shared_ptr<ISlotNotifier> slots = GetSlotNotifier();
    if (!slots) {
        return CKR_GENERAL_ERROR;
    }
    // The notice goes out even if the inner manager failed, because the object manager has already
    // added the object; the inner result still reaches the caller.
    slots->Notify(readerName_, ObjectAdded, 0, false);
    return rv;
}

CK_RV ContMgrWithObj::RemoveObject(const ObjPtr& obj, int dropEmpty) {
    if (inner_ == nullptr || objects_ == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    CK_RV rv = objects_->RemoveObject(obj);
    if (rv != CKR_OK) {
        return rv;
    }
    // Only the low byte of dropEmpty is passed on: 1 stays 1, but 256 becomes 0.
    rv = inner_->RemoveObject(obj, static_cast<int>(static_cast<uint8_t>(dropEmpty)));
    std::shared_ptr<ISlotNotifier> slots = GetSlotNotifier();
    // A missing notifier replaces the inner result with a general error, although both managers
    // have already been called.
    if (!slots) {
        return CKR_GENERAL_ERROR;
    }
    slots->Notify(readerName_, ObjectRemoved, 0, false);
    return rv;
}

CK_RV ContMgrWithObj::DeleteContainer(uint32_t index) {
    if (inner_ == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    // Each object is deleted on the token and announced on its own; one
    // that cannot be deleted stays, and the container goes all the same.
    for (int keySpec = 0; keySpec < kContainerKeySpecCount; ++keySpec) {
        for (int slot = 0; slot < kContainerSlotCount; ++slot) {
            ObjPtr obj;
            // A failed lookup and a null object both count as an empty place and are skipped.
            if (GetObject(index, keySpec, slot, obj) == CKR_OK && obj) {
                RemoveObject(obj, 0);
            }
        }
    }
    return inner_->DeleteContainer(index);
}
