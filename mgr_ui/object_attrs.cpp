/*
 * Reads attribute values of a PKCS#11 object in two calls to the module, first for the lengths,
 * then for the bytes. GetSlotSession supplies the session from the shared slot model, and
 * ReadAttribute is the one-value form of ReadAttributes. Values reach the caller only when both
 * passes succeed.
 */
#include "mgr_ui/object_attrs.h"

#include "mgr/attr_len.h"
#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_slot_mgr.h"

bool GetSlotSession(unsigned long slotID, CK_SESSION_HANDLE* session) {
    *session = 0;
    if (p11Func == nullptr) {
        return false;
    }
    // Held until return, so the slot lookup and the session request happen under one lock.
    auto lock = CMgr_SlotMgr::Lock();
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotID);
    if (slot == nullptr) {
        return false;
    }
    return slot->GetSessionHandle(session) == CKR_OK && *session != 0;
}

bool ReadAttributes(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<AttrBytes>& values) {
    values.clear();
    if (functions == nullptr || types.empty()) {
        return false;
    }
    std::vector<CK_ATTRIBUTE> templ(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
        templ[i] = CK_ATTRIBUTE{types[i], nullptr, 0};
    }
    const CK_ULONG count = static_cast<CK_ULONG>(templ.size());
    if (functions->C_GetAttributeValue(session, object, templ.data(), count) != CKR_OK) {
        return false;
    }
    // Filled apart from values, so that a failure halfway leaves the caller's vector empty.
    std::vector<AttrBytes> read(types.size());
    for (size_t i = 0; i < templ.size(); ++i) {
        if (!IsUsableAttrLen(templ[i].ulValueLen)) {
            return false;
        }
        read[i].resize(templ[i].ulValueLen);
        // An empty value keeps a null pointer, so the second pass asks for its length again; an
        // answer above 0 is then refused below.
        templ[i].pValue = read[i].empty() ? nullptr : read[i].data();
    }
    if (functions->C_GetAttributeValue(session, object, templ.data(), count) != CKR_OK) {
        return false;
    }
    for (size_t i = 0; i < templ.size(); ++i) {
        // The module may answer a shorter value on the second pass.
        if (templ[i].ulValueLen > read[i].size()) {
            return false;
        }
        // A 256-byte buffer answered with length 255 shrinks to 255.
        read[i].resize(templ[i].ulValueLen);
    }
    values = std::move(read);
    return true;
}

bool ReadAttribute(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, AttrBytes& value) {
    std::vector<AttrBytes> values;
    value.clear();
    if (!ReadAttributes(functions, session, object, {type}, values)) {
        return false;
    }
    // Success guarantees exactly one entry, since one type was requested.
    value = std::move(values[0]);
    return true;
}
