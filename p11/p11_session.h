// One open PKCS#11 session of this process: the operations under way, one
// algorithm context per operation kind, the state of a search and the
// handles of the session objects it created. The session keeps no login
// state and no lock: token work runs under its slot's lock.
//
// The object, key-management and cryptographic operations are defined in
// their own files (p11_session_objects.cpp, p11_session_keys.cpp,
// p11_session_crypto_init.cpp, p11_session_crypto.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/objects/obj.h"
#include "common/p11_types.h"

class Alg;
class IAuthManager;
class Slot;

// Bits of the operations under way. Sign and sign-recover share a bit, and
// so do verify and verify-recover.
constexpr CK_ULONG SESSION_OP_FIND = 0x01;
constexpr CK_ULONG SESSION_OP_DIGEST = 0x02;
constexpr CK_ULONG SESSION_OP_ENCRYPT = 0x04;
constexpr CK_ULONG SESSION_OP_DECRYPT = 0x08;
constexpr CK_ULONG SESSION_OP_SIGN = 0x10;
constexpr CK_ULONG SESSION_OP_VERIFY = 0x20;

// The uses that CheckKeyForMechanism judges a key for.
constexpr CK_ULONG KEY_USE_ENCRYPT = 1;
constexpr CK_ULONG KEY_USE_DECRYPT = 2;

// The operation contexts of a session, one per kind.
enum class SessionCtx : size_t {
    GenerateKey,
    GenerateKeyPair,
    Encrypt,
    Decrypt,
    Sign,
    SignRecover,
    Verify,
    VerifyRecover,
    Digest,
    Import,
    Wrap,
    Unwrap,
    Derive,
    Count,
};

class P11Session {
public:
    explicit P11Session(CK_SLOT_ID slotId);
    ~P11Session();
    P11Session(const P11Session&) = delete;
    P11Session& operator=(const P11Session&) = delete;

    CK_SLOT_ID GetSlotId() const { return slotId_; }
    bool IsReadWrite() const { return readWrite_; }
    void SetReadWrite(bool readWrite) { readWrite_ = readWrite; }

    // The slot object the session was opened on. A session whose slot has
    // since been replaced (token removed, library finalised) serves nothing
    // more; holding the slot keeps its token alive until the session's
    // contexts are gone.
    void BindSlot(std::shared_ptr<Slot> slot) { boundSlot_ = std::move(slot); }
    const Slot* GetBoundSlot() const { return boundSlot_.get(); }
    std::shared_ptr<const Slot> ShareBoundSlot() const { return boundSlot_; }

    // --- Operations under way ---
    CK_ULONG GetActiveOps() const { return activeOps_; }
    bool IsActive(CK_ULONG bit) const { return (activeOps_ & bit) != 0; }
    void SetActive(CK_ULONG bit) { activeOps_ |= bit; }
    // Ending a sign or decrypt operation also clears the context-login flags.
    void ClearActive(CK_ULONG bit);
    // True when signing or decrypting runs alone.
    bool IsSignOrDecryptActive() const;

    // --- Context-specific login ---
    bool IsContextLoginDone() const { return contextLoginDone_; }
    void SetContextLoginDone() { contextLoginDone_ = true; }
    void ClearContextLogin() { contextLoginDone_ = false; }
    bool NeedsContextLogin() const { return opKeyOnToken_; }
    bool HasAuthKey() const { return opKeyAlwaysAuth_; }
    // Recorded by a sign, sign-recover or decrypt Init from its key.
    void SetOpKeyOnToken(bool onToken) { opKeyOnToken_ = onToken; }
    void SetOpKeyAlwaysAuth(bool alwaysAuth) { opKeyAlwaysAuth_ = alwaysAuth; }
    // The key of the current sign, sign-recover or decrypt operation is a
    // token key or a private session key: each step needs the user logged in.
    bool OpKeyNeedsUser() const { return opKeyNeedsUser_; }
    void SetOpKeyNeedsUser(bool needsUser) { opKeyNeedsUser_ = needsUser; }

    // --- Operation contexts (owned) ---
    Alg* GetContext(SessionCtx kind) const { return contexts_[Index(kind)]; }
    // Deletes the context held and takes the new one (may be NULL).
    void SetContext(SessionCtx kind, Alg* context);
    void ResetContext(SessionCtx kind) { SetContext(kind, nullptr); }
    // The field itself, for factory calls that create into an Alg**; the
    // caller resets it first.
    Alg** ContextSlot(SessionCtx kind) { return &contexts_[Index(kind)]; }

    // --- Search state ---
    std::vector<ObjPtr>& FindResults() { return findResults_; }
    size_t GetFindPos() const { return findPos_; }
    void SetFindPos(size_t pos) { findPos_ = pos; }
    void ClearFind();

