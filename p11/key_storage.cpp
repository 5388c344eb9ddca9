#include "p11/key_storage.h"

#include "common/obj_mgr_with_cont.h"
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
    session.AddCreatedObject(key->GetHandle());
    return CKR_OK;
}

void NotifyKeyPairGen(const std::shared_ptr<Slot>& slot, int32_t code) {
    const std::shared_ptr<SlotManager> slots = GetSlotManager();
    if (slots) slots->Notify(slot->GetReaderName(), code, 0, false);
}
