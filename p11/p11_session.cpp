/*
 * Keeps the state of one session and the checks its operations build on. activeOps_ holds the
 * running operations as bits, contexts_ owns an Alg for each kind of operation, and the find
 * fields hold a search's results and position. AcquireSlot turns the stored slot id into the live
 * Slot, from which the session info and the key check start. GetObject then resolves a handle to
 * an object, and CheckKeyForMechanism judges that object against the mechanism. Whether the user
 * is logged in is asked of the slot's auth manager each time.
 */
#include "p11/p11_session.h"

#include <algorithm>
#include <cstring>

#include "alg/alg.h"
#include "common/auth_manager.h"
#include "common/obj_mgr_with_cont.h"
#include "common/objects/obj_attr.h"
#include "common/result_codes.h"
#include "common/slot.h"
#include "p11/p11_session_manager.h"
#include "p11/slot_manager.h"
#include "p11/terminal_session.h"

namespace {

// Handles with this bit name session objects.
constexpr CK_OBJECT_HANDLE kSessionObjectBit = 0x80000000u;

// Accepted RSA modulus lengths in bytes lie strictly between these.
constexpr CK_ULONG kModulusTooShort = 64;
constexpr CK_ULONG kModulusTooLong = 512;

// Vendor key types and the cipher mechanisms that use them.
constexpr CK_KEY_TYPE kKeyTypeSsf33 = 0x80000021;
constexpr CK_KEY_TYPE kKeyTypeScb2 = 0x80000028;
constexpr CK_MECHANISM_TYPE kSsf33First = 0x80000023;
constexpr CK_MECHANISM_TYPE kSsf33Last = 0x80000025;
constexpr CK_MECHANISM_TYPE kScb2First = 0x8000002A;
constexpr CK_MECHANISM_TYPE kScb2Last = 0x8000002C;

// A key type of the cipher table, or this marker for the RSA mechanisms
// whose key is judged by its class.
constexpr CK_KEY_TYPE kRsaByClass = ~CK_KEY_TYPE(0);

// Gives false for an unknown mechanism and leaves *type alone. For the RSA mechanisms *type
// becomes kRsaByClass, which is no real key type, so the caller must test for it before comparing.
bool ExpectedKeyType(CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE* type) {
    struct Entry {
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE key;
    };
    static const Entry kTable[] = {
        {CKM_RSA_PKCS, kRsaByClass},    {CKM_RSA_X_509, kRsaByClass},
        {CKM_RSA_PKCS_OAEP, kRsaByClass}, {CKM_RSA_X9_31, kRsaByClass},
        {CKM_RC2_ECB, CKK_RC2},         {CKM_RC2_CBC, CKK_RC2},
        {CKM_RC2_CBC_PAD, CKK_RC2},     {CKM_RC4, CKK_RC4},
        {CKM_DES_ECB, CKK_DES},         {CKM_DES_CBC, CKK_DES},
        {CKM_DES_CBC_PAD, CKK_DES},     {CKM_DES3_ECB, CKK_DES3},
        {CKM_DES3_CBC, CKK_DES3},       {CKM_DES3_CBC_PAD, CKK_DES3},
        {CKM_AES_ECB, CKK_AES},         {CKM_AES_CBC, CKK_AES},
        {CKM_AES_CBC_PAD, CKK_AES},
    };
    for (const Entry& e : kTable) {
        if (e.mechanism == mechanism) {
            *type = e.key;
            return true;
        }
    }
    // Reached only when the table has no match. Both ends belong to the range, so 0x80000023 to
    // 0x80000025 are three mechanisms sharing one key type.
    if (mechanism >= kSsf33First && mechanism <= kSsf33Last) {
        *type = kKeyTypeSsf33;
        return true;
    }
    if (mechanism >= kScb2First && mechanism <= kScb2Last) {
        *type = kKeyTypeScb2;
        return true;
    }
    return false;
}

// A template entry's value as a number; false when the entry cannot hold
// one (no value, empty or longer than a CK_ULONG).
bool TemplateUlong(const CK_ATTRIBUTE& entry, CK_ULONG* out) {
    if (entry.pValue == nullptr || entry.ulValueLen == 0 || entry.ulValueLen > sizeof(CK_ULONG))
        return false;
    // Starts at zero because a short entry fills only the first bytes. On a little-endian host a
    // single byte 03 therefore reads as 3. memcpy also copes with a value that is not aligned.
    CK_ULONG value = 0;
    memcpy(&value, entry.pValue, entry.ulValueLen);
    *out = value;
    return true;
}

// A failing GetPinInfo is reported as CKR_GENERAL_ERROR whatever its own code was.
CK_RV PinInfoOf(IAuthManager* auth, CK_USER_TYPE role, PinInfo* info) {
    uint32_t id = 0;
    auth->GetPinId(role, &id);
    return auth->GetPinInfo(id, info) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

}  // namespace

P11Session::P11Session(CK_SLOT_ID slotId) : slotId_(slotId) {}

// The session owns its contexts, so operations still unfinished are released with it.
P11Session::~P11Session() {
    for (Alg*& context : contexts_) {
        delete context;
        context = nullptr;
    }
}

void P11Session::ClearActive(CK_ULONG bit) {
    activeOps_ &= ~bit;
    // The two login flags belong to the key of a sign or decrypt operation. Ending another kind
    // leaves them as they are, while ending one of these resets them, so a context login does not
    // carry over to the next key.
    if ((bit & (SESSION_OP_SIGN | SESSION_OP_DECRYPT)) != 0) {
        opKeyAlwaysAuth_ = false;
        contextLoginDone_ = false;
    }
}

// Compares the whole mask and does not test single bits: the answer is true only when sign or
// decrypt is the one active operation.
bool P11Session::IsSignOrDecryptActive() const {
    return activeOps_ == SESSION_OP_DECRYPT || activeOps_ == SESSION_OP_SIGN;
}

// Takes ownership of context and deletes the one it replaces; passing null just drops the old one.
// Setting the same pointer again must not delete it, or the field would be left dangling.
void P11Session::SetContext(SessionCtx kind, Alg* context) {
    Alg*& field = contexts_[Index(kind)];
    if (field != context) delete field;
    field = context;
}

void P11Session::ClearFind() {
    findResults_.clear();
    findPos_ = 0;
}

// Drops the handle from the session's list without destroying the object. A handle that is not
// listed changes nothing.
void P11Session::ForgetCreatedObject(CK_OBJECT_HANDLE handle) {
    sessionObjects_.erase(std::remove(sessionObjects_.begin(), sessionObjects_.end(), handle),
                          sessionObjects_.end());
}

CK_RV P11Session::AcquireSlot(std::shared_ptr<Slot>* slot, CK_RV missingSlot) const {
    const std::shared_ptr<SlotManager> manager = GetSlotManager();
    if (!manager) return CKR_HOST_MEMORY;
    std::shared_ptr<Slot> found = manager->GetSlot(slotId_);
    // The caller chooses the code for a vanished slot, so each operation can report it in its own
    // way.
    if (!found) return missingSlot;
    // The token the session was opened on has left the slot.
    if (boundSlot_ && found != boundSlot_) return CKR_SESSION_HANDLE_INVALID;
    *slot = std::move(found);
    return CKR_OK;
}

// Login is bit 0 of the user PIN's flags. *loggedIn is written only on CKR_OK, so the result code
// must be checked before it is used.
CK_RV P11Session::QueryUserLoggedIn(Slot* slot, bool* loggedIn) {
    IAuthManager* auth = slot != nullptr ? slot->GetAuthManager() : nullptr;
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    PinInfo info{};
    const CK_RV rv = PinInfoOf(auth, CKU_USER, &info);
    if (rv != CKR_OK) return rv;
    *loggedIn = (info.flags & 1u) != 0;
    return CKR_OK;
}

CK_RV P11Session::CheckPrivateAccess(Slot* slot, const ObjPtr& obj) {
    if (!obj) return CKR_GENERAL_ERROR;
    CK_BBOOL isPrivate = CK_FALSE;
    // An object without CKA_PRIVATE counts as public. Testing for the attribute first keeps its
    // absence apart from a failed read, which is an error.
    if (!obj->HasAttribute(CKA_PRIVATE)) return CKR_OK;
    if (GetAttrPrivate(obj.get(), &isPrivate) != CKR_OK) return CKR_GENERAL_ERROR;
    if (isPrivate == CK_FALSE) return CKR_OK;
    bool loggedIn = false;
    // The auth manager is asked only once the object is known to be private, so public objects
    // stay reachable without a login.
    const CK_RV rv = QueryUserLoggedIn(slot, &loggedIn);
    if (rv != CKR_OK) return rv;
    return loggedIn ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

CK_RV P11Session::GetSessionInfo(CK_SESSION_INFO* info) const {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Slot> slot;
    CK_RV rv = AcquireSlot(&slot);
    if (rv != CKR_OK) return rv;
    IAuthManager* auth = slot->GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;

    PinInfo so{};
    PinInfo user{};
    rv = PinInfoOf(auth, CKU_SO, &so);
    if (rv != CKR_OK) return rv;
    rv = PinInfoOf(auth, CKU_USER, &user);
    if (rv != CKR_OK) return rv;
    const bool soIn = (so.flags & 1u) != 0;
    const bool userIn = (user.flags & 1u) != 0;

    // Built locally so that *info changes only when every query has succeeded.
    CK_SESSION_INFO out;
    memset(&out, 0, sizeof(out));
    out.slotID = slotId_;
    out.ulDeviceError = 0;
    out.flags = CKF_SERIAL_SESSION;
    if (readWrite_) {
        out.flags |= CKF_RW_SESSION;
        // The security officer is tested first and wins if both PINs show as logged in.
        out.state = soIn ? CKS_RW_SO_FUNCTIONS
                         : (userIn ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION);
    } else {
        // soIn plays no part here because PKCS#11 defines no read-only state for the security
        // officer.
        out.state = userIn ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    }
    *info = out;
    return CKR_OK;
}

ObjPtr P11Session::GetObject(const std::shared_ptr<Slot>& slot, CK_OBJECT_HANDLE handle) const {
    // Object handles are 32-bit; a wider value names no object.
    if (handle > 0xFFFFFFFFu) return nullptr;
    const uint32_t h = static_cast<uint32_t>(handle);
    // The top bit picks the store: 0x80000001 is looked up among the session objects, 0x00000005
    // among the slot's objects. Session objects are therefore found even with a null slot.
    if ((handle & kSessionObjectBit) != 0) {
        const std::shared_ptr<CP11SessionManager> manager = GetSessionManager();
        if (!manager) return nullptr;
        return manager->GetSessionObjectManager()->GetObject(h);
    }
    if (!slot) return nullptr;
    ObjMgrWithCont* objects = slot->GetObjectManager();
    if (objects == nullptr) return nullptr;
    return objects->GetObject(h);
}

// The order fixes which error wins: a bad key handle is reported before a null mechanism, and a
// null mechanism before an unsupported one.
CK_RV P11Session::CheckKeyForMechanism(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                                       CK_ULONG use) const {
    if (use != KEY_USE_ENCRYPT && use != KEY_USE_DECRYPT) return CKR_GENERAL_ERROR;
    if (key == CK_INVALID_HANDLE) return CKR_KEY_HANDLE_INVALID;
    std::shared_ptr<Slot> slot;
    const CK_RV rv = AcquireSlot(&slot);
    if (rv != CKR_OK) return rv;
    const ObjPtr obj = GetObject(slot, key);
    if (!obj) return CKR_KEY_HANDLE_INVALID;
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;

    CK_KEY_TYPE expected = 0;
    if (!ExpectedKeyType(mechanism->mechanism, &expected)) return CKR_MECHANISM_INVALID;
    if (expected == kRsaByClass) {
        // The start values match no object class and deny the use, so an attribute that is never
        // filled in leads to a refusal.
        CK_ULONG objClass = ~CK_ULONG(0);
        GetAttrClass(obj.get(), &objClass);
        CK_BBOOL allowed = CK_FALSE;
        if (use == KEY_USE_ENCRYPT) {
            GetAttrEncrypt(obj.get(), &allowed);
            // RSA encrypts with the public key and decrypts with the private one, so the class
            // must fit the direction and the matching usage attribute must be set.
            if (allowed == CK_TRUE && objClass == CKO_PUBLIC_KEY) return CKR_OK;
        } else {
            GetAttrDecrypt(obj.get(), &allowed);
            if (allowed == CK_TRUE && objClass == CKO_PRIVATE_KEY) return CKR_OK;
        }
        return CKR_KEY_HANDLE_INVALID;
    }
    // The all-ones start value equals kRsaByClass, but that case has returned above, so here it
    // cannot match an expected type.
    CK_ULONG keyType = ~CK_ULONG(0);
    GetAttrKeyType(obj.get(), &keyType);
    return keyType == expected ? CKR_OK : CKR_KEY_HANDLE_INVALID;
}

// Answers false only for a public or private key template whose modulus has an unacceptable
// length. Whatever cannot be judged, such as a missing or unreadable class, passes.
bool P11Session::IsModulusSizeAcceptable(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    if (attrs == nullptr) return true;
    const CK_ATTRIBUTE* classEntry = FindTemplateAttribute(attrs, count, CKA_CLASS);
    if (classEntry == nullptr) return true;
    CK_ULONG objClass = 0;
    if (!TemplateUlong(*classEntry, &objClass)) return true;
    if (objClass != CKO_PUBLIC_KEY && objClass != CKO_PRIVATE_KEY) return true;
    const CK_ATTRIBUTE* modulus = FindTemplateAttribute(attrs, count, CKA_MODULUS);
    // A key without a modulus is judged by its material, not its size.
    if (modulus == nullptr || modulus->ulValueLen == 0) return true;
    // Lengths of 65 to 511 bytes pass. A 2048-bit modulus has 256 bytes and is accepted; 64 bytes
    // (512 bits) and 512 bytes (4096 bits) are refused.
    return modulus->ulValueLen > kModulusTooShort && modulus->ulValueLen < kModulusTooLong;
}
