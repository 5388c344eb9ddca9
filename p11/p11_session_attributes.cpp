// Reading and changing the attributes of an object through a session.
#include "p11/p11_session.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/obj_mgr_with_cont.h"
#include "common/objects/obj_attr.h"
#include "common/result_codes.h"
#include "common/slot.h"
#include "common/util/convert.h"
#include "common/util/secure_bytes.h"
#include "p11/attribute_arrays.h"
#include "p11/ec_point_forms.h"
#include "p11/object_attribute_rules.h"
#include "p11/object_matching.h"
#include "p11/p11_session_manager.h"
#include "p11/session_object_manager.h"
#include "p11/session_slot_lock.h"
#include "p11/terminal_session.h"

namespace {

// What one C_GetAttributeValue found over its entries; the result is taken
// from the flags in this order of precedence.
struct AnswerFlags {
    bool sensitive = false;
    bool invalid = false;
    bool tooSmall = false;
    bool badArgument = false;

    // Every entry is tried before this is read, so one call can raise several flags. With one
    // sensitive entry and one short buffer the caller gets CKR_ATTRIBUTE_SENSITIVE, and must look
    // at each ulValueLen to find the entries that were not answered.
    CK_RV Result() const {
        if (sensitive) return CKR_ATTRIBUTE_SENSITIVE;
        if (invalid) return CKR_ATTRIBUTE_TYPE_INVALID;
        if (tooSmall) return CKR_BUFFER_TOO_SMALL;
        if (badArgument) return CKR_ARGUMENTS_BAD;
        return CKR_OK;
    }
};

// Copies an answer of len bytes into the entry, or reports its length or
// that the caller's buffer is too small.
void AnswerBytes(CK_ATTRIBUTE& entry, const uint8_t* data, CK_ULONG len, AnswerFlags& flags) {
    // A NULL pValue is a length query, so it is tested before ulValueLen, which then carries no
    // capacity. A short buffer does not learn the length: a 20-byte answer into 16 bytes leaves
    // CK_UNAVAILABLE_INFORMATION, and the caller has to query with NULL.
    if (entry.pValue == nullptr) {
        entry.ulValueLen = len;
    } else if (entry.ulValueLen < len) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        flags.tooSmall = true;
    } else {
        // An empty answer can come with a null data pointer, as from AnswerEcPoint, and memcpy
        // must not be given one even for zero bytes.
        if (len != 0) memcpy(entry.pValue, data, len);
        entry.ulValueLen = len;
    }
}

// The point is kept as x || y and answered as its DER OCTET STRING.
void AnswerEcPoint(CK_ATTRIBUTE& entry, const SecureBytes& stored, AnswerFlags& flags) {
    // An object without point bytes answers length 0 instead of an encoding wrapped around
    // nothing.
    if (stored.empty()) {
        AnswerBytes(entry, nullptr, 0, flags);
        return;
    }
    // The length check and the copy both work on the encoded form, so a length query reports the
    // size of the encoding and not that of the stored x || y.
    const SecureBytes der = EcPointDer(stored);
    AnswerBytes(entry, der.data(), der.size(), flags);
}

// An attribute kept in the object: numbers of the ulong set are kept in 4
// bytes and answered as a whole CK_ULONG.
void AnswerStored(const IObj* obj, CK_ATTRIBUTE& entry, AnswerFlags& flags) {
    SecureBytes value;
    const CK_RV rv = GetAttrBytes(obj, entry.type, value);
    // A missing attribute spoils its own entry only; GetAttributeValue goes on with the rest of
    // the template.
    if (rv == CKR_VENDOR_NOT_FOUND) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        flags.invalid = true;
        return;
    }
    if (rv != CKR_OK) {
        flags.badArgument = rv == CKR_ARGUMENTS_BAD;
        return;
    }
    if (entry.type == CKA_EC_POINT) {
        AnswerEcPoint(entry, value, flags);
        return;
    }
    ArrayAnswer array = ArrayAnswer::kDone;
    // When AnswerArrayValue returns false the entry has not been dealt with and falls through to
    // the plain answers below. The flag is combined with its old value so that a later array that
    // fits does not wipe out an earlier short buffer.
    if (IsArrayAttribute(entry.type) && AnswerArrayValue(entry, value, &array)) {
        flags.tooSmall = flags.tooSmall || array == ArrayAnswer::kTooSmall;
        return;
    }
    // Where CK_ULONG has 8 bytes, a stored 4-byte 2048 is answered as an 8-byte 2048, and a length
    // query reports 8. A value of any other size goes out below just as it is stored.
    if (IsUlongAttrType(entry.type) && value.size() == sizeof(uint32_t)) {
        uint32_t narrow = 0;
        memcpy(&narrow, value.data(), sizeof(narrow));
        const CK_ULONG wide = narrow;
        AnswerBytes(entry, reinterpret_cast<const uint8_t*>(&wide), sizeof(wide), flags);
        return;
    }
    AnswerBytes(entry, value.data(), value.size(), flags);
}

