/*
 * Puts key containers and slot notifications on top of the store-backed object manager. Adding and
 * removing go to the inner manager first, then to the containers for certificates and keys, and
 * then to the slot notifier. SyncObjects brings in changes made elsewhere: it reloads the
 * containers, syncs the inner manager, and applies the differences to the containers while posting
 * events. Lookups and listings pass straight to the inner manager.
 */
#include "common/obj_mgr_with_cont.h"

#include "common/containers/cont_mgr.h"
#include "common/containers/cont_mgr_fs_store.h"
#include "common/obj_mgr_with_store.h"
#include "common/objects/obj_attr.h"
#include "common/slot_notifier.h"
#include "common/slot_notify_code.h"

namespace {

// Decides whether AddObject, AddObjectPair and RemoveObject involve the containers; objects of
// other classes live in the inner manager only.
bool HasContainerRole(CK_ULONG cls) {
    return cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
}

// Events carry a signed 32-bit value, so a handle above 0x7FFFFFFF travels as a negative number
// with the same low 32 bits.
int32_t HandleValue(const ObjPtr& obj) { return static_cast<int32_t>(obj->GetHandle()); }

}  // namespace

ObjMgrWithCont::ObjMgrWithCont(ObjMgrWithStore* inner, IContainerManager* containers,
                               const std::string& readerName)
    : inner_(inner), containers_(containers), readerName_(readerName) {}

