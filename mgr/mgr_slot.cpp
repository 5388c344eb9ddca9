/*
 * Reads one slot and its token through the module's function list and keeps the answers as fields
 * that the getters hand out. _Initialize or an insertion reads the slot first, because its flags
 * decide whether the token is read at all. Login and object listing share one cached session,
 * which GetSessionHandle checks or opens and which removal and logout drop. Token objects are
 * filled in separately by LoadTokenData. Methods call each other while holding the model lock,
 * which works because that lock is recursive.
 */
#include "mgr/mgr_slot.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mgr/attr_len.h"
#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"

namespace {

const char kGetAuxFunctionList[] = "E_GetAuxFunctionList";
// Minor numbers from here on print with their own digits.
constexpr unsigned kTwoDigitMinor = 10;
// The flags E_SetTokenLabel takes beside the label (not read by the module).
constexpr CK_ULONG kSetLabelArg1 = 1;
constexpr CK_ULONG kSetLabelArg2 = 0;
constexpr CK_ULONG kSetLabelArg3 = 0;

// The text of a fixed-width field: copied into a zeroed buffer one byte
// longer, optionally with its trailing blanks removed, up to the first
// zero byte.
template <size_t N>
std::string FieldText(const unsigned char (&field)[N], bool trimTrailingBlanks) {
    char buffer[N + 1] = {};
    memcpy(buffer, field, N);
    if (trimTrailingBlanks) {
        // Clears blanks from the end backwards, so blanks inside the text stay. A 16-byte field
        // holding "AB" and 14 blanks gives "AB"; an all-blank field gives an empty string.
        for (size_t i = N; i > 0 && buffer[i - 1] == ' '; --i) {
            buffer[i - 1] = '\0';
        }
    }
    return std::string(buffer);
}

}  // namespace

// Minor 9 prints as "1.09" and minor 10 as "1.10", so the two cannot be confused. Both parts are
// single bytes, so the longest text, "255.255", fits the buffer.
std::string VersionText(const CK_VERSION& version) {
    char text[16];
    const unsigned major = version.major;
    const unsigned minor = version.minor;
    snprintf(text, sizeof(text), minor >= kTwoDigitMinor ? "%u.%u" : "%u.0%u", major, minor);
    return text;
}

// Makes no module call; the slot knows only its id until _Initialize runs.
CMgr_Slot::CMgr_Slot(CK_SLOT_ID id) : slotID(id) { _ClearUp(); }

CMgr_Slot::~CMgr_Slot() {
    _ClearUp();
    if (auxModule != nullptr) {
        dlclose(auxModule);
    }
}

// An empty slot counts as success. On false, CMgr_SlotMgr::_AddSlot deletes the object instead of
// keeping it in the model.
bool CMgr_Slot::_Initialize() {
    auto lock = CMgr_SlotMgr::Lock();
    if (!_ReadSlotInfo() || !_InitializeFuncList()) {
        return false;
    }
    return tokenPresent ? _ReadTokenInfo() : true;
}

bool CMgr_Slot::RefreshSlotInfo() {
    auto lock = CMgr_SlotMgr::Lock();
    return _ReadSlotInfo();
}

void CMgr_Slot::RefreshTokenInfo() {
    auto lock = CMgr_SlotMgr::Lock();
    if (tokenPresent) {
        _ReadTokenInfo();
    }
}

// False means that the slot could not be read or the function list is not bound. A token that is
// present but refuses its information still gives true, with tokenRecognised false.
bool CMgr_Slot::_OnTokenInserted() {
    auto lock = CMgr_SlotMgr::Lock();
    // A quick pull and re-insert reaches the model as an insertion alone;
    // the module closed the old token's sessions, so the cached one goes.
    if (cachedSession != 0 && p11Func != nullptr) {
        p11Func->C_CloseSession(cachedSession);
    }
    cachedSession = 0;
    if (!_ReadSlotInfo()) {
        return false;
    }
    return tokenPresent ? _ReadTokenInfo() : true;
}