// A computed name: a too-small buffer learns the length it needs.
CK_RV AnswerContainerName(const std::shared_ptr<Slot>& slot, const ObjPtr& obj,
                          CK_ATTRIBUTE& entry, AnswerFlags& flags) {
    std::string name;
    const CK_RV rv = GetObjectContainerName(slot, obj, name);
    // An object that has no such name marks this entry and lets the call go on, hence CKR_OK. The
    // other failures are returned and make GetAttributeValue stop at this entry.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        flags.invalid = true;
        return CKR_OK;
    }
    if (rv != CKR_OK) return rv == CKR_VENDOR_NOT_FOUND ? CKR_GENERAL_ERROR : rv;
    // Unlike AnswerBytes, this reports the real length: a 36-character name into a 10-byte buffer
    // sets ulValueLen to 36, so the caller can retry without a separate query. The length counts
    // no terminating zero, and none is copied.
    if (entry.pValue != nullptr && entry.ulValueLen < name.size()) {
        entry.ulValueLen = name.size();
        flags.tooSmall = true;
        return CKR_OK;
    }
    if (entry.pValue != nullptr && !name.empty()) memcpy(entry.pValue, name.data(), name.size());
    entry.ulValueLen = name.size();
    return CKR_OK;
}

// Every attribute of an object, to put back when a change cannot be saved.
class AttributeSnapshot {
public:
    explicit AttributeSnapshot(const IObj* obj) {
        std::vector<uint32_t> types;
        obj->ListAttributeTypes(types);
        for (uint32_t type : types) {
            SecureBytes value;
            if (GetAttrBytes(obj, type, value) == CKR_OK) values_.emplace_back(type, std::move(value));
        }
    }
    void Restore(IObj* obj) const {
        // Clearing first removes attributes that the failed change added; setting the old values
        // alone would leave those behind.
        obj->ClearAttributes();
        for (const auto& entry : values_) {
            obj->SetAttribute(entry.first, entry.second.data(),
                              static_cast<uint32_t>(entry.second.size()));
        }
    }

private:
    std::vector<std::pair<uint32_t, SecureBytes>> values_;
};

// Writes one template entry into the object in memory, in the form the object keeps it in. Nothing
// is saved here, and a failure may follow entries already applied, so the caller must hold an
// AttributeSnapshot and restore it on any result but CKR_OK.
CK_RV ApplyEntry(IObj* obj, const CK_ATTRIBUTE& entry, size_t ecCoordLen) {
    if (IsArrayAttribute(entry.type)) {
        SecureBytes serialized;
        const CK_RV rv = SerializeArrayValue(entry, serialized);
        if (rv != CKR_OK) return rv;
        return SetAttrBytes(obj, entry.type, serialized);
    }
    if (entry.type == CKA_EC_POINT) {
        // Kept as x || y whatever form the checks let through.
        SecureBytes xy;
        if (!NormalizeEcPoint(static_cast<const uint8_t*>(entry.pValue), entry.ulValueLen,
                              ecCoordLen, xy))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        return SetAttrBytes(obj, entry.type, xy);
    }
    const auto* value = static_cast<const uint8_t*>(entry.pValue);
    const uint32_t len = static_cast<uint32_t>(entry.ulValueLen);
    CK_RV rv = obj->SetAttribute(static_cast<uint32_t>(entry.type), len != 0 ? value : nullptr, len);
    // A key that stops being sensitive, or becomes extractable, loses that
    // part of its history for good.
    const CK_BBOOL no = CK_FALSE;
    // The history flags only move one way: setting CKA_SENSITIVE to FALSE clears
    // CKA_ALWAYS_SENSITIVE, and a later TRUE does not bring it back. HasAttribute keeps the flag
    // from being added to an object that never carried it.
    if (rv == CKR_OK && entry.type == CKA_SENSITIVE && !TemplateBool(entry) &&
        obj->HasAttribute(CKA_ALWAYS_SENSITIVE))
        rv = SetAttrAlwaysSensitive(obj, &no);
    if (rv == CKR_OK && entry.type == CKA_EXTRACTABLE && TemplateBool(entry) &&
        obj->HasAttribute(CKA_NEVER_EXTRACTABLE))
        rv = SetAttrNeverExtractable(obj, &no);
    return rv;
}

}  // namespace

