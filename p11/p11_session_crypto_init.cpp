// The Init calls of the cryptographic operations: the gate against the
// operations under way, the key's usage and login checks, and a fresh
// context from the token's algorithm factory.
#include <memory>

#include "alg/alg.h"
#include "alg/alg_factory.h"
#include "common/objects/obj_attr.h"
#include "common/result_codes.h"
#include "common/slot.h"
#include "p11/p11_session.h"
#include "p11/session_crypto_support.h"
#include "p11/slot_lock_guard.h"

namespace {

using CreateFn = CK_RV (AlgFactory::*)(const CK_MECHANISM*, std::shared_ptr<IObj>, Alg**);

// How the Inits with a key differ.
struct KeyInit {
    CK_ULONG bit;                // set on success
    CK_ULONG admitted;           // operations that may run beside it
    bool gated;                  // false: starts whatever is under way
    CK_ULONG keyUse;             // for CheckKeyForMechanism; 0: not asked
    CK_ATTRIBUTE_TYPE usage;     // the key's usage attribute
    bool lenientUsage;           // read errors mean FALSE; generic secrets pass
    bool userLoginForTokenKey;   // a token key needs the user logged in
    bool signerLogin;            // sign, sign-recover, decrypt: login flags and rule
    SessionCtx context;
    SessionCtx sibling;          // the other kind sharing the bit, or Count
    CreateFn create;
    bool keySizeRangePassed;     // CKR_KEY_SIZE_RANGE reaches the caller
};

constexpr SessionCtx kNoSibling = SessionCtx::Count;

const KeyInit kEncrypt = {SESSION_OP_ENCRYPT, 0, false, KEY_USE_ENCRYPT, CKA_ENCRYPT, false, true,
                          false, SessionCtx::Encrypt, kNoSibling, &AlgFactory::CreateEncrypt, true};
const KeyInit kDecrypt = {SESSION_OP_DECRYPT, SESSION_OP_DIGEST | SESSION_OP_VERIFY, true,
                          KEY_USE_DECRYPT, CKA_DECRYPT, false, true, true, SessionCtx::Decrypt,
                          kNoSibling, &AlgFactory::CreateDecrypt, true};
const KeyInit kSign = {SESSION_OP_SIGN, SESSION_OP_ENCRYPT, true, 0, CKA_SIGN, true, true, true,
                       SessionCtx::Sign, SessionCtx::SignRecover, &AlgFactory::CreateSign, false};
// Signing with recovery is made by the signing creation.
const KeyInit kSignRecover = {SESSION_OP_SIGN, SESSION_OP_ENCRYPT, true, 0, CKA_SIGN_RECOVER,
                              false, true, true, SessionCtx::SignRecover, SessionCtx::Sign,
                              &AlgFactory::CreateSign, false};
const KeyInit kVerify = {SESSION_OP_VERIFY, SESSION_OP_DIGEST, true, 0, CKA_VERIFY, true, false,
                         false, SessionCtx::Verify, SessionCtx::VerifyRecover,
                         &AlgFactory::CreateVerify, false};
const KeyInit kVerifyRecover = {SESSION_OP_VERIFY, SESSION_OP_DECRYPT, true, 0,
                                CKA_VERIFY_RECOVER, false, false, false,
                                SessionCtx::VerifyRecover, SessionCtx::Verify,
                                &AlgFactory::CreateVerifyRecover, false};

bool GatePasses(CK_ULONG active, CK_ULONG admitted) {
    return active == 0 || (active & admitted) != 0;
}

// The usage check: CKR_OK, CKR_KEY_FUNCTION_NOT_PERMITTED or, where read
// errors count, CKR_GENERAL_ERROR.
CK_RV CheckUsage(const IObj* key, const KeyInit& how) {
    CK_BBOOL allowed = CK_FALSE;
    const CK_RV rv = GetAttrBool(key, how.usage, &allowed);
    if (how.lenientUsage) {
        if (rv == CKR_OK && allowed == CK_TRUE) return CKR_OK;
        CK_ULONG keyType = 0;
        if (GetAttrKeyType(key, &keyType) == CKR_OK && keyType == CKK_GENERIC_SECRET)
            return CKR_OK;
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    if (rv != CKR_OK) return CKR_GENERAL_ERROR;
    return allowed == CK_TRUE ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}

// Whether the key is a private key that asks for a login before each
// operation; an absent attribute means it does not.
CK_RV ReadAlwaysAuth(const IObj* key, bool* alwaysAuth) {
    *alwaysAuth = false;
    CK_ULONG cls = 0;
    if (GetAttrClass(key, &cls) != CKR_OK) return CKR_GENERAL_ERROR;
    if (cls != CKO_PRIVATE_KEY || !key->HasAttribute(CKA_ALWAYS_AUTHENTICATE)) return CKR_OK;
    CK_BBOOL value = CK_FALSE;
    if (GetAttrAlwaysAuthenticate(key, &value) != CKR_OK) return CKR_GENERAL_ERROR;
    *alwaysAuth = value == CK_TRUE;
    return CKR_OK;
}

bool IsPrivateObject(const IObj* key) {
    CK_BBOOL isPrivate = CK_FALSE;
    return key->HasAttribute(CKA_PRIVATE) && GetAttrPrivate(key, &isPrivate) == CKR_OK &&
           isPrivate == CK_TRUE;
}

CK_RV RunKeyInit(P11Session& session, const KeyInit& how, CK_MECHANISM_PTR mechanism,
                 CK_OBJECT_HANDLE hKey) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (how.keyUse != 0) {
        const CK_RV rv = session.CheckKeyForMechanism(mechanism, hKey, how.keyUse);
        if (rv != CKR_OK) return rv;
    }
    if (how.gated && !GatePasses(session.GetActiveOps(), how.admitted))
        return CKR_OPERATION_ACTIVE;

    std::shared_ptr<Slot> slot;
    CK_RV rv = session.AcquireSlot(&slot);
    if (rv != CKR_OK) return rv;
    const ObjPtr key = session.GetObject(slot, hKey);
    if (!key) return CKR_KEY_HANDLE_INVALID;
    if (slot->Lock() != CKR_OK) return CKR_GENERAL_ERROR;
    SlotLockGuard guard(slot);
    if (!slot->HasToken()) return CKR_DEVICE_ERROR;

    rv = CheckUsage(key.get(), how);
    if (rv != CKR_OK) return rv;

    CK_BBOOL onToken = CK_FALSE;
    if (GetAttrToken(key.get(), &onToken) != CKR_OK) {
        if (how.userLoginForTokenKey) return CKR_GENERAL_ERROR;
        onToken = CK_FALSE;
    }
    const bool tokenKey = onToken == CK_TRUE;
    const bool needsUser = (tokenKey && how.userLoginForTokenKey) || IsPrivateObject(key.get());
    if (how.signerLogin) {
        rv = session_crypto::CheckSignerLogin(session, needsUser);
    } else if (needsUser) {
        bool userIn = false;
        rv = P11Session::QueryUserLoggedIn(slot.get(), &userIn);
        if (rv == CKR_OK && !userIn) rv = CKR_USER_NOT_LOGGED_IN;
    }
    if (rv != CKR_OK) return rv;

    bool alwaysAuth = false;
    if (how.signerLogin) {
        rv = ReadAlwaysAuth(key.get(), &alwaysAuth);
        if (rv != CKR_OK) return rv;
    }
    AlgFactory* factory = slot->GetAlgFactory();
    if (factory == nullptr) return CKR_GENERAL_ERROR;

    // The old context goes, and with it the other kind sharing the bit, so
    // that the data calls find only the context of the operation started.
    session.ResetContext(how.context);
    if (how.sibling != kNoSibling) session.ResetContext(how.sibling);
    Alg* created = nullptr;
    rv = (factory->*how.create)(mechanism, key, &created);
    if (rv != CKR_OK) {
        delete created;
        // A restarted operation has lost its context: it is over.
        session.ClearActive(how.bit);
        // A mechanism that no registry serves: callers probe for mechanisms
        // and move on at CKR_MECHANISM_INVALID.
        if (rv == CKR_VENDOR_NOT_SUPPORTED) return CKR_MECHANISM_INVALID;
        // A parameter the mechanism cannot take (an IV of the wrong length,
        // a mask the signature cannot declare) is the caller's to mend.
        if (rv == CKR_MECHANISM_PARAM_INVALID) return rv;
        return how.keySizeRangePassed && rv == CKR_KEY_SIZE_RANGE ? rv : CKR_GENERAL_ERROR;
    }
    if (created == nullptr) {
        session.ClearActive(how.bit);
        return CKR_GENERAL_ERROR;
    }
    session.SetContext(how.context, created);
    if (how.signerLogin) {
        session.ClearContextLogin();
        session.SetOpKeyAlwaysAuth(alwaysAuth);
        session.SetOpKeyOnToken(tokenKey);
        session.SetOpKeyNeedsUser(needsUser);
    }
    session.SetActive(how.bit);
    return CKR_OK;
}

// Digests that the card computes only for a logged-in user.
bool DigestNeedsUser(CK_MECHANISM_TYPE type) { return type == CKM_SHA_1 || type == CKM_SHA256; }

}  // namespace