CK_RV ObjMgrWithCont::AddObject(const ObjPtr& obj) {
    if (inner_ == nullptr || containers_ == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    // The inner manager goes first, so an object it refuses never reaches a container and is not
    // announced.
    CK_RV rv = inner_->AddObject(obj);
    if (rv != CKR_OK) {
        return rv;
    }
    CK_ULONG cls = 0;
    rv = GetAttrClass(obj.get(), &cls);
    if (rv != CKR_OK) {
        return rv;
    }
    if (HasContainerRole(cls)) {
        // A container error stays in rv while the notification goes out, since the inner manager
        // already holds the object; the caller gets the error afterwards.
        rv = containers_->AddObject(obj, nullptr, nullptr, nullptr);
    }
    std::shared_ptr<ISlotNotifier> slots = GetSlotNotifier();
    if (!slots) {
        return CKR_GENERAL_ERROR;
    }
    slots->Notify(readerName_, ObjectAdded, 0, false);
    return rv;
}

CK_RV ObjMgrWithCont::AddObjectPair(const ObjPtr& first, const ObjPtr& second) {
    if (inner_ == nullptr || containers_ == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    // One call stores both objects, so the loop below starts only when both are in the inner
    // manager.
    CK_RV rv = inner_->AddObjectPair(first, second);
    if (rv != CKR_OK) {
        return rv;
    }
    std::shared_ptr<ISlotNotifier> slots = GetSlotNotifier();
    if (!slots) {
        return CKR_GENERAL_ERROR;
    }
    for (const ObjPtr& obj : {first, second}) {
        CK_ULONG cls = 0;
        rv = GetAttrClass(obj.get(), &cls);
        if (rv == CKR_OK && HasContainerRole(cls)) {
            rv = containers_->AddObject(obj, nullptr, nullptr, nullptr);
        }
        // Sent before rv is checked, so an object that is stored but was not placed is still
        // announced.
        slots->Notify(readerName_, ObjectAdded, 0, false);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    return CKR_OK;
}

CK_RV ObjMgrWithCont::RemoveObject(const ObjPtr& obj) {
    if (inner_ == nullptr || containers_ == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    CK_RV rv = inner_->RemoveObject(obj);
    if (rv != CKR_OK) {
        return rv;
    }
    CK_ULONG cls = 0;
    // The class can still be read after the inner removal because the caller's pointer keeps the
    // object alive.
    rv = GetAttrClass(obj.get(), &cls);
    if (rv != CKR_OK) {
        return rv;
    }
    if (HasContainerRole(cls)) {
        rv = containers_->RemoveObject(obj, 1);
    }
    std::shared_ptr<ISlotNotifier> slots = GetSlotNotifier();
    if (!slots) {
        return CKR_GENERAL_ERROR;
    }
    slots->Notify(readerName_, ObjectRemoved, 0, false);
    return rv;
}

// An update does not touch the containers, so containers_ is not required here, unlike in adding
// and removing.
CK_RV ObjMgrWithCont::UpdateObject(const ObjPtr& obj) {
    if (inner_ == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    const CK_RV rv = inner_->UpdateObject(obj);
    std::shared_ptr<ISlotNotifier> slots = GetSlotNotifier();
    if (!slots) {
        return CKR_GENERAL_ERROR;
    }
    slots->Notify(readerName_, ObjectChanged, 0, false);
    return rv;
}

ObjPtr ObjMgrWithCont::GetObject(uint32_t handle) {
    return inner_ == nullptr ? ObjPtr() : inner_->GetObject(handle);
}

CK_RV ObjMgrWithCont::ListObjects(std::vector<ObjPtr>& objects) {
    if (inner_ == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    // The predicate accepts every object, which makes the filter a plain listing.
    FilterObjects(inner_, objects, [](const ObjPtr&) { return true; });
    return CKR_OK;
}

// Expects containers_ and the slot notifier to be present, which SyncObjects checks before
// calling. The first failure ends the work, and objects handled before it stay placed with their
// events posted.
CK_RV ObjMgrWithCont::PlaceAndPost(const std::vector<ObjPtr>& added) {
    std::shared_ptr<ISlotNotifier> slots = GetSlotNotifier();
    // Private keys first, so that they open their containers for the public
    // keys and certificates that match them.
    for (CK_ULONG pass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE}) {
        // The whole list is walked once per class, so the order of added does not matter:
        // certificate, public key, private key is placed as private key, public key, certificate.
        for (const ObjPtr& obj : added) {
            CK_ULONG cls = 0;
            CK_RV rv = GetAttrClass(obj.get(), &cls);
            if (rv != CKR_OK) {
                return rv;
            }
            if (cls != pass) {
                continue;
            }
            rv = containers_->AddObject(obj, nullptr, nullptr, nullptr);
            if (rv != CKR_OK) {
                return rv;
            }
            // Posted only after the placement succeeded, so whoever handles the event finds the
            // object in its container.
            slots->PostNotifyEvent(readerName_, ObjectAdded, HandleValue(obj));
        }
    }
    return CKR_OK;
}

CK_RV ObjMgrWithCont::SyncObjects(std::vector<ObjPtr>* added, std::vector<ObjPtr>* changed,
                                  std::vector<ObjPtr>* removed) {
    if (inner_ == nullptr || containers_ == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    // Loaded before the inner sync so that the removals and placements below work on the current
    // containers, not on an outdated picture of them.
    CK_RV rv = containers_->Load();
    if (rv != CKR_OK) {
        return rv;
    }
    // Local lists are needed because the output pointers may be null, while the container work
    // needs all three results.
    std::vector<ObjPtr> newObjs, changedObjs, goneObjs;
    rv = inner_->SyncObjects(&newObjs, &changedObjs, &goneObjs);
    if (rv != CKR_OK) {
        return rv;
    }
    std::shared_ptr<ISlotNotifier> slots = GetSlotNotifier();
    if (!slots) {
        return CKR_GENERAL_ERROR;
    }
    {
        // The container files are neither written here nor when the scope
        // closes: they already hold what the other process saved.
        ContMgrBatchScope scope(containers_);
        for (const ObjPtr& obj : goneObjs) {
            // Called without the class check that RemoveObject makes, so the container manager is
            // handed every object that is gone.
            rv = containers_->RemoveObject(obj, 1);
            if (rv != CKR_OK) {
                return rv;
            }
            slots->PostNotifyEvent(readerName_, ObjectRemoved, HandleValue(obj));
        }
        for (const ObjPtr& obj : changedObjs) {
            slots->PostNotifyEvent(readerName_, ObjectChanged, HandleValue(obj));
        }
        rv = PlaceAndPost(newObjs);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    // Reached only after all steps succeeded, so a failed sync leaves the caller's vectors as they
    // were. Results are appended behind what the vectors already hold.
    if (added != nullptr) added->insert(added->end(), newObjs.begin(), newObjs.end());
    if (changed != nullptr) changed->insert(changed->end(), changedObjs.begin(), changedObjs.end());
    if (removed != nullptr) removed->insert(removed->end(), goneObjs.begin(), goneObjs.end());
    return CKR_OK;
}