void CMgr_Slot::_OnTokenRemoved() {
    auto lock = CMgr_SlotMgr::Lock();
    if (p11Func == nullptr) {
        return;
    }
    if (cachedSession != 0) {
        p11Func->C_CloseSession(cachedSession);
    }
    cachedSession = 0;
    // The slot's flags still said a token was there; read them again. The
    // token part is cleared after the read, so a card already back in the
    // slot waits for its own insertion event.
    _ReadSlotInfo();
    _ClearUp();
}

// Drops the token's label, flags and object list only. Model, serial number, memory and session
// figures keep their last values, so check tokenPresent before relying on them. The cached session
// is left to the callers.
void CMgr_Slot::_ClearUp() {
    auto lock = CMgr_SlotMgr::Lock();
    label.clear();
    tokenPresent = false;
    tokenRecognised = false;
    objects.clear();
}

CK_FLAGS CMgr_Slot::GetSlotFlags() const {
    auto lock = CMgr_SlotMgr::Lock();
    return slotFlags;
}

// Serves codes 0 to 10, with values just as the module reported them. A text code such as
// kInfoTokenLabel gives 0, which cannot be told from a real zero.
CK_ULONG CMgr_Slot::GetTokenRetLongInfo(unsigned int type) const {
    auto lock = CMgr_SlotMgr::Lock();
    switch (type) {
    case kInfoTotalPrivateMemory:
        return ulTotalPrivateMemory;
    case kInfoTotalPublicMemory:
        return ulTotalPublicMemory;
    case kInfoFreePrivateMemory:
        return ulFreePrivateMemory;
    case kInfoFreePublicMemory:
        return ulFreePublicMemory;
    case kInfoMaxPinLen:
        return ulMaxPinLen;
    case kInfoMinPinLen:
        return ulMinPinLen;
    case kInfoMaxRwSessionCount:
        return ulMaxRwSessionCount;
    case kInfoRwSessionCount:
        return ulRwSessionCount;
    case kInfoMaxSessionCount:
        return ulMaxSessionCount;
    case kInfoSessionCount:
        return ulSessionCount;
    case kInfoTokenFlags:
        return tokenFlags;
    default:
        return 0;
    }
}

// Serves codes 11 to 17; a number code gives an empty string. Texts are returned as copies, so
// they stay valid after the lock is released.
std::string CMgr_Slot::GetTokenRetStrInfo(unsigned int type) const {
    auto lock = CMgr_SlotMgr::Lock();
    switch (type) {
    case kInfoSlotManufacturer:
        return slotManufacturer;
    case kInfoTokenModel:
        return tokenModel;
    case kInfoTokenSerial:
        return tokenSerial;
    case kInfoTokenLabel:
        return label;
    case kInfoTokenUtcTime:
        return tokenUtcTime;
    case kInfoTokenHwVersion:
        return VersionText(tokenHwVersion);
    case kInfoTokenFwVersion:
        return VersionText(tokenFwVersion);
    default:
        return std::string();
    }
}

std::string CMgr_Slot::SlotHardwareVersion() const {
    auto lock = CMgr_SlotMgr::Lock();
    return VersionText(slotHwVersion);
}

std::string CMgr_Slot::SlotFirmwareVersion() const {
    auto lock = CMgr_SlotMgr::Lock();
    return VersionText(slotFwVersion);
}