CK_RV P11Session::EncryptInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return RunKeyInit(*this, kEncrypt, pMechanism, hKey);
}

CK_RV P11Session::DecryptInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return RunKeyInit(*this, kDecrypt, pMechanism, hKey);
}

CK_RV P11Session::SignInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return RunKeyInit(*this, kSign, pMechanism, hKey);
}

CK_RV P11Session::SignRecoverInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return RunKeyInit(*this, kSignRecover, pMechanism, hKey);
}

CK_RV P11Session::VerifyInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return RunKeyInit(*this, kVerify, pMechanism, hKey);
}

CK_RV P11Session::VerifyRecoverInit(CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return RunKeyInit(*this, kVerifyRecover, pMechanism, hKey);
}

CK_RV P11Session::DigestInit(CK_MECHANISM_PTR pMechanism) {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (!GatePasses(activeOps_, SESSION_OP_ENCRYPT | SESSION_OP_DECRYPT))
        return CKR_OPERATION_ACTIVE;
    std::shared_ptr<Slot> slot;
    CK_RV rv = AcquireSlot(&slot);
    if (rv != CKR_OK) return rv;
    if (slot->Lock() != CKR_OK) return CKR_GENERAL_ERROR;
    SlotLockGuard guard(slot);
    if (DigestNeedsUser(pMechanism->mechanism)) {
        if (!slot->HasToken()) return CKR_DEVICE_ERROR;
        bool userIn = false;
        rv = QueryUserLoggedIn(slot.get(), &userIn);
        if (rv != CKR_OK) return rv;
        if (!userIn) return CKR_USER_NOT_LOGGED_IN;
    }
    AlgFactory* factory = slot->HasToken() ? slot->GetAlgFactory() : nullptr;
    if (factory == nullptr) return CKR_GENERAL_ERROR;
    ResetContext(SessionCtx::Digest);
    Alg* created = nullptr;
    rv = factory->CreateDigest(pMechanism, &created);
    if (rv != CKR_OK || created == nullptr) {
        delete created;
        // As for the Inits with a key: an unknown digest is reported as such.
        return rv == CKR_VENDOR_NOT_SUPPORTED ? CKR_MECHANISM_INVALID : CKR_GENERAL_ERROR;
    }
    SetContext(SessionCtx::Digest, created);
    SetActive(SESSION_OP_DIGEST);
    return CKR_OK;
}
