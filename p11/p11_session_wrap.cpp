// Wrapping and unwrapping keys through a session. Each call runs with
// cipher contexts of its own, so an encryption or decryption the session
// has under way goes on undisturbed.
#include "p11/p11_session.h"

#include <cstdint>
#include <limits>
#include <memory>

#include "alg/alg.h"
#include "alg/alg_factory.h"
#include "common/objects/obj_attr.h"
#include "common/objects/obj_origin.h"
#include "common/result_codes.h"
#include "common/slot.h"
#include "p11/attribute_arrays.h"
#include "p11/key_storage.h"
#include "p11/key_templates.h"
#include "p11/object_attribute_rules.h"
#include "p11/session_slot_lock.h"

namespace {

// Saturates instead of truncating: where CK_ULONG has 64 bits, a length of 0x100000000 would be
// cast to 0, but here becomes 0xFFFFFFFF.
uint32_t ClampLength(CK_ULONG len) {
    return len > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(len);
}

}  // namespace

// The keys are checked first, then an encryption object is made from the wrapping key and handed
// to a wrap object, whose Execute writes to the caller's buffer. The length is both input and
// output.
CK_RV P11Session::WrapKey(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                          CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                          CK_ULONG_PTR pulWrappedKeyLen) {
    if (pMechanism == nullptr || pulWrappedKeyLen == nullptr) return CKR_ARGUMENTS_BAD;
    SessionSlotLock locked;
    CK_RV rv = locked.Lock(*this);
    if (rv == CKR_OK) rv = locked.LoadObjects();
    if (rv != CKR_OK) return rv;
    const std::shared_ptr<Slot>& slot = locked.slot();

    const ObjPtr key = GetObject(slot, hKey);
    // The wrapping key is looked up only once the first key is found; a miss on either gives the
    // same error.
    const ObjPtr wrappingKey = key ? GetObject(slot, hWrappingKey) : nullptr;
    if (!key || !wrappingKey) return CKR_KEY_HANDLE_INVALID;
    // Private keys stay with the user; only an extractable key leaves, and
    // only under a key meant for wrapping.
    rv = CheckPrivateAccess(slot.get(), key);
    if (rv == CKR_OK) rv = CheckPrivateAccess(slot.get(), wrappingKey);
    if (rv != CKR_OK) return rv;
    CK_BBOOL extractable = CK_FALSE;
    CK_BBOOL canWrap = CK_FALSE;
    if (!ReadObjectBool(key.get(), CKA_EXTRACTABLE, CK_FALSE, &extractable) ||
        !ReadObjectBool(wrappingKey.get(), CKA_WRAP, CK_FALSE, &canWrap))
        return CKR_GENERAL_ERROR;
    // This is judged before CKA_WRAP, so when both conditions fail the caller sees
    // CKR_KEY_UNEXTRACTABLE.
    if (extractable != CK_TRUE) return CKR_KEY_UNEXTRACTABLE;
    if (canWrap != CK_TRUE) return CKR_KEY_FUNCTION_NOT_PERMITTED;

    AlgFactory* factory = slot->GetAlgFactory();
    if (factory == nullptr) return CKR_GENERAL_ERROR;
    Alg* raw = nullptr;
    const CK_RV encryptRv = factory->CreateEncrypt(pMechanism, wrappingKey, &raw);
    // Ownership is taken before the result is looked at, so an object handed out along with an
    // error is still freed.
    std::unique_ptr<Alg> encrypt(raw);
    if (encryptRv != CKR_OK || !encrypt) return CKR_GENERAL_ERROR;
    // Cleared because encrypt now owns that object. If CreateWrap failed without setting raw, wrap
    // would otherwise own it too and it would be deleted twice.
    raw = nullptr;
    ResetContext(SessionCtx::Wrap);
    // The wrap object gets a plain pointer to encrypt, which is declared earlier and therefore
    // outlives it.
    const CK_RV wrapRv = factory->CreateWrap(pMechanism, wrappingKey, key, encrypt.get(), &raw);
    std::unique_ptr<Alg> wrap(raw);
    // A key that asks for a trusted wrapping key says so.
    if (wrapRv == CKR_KEY_NOT_WRAPPABLE) return wrapRv;
    if (wrapRv != CKR_OK || !wrap) return CKR_GENERAL_ERROR;

    uint32_t len = ClampLength(*pulWrappedKeyLen);
    rv = wrap->Execute(nullptr, 0, pWrappedKey, &len);
    // The length is also handed back when the buffer is too small, so the caller can learn it and
    // call again. Other errors leave the caller's value as it was.
    if (rv == CKR_OK || rv == CKR_VENDOR_BUFFER_TOO_SMALL) *pulWrappedKeyLen = len;
    // The vendor code is internal; callers get the standard one.
    return rv == CKR_VENDOR_BUFFER_TOO_SMALL ? CKR_BUFFER_TOO_SMALL : rv;
}