    // --- Session objects created by this session ---
    std::vector<CK_OBJECT_HANDLE> GetCreatedObjects() const { return sessionObjects_; }
    void AddCreatedObject(CK_OBJECT_HANDLE handle) { sessionObjects_.push_back(handle); }
    void ForgetCreatedObject(CK_OBJECT_HANDLE handle);

    // --- Shared steps of the session operations ---
    // The session's slot through the slot manager: CKR_HOST_MEMORY without
    // a slot manager, missingSlot without the slot, CKR_SESSION_HANDLE_INVALID
    // when the slot is no longer the one the session was opened on.
    CK_RV AcquireSlot(std::shared_ptr<Slot>* slot, CK_RV missingSlot = CKR_GENERAL_ERROR) const;
    // Whether the user is logged in in this process: CKR_GENERAL_ERROR
    // without an authentication manager or PIN information.
    static CK_RV QueryUserLoggedIn(Slot* slot, bool* loggedIn);
    // CKR_USER_NOT_LOGGED_IN for an object with CKA_PRIVATE TRUE (token or
    // session object) while the user is not logged in; CKR_GENERAL_ERROR
    // when the state cannot be read.
    static CK_RV CheckPrivateAccess(Slot* slot, const ObjPtr& obj);

    CK_RV GetSessionInfo(CK_SESSION_INFO* info) const;
    // Bit 31 set: a session object; else a token object of the slot.
    ObjPtr GetObject(const std::shared_ptr<Slot>& slot, CK_OBJECT_HANDLE handle) const;
    CK_RV CheckKeyForMechanism(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                               CK_ULONG use) const;
    static bool IsModulusSizeAcceptable(const CK_ATTRIBUTE* attrs, CK_ULONG count);

    // --- Objects (p11_session_objects.cpp) ---
    CK_RV CreateObject(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject);
    CK_RV DestroyObject(CK_OBJECT_HANDLE hObject);
    CK_RV GetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV FindObjectsInit(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV FindObjects(CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                      CK_ULONG_PTR pulObjectCount);
    CK_RV FindObjectsFinal();

    // --- Key management (p11_session_keys.cpp) ---
    CK_RV GenerateKey(CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phKey);
    CK_RV GenerateKeyPair(CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                          CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                          CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                          CK_OBJECT_HANDLE_PTR phPrivateKey);
    CK_RV WrapKey(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen);
    CK_RV UnwrapKey(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                    CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
    CK_RV DeriveKey(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                    CK_OBJECT_HANDLE_PTR phKey);

    // --- Cryptographic operations (Inits: p11_session_crypto_init.cpp; data
    // calls: p11_session_crypto.cpp) ---
    CK_RV EncryptInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Encrypt(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                  CK_ULONG_PTR pulEncryptedDataLen);
    CK_RV EncryptUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                        CK_ULONG_PTR pulEncryptedPartLen);
    CK_RV EncryptFinal(CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen);
    CK_RV DecryptInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Decrypt(CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                  CK_ULONG_PTR pulDataLen);
    CK_RV DecryptUpdate(CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                        CK_ULONG_PTR pulPartLen);
    CK_RV DecryptFinal(CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen);
    CK_RV DigestInit(CK_MECHANISM_PTR pMechanism);
    CK_RV Digest(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                 CK_ULONG_PTR pulDigestLen);
    CK_RV DigestUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV DigestFinal(CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
    CK_RV SignInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Sign(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG_PTR pulSignatureLen);
    CK_RV SignUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV SignFinal(CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
    CK_RV SignRecoverInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV SignRecover(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                      CK_ULONG_PTR pulSignatureLen);
    CK_RV VerifyInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Verify(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                 CK_ULONG ulSignatureLen);
    CK_RV VerifyUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV VerifyFinal(CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
    CK_RV VerifyRecoverInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV VerifyRecover(CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                        CK_ULONG_PTR pulDataLen);

private:
    static size_t Index(SessionCtx kind) { return static_cast<size_t>(kind); }

    // Declared first so that it goes last: the contexts below may refer to
    // the token of this slot.
    std::shared_ptr<Slot> boundSlot_;
    bool contextLoginDone_ = false;
    bool opKeyOnToken_ = false;
    bool opKeyAlwaysAuth_ = false;
    bool opKeyNeedsUser_ = false;
    CK_ULONG activeOps_ = 0;
    const CK_SLOT_ID slotId_;
    bool readWrite_ = false;
    std::vector<ObjPtr> findResults_;
    size_t findPos_ = 0;
    Alg* contexts_[static_cast<size_t>(SessionCtx::Count)] = {};
    std::vector<CK_OBJECT_HANDLE> sessionObjects_;
};