// On any error the caller's handle is 0. The session belongs to the slot and is shared, so a
// caller that closes it directly leaves a dead handle in the cache; CloseSessionHandle does both.
CK_RV CMgr_Slot::GetSessionHandle(CK_SESSION_HANDLE* out) {
    if (out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *out = 0;
    auto lock = CMgr_SlotMgr::Lock();
    if (p11Func == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    if (cachedSession != 0) {
        // A session the module closed behind the model's back (its token
        // went) is forgotten, as is a handle now naming another slot's.
        CK_SESSION_INFO info{};
        const CK_RV rv = p11Func->C_GetSessionInfo(cachedSession, &info);
        // Other errors from C_GetSessionInfo do not prove the handle dead, so it is kept. If this
        // slot is 1 and the handle now reports slot 2, it is forgotten without being closed,
        // because closing it would end the other slot's session.
        const bool stale = rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED ||
                           (rv == CKR_OK && info.slotID != slotID);
        if (!stale) {
            *out = cachedSession;
            return CKR_OK;
        }
        cachedSession = 0;
    }
    CK_SESSION_HANDLE session = 0;
    // PKCS#11 requires CKF_SERIAL_SESSION on every open; CKF_RW_SESSION is what makes the session
    // read/write.
    const CK_RV rv = p11Func->C_OpenSession(slotID, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        cachedSession = 0;
        return rv;
    }
    cachedSession = session;
    *out = session;
    return CKR_OK;
}

void CMgr_Slot::CloseSessionHandle() {
    auto lock = CMgr_SlotMgr::Lock();
    if (cachedSession != 0 && p11Func != nullptr) {
        p11Func->C_CloseSession(cachedSession);
    }
    cachedSession = 0;
}

// Looks at the cached session only and opens none, so no session means false. Every state other
// than the two public ones counts as logged in.
bool CMgr_Slot::IsLoginAsUser() {
    auto lock = CMgr_SlotMgr::Lock();
    if (p11Func == nullptr || cachedSession == 0) {
        return false;
    }
    CK_SESSION_INFO info{};
    if (p11Func->C_GetSessionInfo(cachedSession, &info) != CKR_OK) {
        return false;
    }
    return info.state != CKS_RO_PUBLIC_SESSION && info.state != CKS_RW_PUBLIC_SESSION;
}

// Opens the session if needed. A missing token is reported ahead of a missing function list.
CK_RV CMgr_Slot::LoginUser(unsigned char* pin, CK_ULONG length) {
    auto lock = CMgr_SlotMgr::Lock();
    if (!tokenPresent) {
        return CKR_DEVICE_REMOVED;
    }
    if (p11Func == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    CK_SESSION_HANDLE session = 0;
    const CK_RV rv = GetSessionHandle(&session);
    if (rv != CKR_OK) {
        return rv;
    }
    // C_Login refuses a user who is already logged in, so any earlier login is ended first. The
    // result is ignored because not being logged in is the usual case. A wrong PIN therefore
    // leaves the token logged out, even if it was logged in before.
    p11Func->C_Logout(session);
    return p11Func->C_Login(session, CKU_USER, pin, length);
}

CK_RV CMgr_Slot::LogoutUser() {
    auto lock = CMgr_SlotMgr::Lock();
    if (!tokenPresent) {
        return CKR_DEVICE_REMOVED;
    }
    if (p11Func == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    p11Func->C_Logout(cachedSession);
    // The caller gets the result of closing the session; the logout result is dropped. The handle
    // is forgotten even when closing fails, so the next GetSessionHandle opens a new one.
    const CK_RV rv = p11Func->C_CloseSession(cachedSession);
    cachedSession = 0;
    return rv;
}

// Without a token the old list is left untouched; otherwise it is emptied before anything can
// fail. Private objects show up only after a login, as PKCS#11 hides them from public sessions.
bool CMgr_Slot::LoadTokenData() {
    auto lock = CMgr_SlotMgr::Lock();
    if (!tokenPresent) {
        return false;
    }
    objects.clear();
    if (p11Func == nullptr) {
        return false;
    }
    CK_SESSION_HANDLE session = 0;
    if (GetSessionHandle(&session) != CKR_OK) {
        return false;
    }
    // An empty template matches every object the session may see.
    p11Func->C_FindObjectsInit(session, nullptr, 0);
    bool result = true;
    for (;;) {
        CK_OBJECT_HANDLE handle = 0;
        CK_ULONG count = 0;
        if (p11Func->C_FindObjects(session, &handle, 1, &count) != CKR_OK) {
            result = false;
            break;
        }
        // Objects are asked for one at a time, so a count of 0 marks the end of the search.
        if (count != 1) {
            break;
        }
        CK_OBJECT_CLASS objClass = 0;
        CK_ATTRIBUTE attr = {CKA_CLASS, &objClass, sizeof(objClass)};
        if (p11Func->C_GetAttributeValue(session, handle, &attr, 1) != CKR_OK) {
            result = false;
            break;
        }
        // The result is ignored on purpose of the listing: an object whose attributes cannot be
        // read is left out and the search goes on.
        _AddP11Obj(handle, objClass);
    }
    // Reached on failure as well, because a session allows one active search and an unfinished one
    // would block the next C_FindObjectsInit.
    p11Func->C_FindObjectsFinal(session);
    return result;
}

// Reads the attributes in two passes, first their lengths and then their values, and appends to
// objects only when both succeed. It needs the cached session to be open and does not open one.
bool CMgr_Slot::_AddP11Obj(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS objClass) {
    auto lock = CMgr_SlotMgr::Lock();
    if (p11Func == nullptr || cachedSession == 0) {
        return false;
    }
    // Data objects carry no identifier: their label alone is read.
    const bool withId = objClass != CKO_DATA;
    CK_ATTRIBUTE both[2] = {{CKA_ID, nullptr, 0}, {CKA_LABEL, nullptr, 0}};
    // For data objects the pointer skips the first entry, so the label stays at both[1] in either
    // case and the module is not asked for CKA_ID.
    CK_ATTRIBUTE* attrs = withId ? both : both + 1;
    const CK_ULONG count = withId ? 2 : 1;
    CK_ATTRIBUTE& idAttr = both[0];
    CK_ATTRIBUTE& labelAttr = both[1];
    // With null value pointers the module fills in the lengths only.
    if (p11Func->C_GetAttributeValue(cachedSession, handle, attrs, count) != CKR_OK) {
        return false;
    }
    // The lengths come from the module and size the buffers below, so they are checked before use.
    if (!IsUsableAttrLen(labelAttr.ulValueLen) || (withId && !IsUsableAttrLen(idAttr.ulValueLen))) {
        return false;
    }
    std::vector<unsigned char> idBytes(withId ? idAttr.ulValueLen : 0, 0);
    // One zero byte more than the label, so that it always ends.
    std::vector<unsigned char> labelBytes(labelAttr.ulValueLen + 1, 0);
    idAttr.pValue = idBytes.empty() ? nullptr : idBytes.data();
    labelAttr.pValue = labelBytes.data();
    if (p11Func->C_GetAttributeValue(cachedSession, handle, attrs, count) != CKR_OK) {
        return false;
    }
    MGR_P11_OBJ obj;
    obj.handle = handle;
    obj.objClass = objClass;
    if (withId) {
        // The second call writes the length again; the smaller of it and the buffer size is taken,
        // so the copy cannot run past idBytes.
        obj.id.assign(idBytes.begin(), idBytes.begin() + std::min<CK_ULONG>(idAttr.ulValueLen, idBytes.size()));
    }
    labelBytes.back() = 0;
    obj.label = reinterpret_cast<const char*>(labelBytes.data());
    objects.push_back(obj);
    return true;
}

// Changes the token only; the label field keeps the old text until RefreshTokenInfo reads it
// again. Without a vendor list the entry is null and the answer is CKR_GENERAL_ERROR.
CK_RV CMgr_Slot::SetTokenName(const char* newLabel) {
    auto lock = CMgr_SlotMgr::Lock();
    auto setLabel = GetAuxEntry<E_SetTokenLabel_t>(auxList, kAuxSetTokenLabel);
    if (setLabel == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    return setLabel(slotID, kSetLabelArg1, kSetLabelArg2, kSetLabelArg3, newLabel);
}

bool CMgr_Slot::_ReadSlotInfo() {
    auto lock = CMgr_SlotMgr::Lock();
    if (p11Func == nullptr) {
        return false;
    }
    CK_SLOT_INFO info{};
    if (p11Func->C_GetSlotInfo(slotID, &info) != CKR_OK) {
        return false;
    }
    slotDesc = FieldText(info.slotDescription, true);
    slotManufacturer = FieldText(info.manufacturerID, true);
    slotHwVersion = info.hardwareVersion;
    slotFwVersion = info.firmwareVersion;
    slotFlags = info.flags;
    // The flag is only raised here. An empty slot does not lower it; that is left to _ClearUp.
    if ((info.flags & CKF_TOKEN_PRESENT) != 0) {
        tokenPresent = true;
    }
    return true;
}

// False only without a token or a function list. Failed queries are recorded in the fields
// instead, so a slot with an unreadable token stays in the model.
bool CMgr_Slot::_ReadTokenInfo() {
    auto lock = CMgr_SlotMgr::Lock();
    if (!tokenPresent || p11Func == nullptr) {
        return false;
    }
    CK_TOKEN_INFO info{};
    if (p11Func->C_GetTokenInfo(slotID, &info) == CKR_OK) {
        label = FieldText(info.label, true);
        tokenModel = FieldText(info.model, true);
        tokenUtcTime = FieldText(info.utcTime, true);
        // Unlike the other texts, the serial number keeps its trailing blanks: "1234" in the
        // 16-byte field stays 16 characters long, which matters when comparing it.
        tokenSerial = FieldText(info.serialNumber, false);
        tokenHwVersion = info.hardwareVersion;
        tokenFwVersion = info.firmwareVersion;
        ulTotalPrivateMemory = info.ulTotalPrivateMemory;
        ulFreePrivateMemory = info.ulFreePrivateMemory;
        ulFreePublicMemory = info.ulFreePublicMemory;
        ulTotalPublicMemory = info.ulTotalPublicMemory;
        ulMinPinLen = info.ulMinPinLen;
        ulMaxPinLen = info.ulMaxPinLen;
        ulRwSessionCount = info.ulRwSessionCount;
        ulMaxRwSessionCount = info.ulMaxRwSessionCount;
        ulSessionCount = info.ulSessionCount;
        ulMaxSessionCount = info.ulMaxSessionCount;
        tokenFlags = info.flags;
        tokenRecognised = true;
    } else {
        tokenRecognised = false;
    }
    // The range is that of RSA key pair generation. A token without that mechanism gets the
    // default of 512 to 2048 bits.
    CK_MECHANISM_INFO mech{};
    if (p11Func->C_GetMechanismInfo(slotID, CKM_RSA_PKCS_KEY_PAIR_GEN, &mech) == CKR_OK) {
        rsaMinKeyBits = mech.ulMinKeySize;
        rsaMaxKeyBits = mech.ulMaxKeySize;
    } else {
        rsaMinKeyBits = kDefaultRsaMinKeyBits;
        rsaMaxKeyBits = kDefaultRsaMaxKeyBits;
    }
    return true;
}

// Takes the slot's own handle on the module and holds it until the destructor, so the vendor
// functions stay loaded while the slot may call them. A second call returns at once.
bool CMgr_Slot::_InitializeFuncList() {
    auto lock = CMgr_SlotMgr::Lock();
    if (auxModule != nullptr) {
        return true;
    }
    auxModule = dlopen(mgr::ModulePath().c_str(), RTLD_NOW);
    if (auxModule == nullptr) {
        return false;
    }
    if (auxList != nullptr) {
        return true;
    }
    auto getAuxList = reinterpret_cast<E_GetAuxFunctionList_t>(dlsym(auxModule, kGetAuxFunctionList));
    if (getAuxList != nullptr && getAuxList(&auxList) == CKR_OK && auxList != nullptr) {
        return true;
    }
    // Undoes the load, so that a non-null auxModule goes with a usable list and a later call
    // starts afresh.
    auxList = nullptr;
    dlclose(auxModule);
    auxModule = nullptr;
    return false;
}