// The new key object is built from the template and checked before the unwrap runs, and it is
// stored only after the unwrap succeeds. *phKey is written on success alone.
CK_RV P11Session::UnwrapKey(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                            CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                            CK_OBJECT_HANDLE_PTR phKey) {
    // A null input is accepted only together with a length of zero.
    if (pMechanism == nullptr || phKey == nullptr || (pWrappedKey == nullptr && ulWrappedKeyLen))
        return CKR_ARGUMENTS_BAD;
    // Refused rather than clamped as in WrapKey: here the length describes input, and a smaller
    // value would silently cut the wrapped key short.
    if (ulWrappedKeyLen > std::numeric_limits<uint32_t>::max()) return CKR_WRAPPED_KEY_LEN_RANGE;
    CK_RV rv = CheckTemplateArgs(pTemplate, ulAttributeCount);
    if (rv == CKR_OK) rv = CheckTemplateValueLengths(pTemplate, ulAttributeCount);
    if (rv != CKR_OK) return rv;
    if (NamesKeyFile(pTemplate, ulAttributeCount)) return CKR_ATTRIBUTE_READ_ONLY;
    const bool isToken = TemplateAsksToken(pTemplate, ulAttributeCount);
    // Needs only the template and the session's own flag, so it is settled before the slot is
    // locked.
    if (isToken && !readWrite_) return CKR_SESSION_READ_ONLY;

    SessionSlotLock locked;
    rv = locked.Lock(*this);
    if (rv == CKR_OK) rv = locked.LoadObjects();
    if (rv != CKR_OK) return rv;
    const std::shared_ptr<Slot>& slot = locked.slot();

    const ObjPtr unwrappingKey = GetObject(slot, hUnwrappingKey);
    if (!unwrappingKey) return CKR_KEY_HANDLE_INVALID;
    rv = CheckPrivateAccess(slot.get(), unwrappingKey);
    if (rv != CKR_OK) return rv;
    SerializedTemplate serialized;
    rv = serialized.Build(pTemplate, ulAttributeCount);
    if (rv != CKR_OK) return rv;
    const ObjPtr key = CreateObjFromTemplate(serialized.data(), ulAttributeCount);
    if (!key) return CKR_TEMPLATE_INCONSISTENT;
    CK_SESSION_INFO info;
    rv = GetSessionInfo(&info);
    if (rv != CKR_OK) return rv;
    rv = CheckNewObjectTemplate(pTemplate, ulAttributeCount, info.state == CKS_RW_SO_FUNCTIONS);
    if (rv != CKR_OK) return rv;
    // The object's CKA_TOKEN is set from the same isToken that chose the read-only check above and
    // later picks the storage, so the three agree.
    const CK_BBOOL tokenValue = isToken ? CK_TRUE : CK_FALSE;
    if (SetAttrToken(key.get(), &tokenValue) != CKR_OK ||
        SetNewObjectHistory(key.get(), pTemplate, ulAttributeCount, ObjOrigin::kUnwrapped) != CKR_OK)
        return CKR_GENERAL_ERROR;
    // The new key itself must pass the access check too, before any decryption object is made.
    rv = CheckPrivateAccess(slot.get(), key);
    if (rv != CKR_OK) return rv;

    AlgFactory* factory = slot->GetAlgFactory();
    if (factory == nullptr) return CKR_GENERAL_ERROR;
    Alg* raw = nullptr;
    const CK_RV decryptRv = factory->CreateDecrypt(pMechanism, unwrappingKey, &raw);
    std::unique_ptr<Alg> decrypt(raw);
    if (decryptRv != CKR_OK || !decrypt) return CKR_GENERAL_ERROR;
    // Cleared for the same reason as in WrapKey: decrypt already owns the object.
    raw = nullptr;
    ResetContext(SessionCtx::Unwrap);
    const CK_RV unwrapRv =
        factory->CreateUnwrap(pMechanism, unwrappingKey, key, decrypt.get(), &raw);
    std::unique_ptr<Alg> unwrap(raw);
    if (unwrapRv != CKR_OK || !unwrap) return CKR_GENERAL_ERROR;
    // No output buffer is passed, since the unwrap object was given the new key when it was made.
    // The cast loses nothing because longer input was refused at the start.
    rv = unwrap->Execute(pWrappedKey, static_cast<uint32_t>(ulWrappedKeyLen), nullptr, nullptr);
    if (rv != CKR_OK) return rv;

    rv = StoreNewKey(*this, slot, key, isToken);
    // A failure to store a token key is reported as a general error, while a session key's own
    // error code is passed on.
    if (rv != CKR_OK) return isToken ? CKR_GENERAL_ERROR : rv;
    *phKey = key->GetHandle();
    return CKR_OK;
}