// Checks that apply to the whole object come first and return before any entry is touched. After
// them each entry is answered by itself, and the flags gathered on the way decide the result, so a
// call that returns an error may still have filled in some entries.
CK_RV P11Session::GetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                    CK_ULONG ulCount) {
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    SessionSlotLock locked;
    CK_RV rv = locked.Lock(*this);
    if (rv == CKR_OK) rv = locked.LoadObjects();
    if (rv != CKR_OK) return rv;
    const std::shared_ptr<Slot>& slot = locked.slot();

    const ObjPtr obj = GetObject(slot, hObject);
    if (!obj) return CKR_OBJECT_HANDLE_INVALID;
    CK_BBOOL isPrivate = CK_FALSE;
    if (!ReadObjectBool(obj.get(), CKA_PRIVATE, CK_FALSE, &isPrivate)) return CKR_GENERAL_ERROR;
    CK_SESSION_INFO info;
    rv = GetSessionInfo(&info);
    if (rv != CKR_OK) return rv;
    if (isPrivate == CK_TRUE) {
        // The session state and the login state are both asked for. An SO session fails the first
        // test, so it cannot read a private object.
        if (info.state != CKS_RO_USER_FUNCTIONS && info.state != CKS_RW_USER_FUNCTIONS)
            return CKR_SESSION_HANDLE_INVALID;
        bool loggedIn = false;
        rv = QueryUserLoggedIn(slot.get(), &loggedIn);
        if (rv != CKR_OK) return rv;
        if (!loggedIn) return CKR_SESSION_HANDLE_INVALID;
    }

    // Values are protected also when the flags cannot be read.
    CK_BBOOL sensitive = CK_TRUE;
    CK_BBOOL extractable = CK_FALSE;
    const bool flagsRead = ReadObjectBool(obj.get(), CKA_SENSITIVE, CK_FALSE, &sensitive) &&
                           ReadObjectBool(obj.get(), CKA_EXTRACTABLE, CK_TRUE, &extractable);
    // Values are open in one case only: both flags were read, sensitive is FALSE and extractable
    // is TRUE. A key that is not sensitive but also not extractable stays protected.
    const bool protectValues = !flagsRead || sensitive == CK_TRUE || extractable == CK_FALSE;
    CK_ULONG cls = 0;
    if (GetAttrClass(obj.get(), &cls) != CKR_OK) return CKR_GENERAL_ERROR;

    AnswerFlags flags;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE& entry = pTemplate[i];
        // This test precedes the others and ignores pValue, so a length query on a protected value
        // does not reveal its length either.
        if (protectValues && IsProtectedValue(entry.type, cls)) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            flags.sensitive = true;
        } else if (entry.type == CKA_CONTAINER_NAME) {
            rv = AnswerContainerName(slot, obj, entry, flags);
            if (rv != CKR_OK) return rv;
        } else {
            AnswerStored(obj.get(), entry, flags);
        }
    }
    return flags.Result();
}

