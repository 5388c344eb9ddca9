/*
 * Keeps the in-memory object list of ObjMgrImpl in step with a persistent store. Adding and
 * removing change the store first and the list only after the store succeeded, so a store failure
 * leaves the list as it was. Adding also broadcasts the start and the outcome of the write.
 * SyncObjects runs the other way, taking the store's differences into the list.
 */
#include "common/obj_mgr_with_store.h"

#include "common/obj_store/store.h"
#include "common/objects/obj_attr.h"
#include "common/slot_notifier.h"
#include "common/slot_notify_code.h"

namespace {

// The class sent with the write notifications when it cannot be read.
constexpr CK_ULONG kUnknownClass = 0x80000000UL;

// A missing notifier is ignored, so store writes also work without one. The value is first cut to
// 32 bits, since CK_ULONG may be wider, and then sent as signed: kUnknownClass keeps its bit
// pattern but arrives negative.
void Broadcast(const std::string& readerName, SlotNotifyCode code, CK_ULONG value) {
    std::shared_ptr<ISlotNotifier> slots = GetSlotNotifier();
    if (slots) {
        slots->Notify(readerName, code, static_cast<int32_t>(static_cast<uint32_t>(value)), false);
    }
}

}  // namespace

ObjMgrWithStore::ObjMgrWithStore(uint32_t counterStart, const std::string& readerName,
                                 IStore* store)
    : ObjMgrImpl(counterStart), store_(store), readerName_(readerName) {}

CK_RV ObjMgrWithStore::AddObject(const ObjPtr& obj) {
    if (store_ == nullptr) {
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    if (!obj) {
        return CKR_ARGUMENTS_BAD;
    }
    // The handle is assigned before the write, so the object already has it when StoreObj receives
    // it.
    AssignHandle(obj);
    CK_ULONG cls = kUnknownClass;
    // The result is ignored on purpose: the class only informs listeners, and an object without a
    // readable one is still stored.
    GetAttrClass(obj.get(), &cls);
    Broadcast(readerName_, ObjectWriteBegin, cls);
    const CK_RV rv = store_->StoreObj(obj);
    if (rv != CKR_OK) {
        // Each ObjectWriteBegin is followed by either ObjectWriteFailed or ObjectWriteDone, so a
        // listener that waits on the first is released on both paths.
        Broadcast(readerName_, ObjectWriteFailed, cls);
        return rv;
    }
    Broadcast(readerName_, ObjectWriteDone, cls);
    return ObjMgrImpl::AddObject(obj);
}

CK_RV ObjMgrWithStore::AddObjectPair(const ObjPtr& first, const ObjPtr& second) {
    if (store_ == nullptr) {
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    if (!first || !second) {
        return CKR_ARGUMENTS_BAD;
    }
    AssignHandle(first);
    AssignHandle(second);
    CK_ULONG cls = kUnknownClass;
    GetAttrClass(first.get(), &cls);
    // The pair is one write to the listeners: a single begin and a single outcome, both carrying
    // the class of the first object.
    Broadcast(readerName_, ObjectWriteBegin, cls);
    CK_RV rv = store_->StorePair(first, second);
    if (rv != CKR_OK) {
        Broadcast(readerName_, ObjectWriteFailed, cls);
        return rv;
    }
    Broadcast(readerName_, ObjectWriteDone, cls);
    rv = ObjMgrImpl::AddObject(first);
    return rv != CKR_OK ? rv : ObjMgrImpl::AddObject(second);
}

CK_RV ObjMgrWithStore::UpdateObject(const ObjPtr& obj) {
    if (store_ == nullptr) {
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    // The same StoreObj call serves new and existing objects. No write notifications are sent
    // here, and the base list is not called.
    return store_->StoreObj(obj);
}

CK_RV ObjMgrWithStore::RemoveObject(const ObjPtr& obj) {
    if (store_ == nullptr) {
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    if (!obj) {
        return CKR_ARGUMENTS_BAD;
    }
    const CK_RV rv = store_->DeleteObj(obj);
    if (rv != CKR_OK) {
        return rv;
    }
    return ObjMgrImpl::RemoveObject(obj);
}

CK_RV ObjMgrWithStore::SyncObjects(std::vector<ObjPtr>* added, std::vector<ObjPtr>* changed,
                                   std::vector<ObjPtr>* removed) {
    if (store_ == nullptr) {
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    std::vector<ObjPtr> current;
    ListObjects(current);
    std::vector<ObjPtr> newObjs, goneObjs, changedObjs;
    // Compares the listed objects with the store. The outputs run new, gone, changed, which
    // differs from this method's own added, changed, removed; swapping two would compile without
    // complaint.
    CK_RV rv = store_->GetChanges(current, newObjs, goneObjs, changedObjs);
    if (rv != CKR_OK) {
        return rv;
    }
    // The base class methods are named explicitly in these loops. The overrides of this class
    // would write the objects back to the store or delete them there, although the store is where
    // the differences came from.
    for (const ObjPtr& obj : newObjs) {
        if ((rv = ObjMgrImpl::AddObject(obj)) != CKR_OK) return rv;
    }
    for (const ObjPtr& obj : goneObjs) {
        if ((rv = ObjMgrImpl::RemoveObject(obj)) != CKR_OK) return rv;
    }
    for (const ObjPtr& obj : changedObjs) {
        if ((rv = ObjMgrImpl::UpdateObject(obj)) != CKR_OK) return rv;
    }
    // The outputs are filled only once the list has taken in every difference, so an error above
    // reports nothing to the caller.
    if (added != nullptr) added->insert(added->end(), newObjs.begin(), newObjs.end());
    if (changed != nullptr) changed->insert(changed->end(), changedObjs.begin(), changedObjs.end());
    if (removed != nullptr) removed->insert(removed->end(), goneObjs.begin(), goneObjs.end());
    return CKR_OK;
}
