// Creating and destroying objects through a session. Token objects are
// stored on the token through the slot's object facade; session objects live
// in the process-wide session-object manager.
#include "p11/p11_session.h"

#include "alg/alg.h"
#include "alg/alg_factory.h"
#include "common/obj_mgr_with_cont.h"
#include "common/objects/obj_attr.h"
#include "common/objects/obj_origin.h"
#include "common/slot.h"
#include "p11/attribute_arrays.h"
#include "p11/key_storage.h"
#include "p11/object_attribute_rules.h"
#include "p11/object_matching.h"
#include "p11/p11_session_manager.h"
#include "p11/session_object_manager.h"
#include "p11/session_slot_lock.h"
#include "p11/terminal_session.h"

namespace {

bool IsKeyClass(CK_OBJECT_CLASS cls) {
    return cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
}

// CKA_PRIVATE of a new object whose template leaves it open: private and
// secret keys of a read/write session are private, everything else public.
CK_RV ApplyDefaultPrivate(IObj* obj, CK_STATE state) {
    CK_ULONG cls = 0;
    if (GetAttrClass(obj, &cls) != CKR_OK) return CKR_GENERAL_ERROR;
    const bool readWrite = state == CKS_RW_PUBLIC_SESSION || state == CKS_RW_USER_FUNCTIONS ||
                           state == CKS_RW_SO_FUNCTIONS;
    CK_BBOOL value = CK_FALSE;
    if (readWrite) {
        if (cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY) {
            value = CK_TRUE;
        } else if (cls != CKO_PUBLIC_KEY && cls != CKO_CERTIFICATE && cls != CKO_DATA) {
            return CKR_OK;
        }
    }
    return SetAttrPrivate(obj, &value) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV SessionObjects(SessionObjectManager** out) {
    const std::shared_ptr<CP11SessionManager> sessions = GetSessionManager();
    if (!sessions) return CKR_HOST_MEMORY;
    *out = sessions->GetSessionObjectManager();
    return *out != nullptr ? CKR_OK : CKR_HOST_MEMORY;
}

}  // namespace

CK_RV P11Session::CreateObject(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phObject) {
    if (phObject == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckTemplateArgs(pTemplate, ulCount);
    if (rv == CKR_OK) rv = CheckTemplateValueLengths(pTemplate, ulCount);
    if (rv != CKR_OK) return rv;
    // Only the key import may say where a key's material lies on the card.
    if (FindTemplateAttribute(pTemplate, ulCount, CKA_VENDOR_KEY_FID) != nullptr)
        return CKR_ATTRIBUTE_READ_ONLY;
    const CK_ATTRIBUTE* tokenEntry = FindTemplateAttribute(pTemplate, ulCount, CKA_TOKEN);
    const bool isToken = tokenEntry != nullptr && TemplateBool(*tokenEntry);
    if (isToken && !readWrite_) return CKR_SESSION_READ_ONLY;
    if (!IsModulusSizeAcceptable(pTemplate, ulCount)) return CKR_TEMPLATE_INCONSISTENT;

    SessionSlotLock locked;
    rv = locked.Lock(*this);
    if (rv == CKR_OK) rv = locked.LoadObjects();
    if (rv != CKR_OK) return rv;
    const std::shared_ptr<Slot>& slot = locked.slot();

    CK_TOKEN_INFO tokenInfo;
    if (slot->GetTokenInfo(&tokenInfo) != CKR_OK ||
        tokenInfo.ulFreePublicMemory < TemplateValueBytes(pTemplate, ulCount))
        return CKR_DEVICE_MEMORY;
    // Array values are read only once their lengths are known to be sane.
    SerializedTemplate serialized;
    rv = serialized.Build(pTemplate, ulCount);
    if (rv == CKR_OK) rv = serialized.NormalizeEcPoints();
    if (rv != CKR_OK) return rv;
    pTemplate = serialized.data();

    const ObjPtr obj = CreateObjFromTemplate(pTemplate, ulCount);
    if (!obj) return CKR_TEMPLATE_INCONSISTENT;
    // The object is stored where the first CKA_TOKEN entry said, whatever a
    // later entry set.
    const CK_BBOOL tokenValue = isToken ? CK_TRUE : CK_FALSE;
    if (SetAttrToken(obj.get(), &tokenValue) != CKR_OK) return CKR_GENERAL_ERROR;

    CK_SESSION_INFO info;
    if (GetSessionInfo(&info) != CKR_OK) return CKR_GENERAL_ERROR;
    // Nothing reaches the card for a template that claims what only the SO
    // may grant or that lacks the key's material.
    rv = CheckNewObjectTemplate(pTemplate, ulCount, info.state == CKS_RW_SO_FUNCTIONS);
    if (rv == CKR_OK) rv = CheckKeyMaterial(obj.get());
    if (rv != CKR_OK) return rv;
    if (SetNewObjectHistory(obj.get(), pTemplate, ulCount, ObjOrigin::kCreated) != CKR_OK)
        return CKR_GENERAL_ERROR;
    if (FindTemplateAttribute(pTemplate, ulCount, CKA_PRIVATE) == nullptr) {
        rv = ApplyDefaultPrivate(obj.get(), info.state);
        if (rv != CKR_OK) return rv;
    }
    rv = CheckPrivateAccess(slot.get(), obj);
    if (rv != CKR_OK) return rv;
    // The card takes key material from a logged-in user or SO only.
    CK_ULONG objClass = 0;
    if (isToken && GetAttrClass(obj.get(), &objClass) == CKR_OK && IsKeyClass(objClass) &&
        info.state == CKS_RW_PUBLIC_SESSION)
        return CKR_USER_NOT_LOGGED_IN;

    if (!isToken) {
        SessionObjectManager* objects = nullptr;
        rv = SessionObjects(&objects);
        if (rv == CKR_OK) rv = objects->AddObject(obj);
        if (rv != CKR_OK) return rv;
        *phObject = obj->GetHandle();
        AddCreatedObject(*phObject);
        return CKR_OK;
    }

    CK_ULONG cls = 0;
    if (GetAttrClass(obj.get(), &cls) != CKR_OK) return CKR_GENERAL_ERROR;
    CK_ULONG keyType = CKK_VENDOR_DEFINED;
    GetAttrKeyType(obj.get(), &keyType);
    const bool placedByModulus = (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) && keyType != CKK_EC;
    // Refused before any key material reaches the card.
    if (placedByModulus && FindTemplateAttribute(pTemplate, ulCount, CKA_MODULUS) == nullptr)
        return CKR_TEMPLATE_INCONSISTENT;
    if (IsKeyClass(cls)) {
        // The key's material goes to the card first; should storing the
        // object fail, it goes again.
        AlgFactory* factory = slot->GetAlgFactory();
        if (factory == nullptr) return CKR_GENERAL_ERROR;
        ResetContext(SessionCtx::Import);
        CK_MECHANISM import = {CKM_VENDOR_IMPORT_KEY, nullptr, 0};
        if (factory->CreateImportKey(&import, obj, ContextSlot(SessionCtx::Import)) != CKR_OK ||
            GetContext(SessionCtx::Import) == nullptr)
            return CKR_GENERAL_ERROR;
        rv = GetContext(SessionCtx::Import)->Execute(nullptr, 0, nullptr, nullptr);
        if (rv != CKR_OK) return rv;
    }
    if (placedByModulus) {
        rv = PlaceNewRsaKey(slot, obj, pTemplate, ulCount);
    } else {
        ObjMgrWithCont* objects = slot->GetObjectManager();
        rv = objects != nullptr ? objects->AddObject(obj) : CKR_GENERAL_ERROR;
    }
    if (rv != CKR_OK) {
        if (IsKeyClass(cls)) TakeBackNewKeys(slot, {obj});
        return rv;
    }
    *phObject = obj->GetHandle();
    return CKR_OK;
}

CK_RV P11Session::DestroyObject(CK_OBJECT_HANDLE hObject) {
    SessionSlotLock locked;
    CK_RV rv = locked.Lock(*this);
    if (rv == CKR_OK) rv = locked.LoadObjects();
    if (rv != CKR_OK) return rv;
    const std::shared_ptr<Slot>& slot = locked.slot();

    const ObjPtr obj = GetObject(slot, hObject);
    if (!obj) return CKR_OBJECT_HANDLE_INVALID;
    CK_BBOOL isToken = CK_FALSE;
    CK_BBOOL isPrivate = CK_FALSE;
    CK_BBOOL destroyable = CK_TRUE;
    if (!ReadObjectBool(obj.get(), CKA_TOKEN, CK_FALSE, &isToken) ||
        !ReadObjectBool(obj.get(), CKA_PRIVATE, CK_FALSE, &isPrivate))
        return CKR_GENERAL_ERROR;
    if (ReadObjectBool(obj.get(), CKA_DESTROYABLE, CK_TRUE, &destroyable) &&
        destroyable == CK_FALSE)
        return CKR_ACTION_PROHIBITED;
    const bool tokenObject = isToken == CK_TRUE;
    if (tokenObject && !readWrite_) return CKR_SESSION_READ_ONLY;
    if (isPrivate == CK_TRUE) {
        bool loggedIn = false;
        rv = QueryUserLoggedIn(slot.get(), &loggedIn);
        if (rv != CKR_OK) return rv;
        if (!loggedIn) return CKR_TOKEN_WRITE_PROTECTED;
    }
    if (tokenObject) {
        ObjMgrWithCont* objects = slot->GetObjectManager();
        return objects != nullptr ? objects->RemoveObject(obj) : CKR_GENERAL_ERROR;
    }
    SessionObjectManager* objects = nullptr;
    rv = SessionObjects(&objects);
    if (rv != CKR_OK) return rv;
    if (objects->RemoveObject(obj) != CKR_OK) return CKR_GENERAL_ERROR;
    ForgetCreatedObject(hObject);
    return CKR_OK;
}