// Works in three stages: checks that leave the object alone, changes to the object in memory, then
// the save. Keep new checks ahead of the snapshot, since a return between the first ApplyEntry and
// the save would leave memory and token apart unless it restores.
CK_RV P11Session::SetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                    CK_ULONG ulCount) {
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    SessionSlotLock locked;
    CK_RV rv = locked.Lock(*this, CKR_SESSION_HANDLE_INVALID);
    if (rv == CKR_OK) rv = locked.LoadObjects();
    if (rv != CKR_OK) return rv;
    const std::shared_ptr<Slot>& slot = locked.slot();

    const ObjPtr obj = GetObject(slot, hObject);
    if (!obj) return CKR_OBJECT_HANDLE_INVALID;
    if (!slot->HasToken()) return CKR_DEVICE_ERROR;
    CK_SESSION_INFO info;
    rv = GetSessionInfo(&info);
    if (rv != CKR_OK) return rv;
    // The SO changes nothing but the trust of an object.
    const bool soSession = info.state == CKS_RW_SO_FUNCTIONS;
    // An empty template would pass the loop below without a single test, so it is refused here. In
    // other sessions a zero count is allowed and still reaches the save with the object unchanged.
    if (soSession && ulCount == 0) return CKR_SESSION_HANDLE_INVALID;
    for (CK_ULONG i = 0; soSession && i < ulCount; ++i) {
        if (pTemplate[i].type != CKA_TRUSTED) return CKR_SESSION_HANDLE_INVALID;
    }

    CK_BBOOL modifiable = CK_TRUE;
    if (!ReadObjectBool(obj.get(), CKA_MODIFIABLE, CK_TRUE, &modifiable)) return CKR_GENERAL_ERROR;
    // The order of these checks decides the code: an unmodifiable token object in a read-only
    // session gives CKR_ACTION_PROHIBITED, not CKR_SESSION_READ_ONLY.
    if (modifiable == CK_FALSE) return CKR_ACTION_PROHIBITED;
    CK_BBOOL isToken = CK_FALSE;
    if (!ReadObjectBool(obj.get(), CKA_TOKEN, CK_FALSE, &isToken)) return CKR_GENERAL_ERROR;
    // Only token objects need a read-write session; session objects can be changed in a read-only
    // one.
    if (isToken == CK_TRUE && !readWrite_) return CKR_SESSION_READ_ONLY;
    CK_BBOOL isPrivate = CK_FALSE;
    if (!ReadObjectBool(obj.get(), CKA_PRIVATE, CK_FALSE, &isPrivate)) return CKR_GENERAL_ERROR;
    if (isPrivate == CK_TRUE) {
        if (info.state == CKS_RO_PUBLIC_SESSION || info.state == CKS_RW_PUBLIC_SESSION)
            return CKR_USER_NOT_LOGGED_IN;
        bool loggedIn = false;
        rv = QueryUserLoggedIn(slot.get(), &loggedIn);
        if (rv != CKR_OK) return rv;
        if (!loggedIn) return CKR_USER_NOT_LOGGED_IN;
    }

    SetTarget target{};
    if (GetAttrClass(obj.get(), &target.cls) != CKR_OK) return CKR_GENERAL_ERROR;
    target.certType = CKC_X_509;
    // The default is set again on failure, so nothing a failed read may have left in certType is
    // used.
    if (GetAttrCertificateType(obj.get(), &target.certType) != CKR_OK) target.certType = CKC_X_509;
    CK_BBOOL sensitive = CK_TRUE;
    CK_BBOOL extractable = CK_FALSE;
    // Flags that cannot be read protect the object.
    if (!ReadObjectBool(obj.get(), CKA_SENSITIVE, CK_FALSE, &sensitive)) sensitive = CK_TRUE;
    if (!ReadObjectBool(obj.get(), CKA_EXTRACTABLE, CK_TRUE, &extractable)) extractable = CK_FALSE;
    target.sensitive = sensitive == CK_TRUE;
    target.extractable = extractable == CK_TRUE;
    target.isPrivate = isPrivate == CK_TRUE;
    target.soSession_ = soSession;
    std::vector<uint8_t> ecParams;
    if (GetAttrEcParams(obj.get(), ecParams) != CKR_OK) ecParams.clear();
    // The same length serves CheckSetEntry and ApplyEntry, so a point is judged and normalized
    // against one curve size.
    target.ecCoordLen_ = EcCoordinateLength(ecParams.data(), ecParams.size());

    // The whole template is judged before anything changes.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        rv = CheckSetEntry(target, pTemplate[i]);
        if (rv != CKR_OK) return rv;
    }

    // The values must fit the token's free memory, as for a new object.
    CK_TOKEN_INFO tokenInfo;
    // The full size of the new values is compared, with no credit for the values they replace: 300
    // bytes of template with 256 bytes free is refused even if the old values were just as long.
    // Session objects go through this test too.
    if (slot->GetTokenInfo(&tokenInfo) != CKR_OK ||
        tokenInfo.ulFreePublicMemory < TemplateValueBytes(pTemplate, ulCount))
        return CKR_DEVICE_MEMORY;

    // Changes that cannot be saved are taken back, so that the object in
    // memory stays what the token holds.
    const AttributeSnapshot before(obj.get());
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        // If the third entry fails, the first two are undone with it. The entry's own code is not
        // passed on.
        if (ApplyEntry(obj.get(), pTemplate[i], target.ecCoordLen_) != CKR_OK) {
            before.Restore(obj.get());
            return CKR_GENERAL_ERROR;
        }
    }
    if (isToken == CK_TRUE) {
        ObjMgrWithCont* objects = slot->GetObjectManager();
        // The token's code reaches the caller as it is, while a failed update of a session object
        // below becomes CKR_GENERAL_ERROR.
        rv = objects != nullptr ? objects->UpdateObject(obj) : CKR_GENERAL_ERROR;
    } else {
        const std::shared_ptr<CP11SessionManager> sessions = GetSessionManager();
        if (!sessions || sessions->GetSessionObjectManager() == nullptr) {
            rv = CKR_HOST_MEMORY;
        } else if (sessions->GetSessionObjectManager()->UpdateObject(obj) != CKR_OK) {
            rv = CKR_GENERAL_ERROR;
        }
    }
    // Every failure of the save, including a missing manager, arrives here with the changes
    // already in memory.
    if (rv != CKR_OK) before.Restore(obj.get());
    return rv;
}
