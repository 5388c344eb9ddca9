/*
 * Puts new keys into the store that matches their lifetime and undoes that work when a key cannot
 * be kept. Token keys go through the slot's object manager, singly or as a pair; session keys go
 * to the session-object manager and are then recorded in their session. The pair path calls the
 * take-back routine itself, which removes the object first and its card file second. No state is
 * held here: managers are fetched anew on each call.
 */
#include "p11/key_storage.h"

#include "common/objects/obj_attr.h"
#include "common/obj_mgr_with_cont.h"
#include "common/result_codes.h"
#include "common/token.h"
#include "common/slot.h"
#include "p11/p11_session.h"
#include "p11/p11_session_manager.h"
#include "p11/session_object_manager.h"
#include "p11/slot_manager.h"
#include "p11/terminal_session.h"

CK_RV StoreNewKey(P11Session& session, const std::shared_ptr<Slot>& slot, const ObjPtr& key,
                  bool isToken) {
    if (isToken) {
        ObjMgrWithCont* objects = slot->GetObjectManager();
        return objects != nullptr ? objects->AddObject(key) : CKR_GENERAL_ERROR;
    }
    const std::shared_ptr<CP11SessionManager> sessions = GetSessionManager();
    SessionObjectManager* objects = sessions ? sessions->GetSessionObjectManager() : nullptr;
    if (objects == nullptr) return CKR_HOST_MEMORY;
    const CK_RV rv = objects->AddObject(key);
    if (rv != CKR_OK) return rv;
    // Recorded only after the add has succeeded, so the session's list gains no handle for a key
    // that was refused.
    session.AddCreatedObject(key->GetHandle());
    return CKR_OK;
}

CK_RV StoreNewKeyPair(const std::shared_ptr<Slot>& slot, const ObjPtr& pub, const ObjPtr& prv) {
    ObjMgrWithCont* objects = slot->GetObjectManager();
    if (objects == nullptr) return CKR_GENERAL_ERROR;
    const CK_RV rv = objects->AddObjectPair(pub, prv);
    // Stored, then a later step failed: the pair goes again.
    if (rv != CKR_OK && objects->GetObject(pub->GetHandle())) TakeBackNewKeys(slot, {pub, prv});
    return rv;
}

void TakeBackNewKeys(const std::shared_ptr<Slot>& slot, std::initializer_list<ObjPtr> keys) {
    ObjMgrWithCont* objects = slot->GetObjectManager();
    IToken* token = slot->GetToken();
    for (const ObjPtr& key : keys) {
        CK_BBOOL onToken = CK_FALSE;
        if (!key || GetAttrToken(key.get(), &onToken) != CKR_OK) continue;
        if (onToken == CK_TRUE) {
            const CK_RV rv = objects != nullptr ? objects->RemoveObject(key) : CKR_GENERAL_ERROR;
            // Not found counts as removed, so the file still goes. After any other failure the
            // file stays, because a stored key without its material would be unusable.
            if (rv != CKR_OK && rv != CKR_VENDOR_NOT_FOUND) continue;  // still stored: keeps its file
        }
        CK_ULONG fid = 0;
        // An absent or zero file id means there is no card file to delete.
        if (token != nullptr && GetAttrUlong(key.get(), CKA_VENDOR_KEY_FID, &fid) == CKR_OK &&
            fid != 0) {
            (void)token->DeleteFile(static_cast<uint16_t>(fid));
        }
    }
}

void NotifyKeyPairGen(const std::shared_ptr<Slot>& slot, int32_t code) {
    const std::shared_ptr<SlotManager> slots = GetSlotManager();
    if (slots) slots->Notify(slot->GetReaderName(), code, 0, false);
}
