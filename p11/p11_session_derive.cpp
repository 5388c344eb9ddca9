// Deriving a key through a session. The derivation itself always runs in
// software; a token key is then written to the card like an imported one.
#include "p11/p11_session.h"

#include <memory>

#include "alg/alg.h"
#include "alg/alg_factory.h"
#include "common/objects/obj_attr.h"
#include "common/objects/obj_origin.h"
#include "common/slot.h"
#include "p11/attribute_arrays.h"
#include "p11/key_storage.h"
#include "p11/key_templates.h"
#include "p11/object_attribute_rules.h"
#include "p11/session_slot_lock.h"

// The checks that need only the template come first, then the slot is locked, the new key object
// is built and checked, the derivation fills it, and storing comes last. The handle is written
// after the last step that can fail, so a failed call leaves the caller's variable as it was.
CK_RV P11Session::DeriveKey(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                            CK_OBJECT_HANDLE_PTR phKey) {
    if (pMechanism == nullptr || phKey == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckTemplateArgs(pTemplate, ulAttributeCount);
    if (rv == CKR_OK) rv = CheckTemplateValueLengths(pTemplate, ulAttributeCount);
    if (rv != CKR_OK) return rv;
    if (NamesKeyFile(pTemplate, ulAttributeCount)) return CKR_ATTRIBUTE_READ_ONLY;
    const bool isToken = TemplateAsksToken(pTemplate, ulAttributeCount);
    // A session key may be derived in a read-only session; only a token key needs a read-write
    // one.
    if (isToken && !readWrite_) return CKR_SESSION_READ_ONLY;

    SessionSlotLock locked;
    rv = locked.Lock(*this);
    // The objects are loaded before the base key's handle is looked up among them.
    if (rv == CKR_OK) rv = locked.LoadObjects();
    if (rv != CKR_OK) return rv;
    const std::shared_ptr<Slot>& slot = locked.slot();

    const ObjPtr baseKey = GetObject(slot, hBaseKey);
    if (!baseKey) return CKR_OBJECT_HANDLE_INVALID;
    SerializedTemplate serialized;
    rv = serialized.Build(pTemplate, ulAttributeCount);
    if (rv != CKR_OK) return rv;
    // The object is built from the serialized values, while the rule checks further down read the
    // caller's own template.
    const ObjPtr key = CreateObjFromTemplate(serialized.data(), ulAttributeCount);
    if (!key) return CKR_GENERAL_ERROR;
    CK_ULONG cls = 0;
    rv = GetAttrClass(key.get(), &cls);
    if (rv != CKR_OK) return rv;
    // Only secret keys can be the result. Unlike in key generation, no class or key type is added
    // to the template here.
    if (cls != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
    CK_ULONG keyType = 0;
    rv = GetAttrKeyType(key.get(), &keyType);
    if (rv != CKR_OK) return rv;
    // Both ends are judged: the base key that is read and the new key that would be created.
    rv = CheckPrivateAccess(slot.get(), baseKey);
    if (rv == CKR_OK) rv = CheckPrivateAccess(slot.get(), key);
    if (rv != CKR_OK) return rv;
    CK_SESSION_INFO info;
    rv = GetSessionInfo(&info);
    if (rv != CKR_OK) return rv;
    rv = CheckNewObjectTemplate(pTemplate, ulAttributeCount, info.state == CKS_RW_SO_FUNCTIONS);
    if (rv != CKR_OK) return rv;
    // The derivation lowers the history further by the base key's.
    if (SetNewObjectHistory(key.get(), pTemplate, ulAttributeCount, ObjOrigin::kDerived) != CKR_OK)
        return CKR_GENERAL_ERROR;

    // The factory picks the derivation by the new key's CKA_TOKEN: FALSE
    // while deriving keeps it in software.
    const CK_BBOOL no = CK_FALSE;
    if (SetAttrToken(key.get(), &no) != CKR_OK) return CKR_GENERAL_ERROR;
    AlgFactory* factory = slot->GetAlgFactory();
    if (factory == nullptr) return CKR_TEMPLATE_INCONSISTENT;
    // With the old context gone, the null test after the creation speaks of this derivation alone.
    ResetContext(SessionCtx::Derive);
    if (factory->CreateDerive(pMechanism, baseKey, key, ContextSlot(SessionCtx::Derive)) !=
            CKR_OK ||
        GetContext(SessionCtx::Derive) == nullptr)
        return CKR_GENERAL_ERROR;
    // No input or output buffers are passed: the key object was handed over at creation.
    rv = GetContext(SessionCtx::Derive)->Execute(nullptr, 0, nullptr, nullptr);
    if (rv != CKR_OK) return rv;

    // The flag returns to what the template asked before the key is imported or stored. For a
    // token key it goes FALSE while deriving, then TRUE here; for a session key it stays FALSE.
    const CK_BBOOL tokenValue = isToken ? CK_TRUE : CK_FALSE;
    if (SetAttrToken(key.get(), &tokenValue) != CKR_OK) return CKR_GENERAL_ERROR;
    if (isToken) {
        ResetContext(SessionCtx::Import);
        CK_MECHANISM import = {CKM_VENDOR_IMPORT_KEY, nullptr, 0};
        if (factory->CreateImportKey(&import, key, ContextSlot(SessionCtx::Import)) != CKR_OK ||
            GetContext(SessionCtx::Import) == nullptr)
            return CKR_GENERAL_ERROR;
        // The card must have taken the key before it is stored as a token object, so a failed
        // import ends the call here.
        rv = GetContext(SessionCtx::Import)->Execute(nullptr, 0, nullptr, nullptr);
        if (rv != CKR_OK) return rv;
    }
    rv = StoreNewKey(*this, slot, key, isToken);
    if (rv != CKR_OK) return rv;
    *phKey = key->GetHandle();
    return CKR_OK;
}
