// Key generation of a session: secret keys and key pairs, made on the card
// for token keys and in software for session keys, as the algorithm factory
// decides from the new keys' CKA_TOKEN.
#include "p11/p11_session.h"

#include <memory>

#include "alg/alg.h"
#include "alg/alg_factory.h"
#include "common/objects/obj_attr.h"
#include "common/objects/obj_origin.h"
#include "common/slot.h"
#include "common/slot_notify_code.h"
#include "p11/attribute_arrays.h"
#include "p11/key_storage.h"
#include "p11/key_templates.h"
#include "p11/object_attribute_rules.h"
#include "p11/session_slot_lock.h"

namespace {

// The two read-only states, public and user, are the ones left out.
bool IsReadWriteState(CK_STATE state) {
    return state == CKS_RW_PUBLIC_SESSION || state == CKS_RW_USER_FUNCTIONS ||
           state == CKS_RW_SO_FUNCTIONS;
}

// Both user states and the SO state count; the two public states do not.
bool IsLoggedInState(CK_STATE state) {
    return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS ||
           state == CKS_RW_SO_FUNCTIONS;
}

// The free public memory of the token must hold the templates' values.
CK_RV CheckTokenMemory(Slot* slot, CK_ULONG needed) {
    CK_TOKEN_INFO info;
    // Token information that cannot be read is treated like a lack of memory. An exact fit passes:
    // 300 bytes needed with 300 free is accepted. A token that reports CK_UNAVAILABLE_INFORMATION,
    // the largest CK_ULONG, passes too.
    if (slot->GetTokenInfo(&info) != CKR_OK || info.ulFreePublicMemory < needed)
        return CKR_DEVICE_MEMORY;
    return CKR_OK;
}

// CKA_PRIVATE of a new private or secret key whose template leaves it open.
CK_RV DefaultKeyPrivate(const P11Session& session, IObj* key) {
    CK_SESSION_INFO info;
    const CK_RV rv = session.GetSessionInfo(&info);
    if (rv != CKR_OK) return rv;
    // The default follows the session and not the login: TRUE in a read-write session, FALSE in a
    // read-only one. A key pair asked for in a read-write public session without CKA_PRIVATE thus
    // gets a private key that needs a login, and is refused later with CKR_USER_NOT_LOGGED_IN.
    const CK_BBOOL value = IsReadWriteState(info.state) ? CK_TRUE : CK_FALSE;
    return SetAttrPrivate(key, &value) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

// The order matters: value lengths and key file names are looked at only once the template pointer
// and count have passed.
CK_RV CheckArgs(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckTemplateArgs(attrs, count);
    if (rv == CKR_OK) rv = CheckTemplateValueLengths(attrs, count);
    if (rv != CKR_OK) return rv;
    return NamesKeyFile(attrs, count) ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
}

}  // namespace

// The key object is completed first, with class, type, token flag, privacy and history, because
// the factory receives the finished object and chooses by its attributes. Every check of the
// caller's rights comes before the factory is asked, so a refused request generates nothing.
CK_RV P11Session::GenerateKey(CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
    if (phKey == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckArgs(pMechanism, pTemplate, ulCount);
    if (rv != CKR_OK) return rv;
    const bool isToken = TemplateAsksToken(pTemplate, ulCount);
    if (isToken && !readWrite_) return CKR_SESSION_READ_ONLY;
    if (!IsModulusSizeAcceptable(pTemplate, ulCount)) return CKR_TEMPLATE_INCONSISTENT;

    SessionSlotLock locked;
    rv = locked.Lock(*this);
    if (rv != CKR_OK) return rv;
    const std::shared_ptr<Slot>& slot = locked.slot();
    // The sum is taken over the caller's values, before any object is built.
    rv = CheckTokenMemory(slot.get(), TemplateValueBytes(pTemplate, ulCount));
    if (rv != CKR_OK) return rv;
    CK_KEY_TYPE keyType = 0;
    // The mechanism alone fixes the type of a secret key, so one without a known type ends here.
    // Key pairs are more lenient and leave this to the factory.
    if (!SecretKeyTypeOf(pMechanism->mechanism, &keyType)) return CKR_MECHANISM_INVALID;

    SerializedTemplate serialized;
    rv = serialized.Build(pTemplate, ulCount);
    if (rv != CKR_OK) return rv;
    // Only missing entries are added. A class or key type given by the caller stays, even if it
    // differs from the mechanism's, and is left for the later steps to judge.
    WorkingTemplate work(serialized.data(), ulCount);
    work.AddUlongIfMissing(CKA_CLASS, CKO_SECRET_KEY);
    work.AddUlongIfMissing(CKA_KEY_TYPE, keyType);
    const ObjPtr key = CreateObjFromTemplate(work.data(), work.count());
    if (!key) return CKR_TEMPLATE_INCONSISTENT;
    // The key is kept where the first CKA_TOKEN entry said.
    const CK_BBOOL tokenValue = isToken ? CK_TRUE : CK_FALSE;
    if (SetAttrToken(key.get(), &tokenValue) != CKR_OK) return CKR_GENERAL_ERROR;

    CK_SESSION_INFO info;
    rv = GetSessionInfo(&info);
    if (rv != CKR_OK) return rv;
    // The caller's template is checked, not the working one, so the class and type added above are
    // not taken for the caller's own entries.
    rv = CheckNewObjectTemplate(pTemplate, ulCount, info.state == CKS_RW_SO_FUNCTIONS);
    if (rv != CKR_OK) return rv;
    // This has to come before the access check, which needs the final CKA_PRIVATE.
    if (!work.Has(CKA_PRIVATE)) {
        rv = DefaultKeyPrivate(*this, key.get());
        if (rv != CKR_OK) return rv;
    }
    rv = CheckPrivateAccess(slot.get(), key);
    // Only the missing login is told to the caller as such; other failures become a general error.
    if (rv != CKR_OK) return rv == CKR_USER_NOT_LOGGED_IN ? rv : CKR_GENERAL_ERROR;
    // The card takes a key from a logged-in user or SO only.
    if (isToken && !IsLoggedInState(info.state)) return CKR_USER_NOT_LOGGED_IN;
    if (SetNewObjectHistory(key.get(), pTemplate, ulCount, ObjOrigin::kGenerated) != CKR_OK)
        return CKR_GENERAL_ERROR;
    // CKA_LOCAL says that the key was generated here and not brought in, so it is set by the code,
    // whatever the template holds.
    const CK_BBOOL local = CK_TRUE;
    if (SetAttrLocal(key.get(), &local) != CKR_OK) return CKR_GENERAL_ERROR;

    AlgFactory* factory = slot->GetAlgFactory();
    if (factory == nullptr) return CKR_GENERAL_ERROR;
    ResetContext(SessionCtx::GenerateKey);
    rv = factory->CreateGenerateKey(pMechanism, key, ContextSlot(SessionCtx::GenerateKey));
    // The factory's complaint about the template is passed on, since the caller can change that.
    // Its other failures, and a success without a context, become a general error.
    if (rv == CKR_TEMPLATE_INCONSISTENT) return rv;
    if (rv != CKR_OK || GetContext(SessionCtx::GenerateKey) == nullptr) return CKR_GENERAL_ERROR;
    rv = GetContext(SessionCtx::GenerateKey)->Execute(nullptr, 0, nullptr, nullptr);
    if (rv != CKR_OK) return rv;

    // Storing follows a successful generation, and the handle is read from the key only
    // afterwards.
    rv = StoreNewKey(*this, slot, key, isToken);
    if (rv != CKR_OK) return rv;
    *phKey = key->GetHandle();
    return CKR_OK;
}

// Two objects are prepared side by side, generated in one step, and then stored each in its own
// place. The token flags of the two templates may differ, so the flags wanted by the caller are
// kept in pubToken and prvToken while the objects' CKA_TOKEN is changed to steer the factory.
CK_RV P11Session::GenerateKeyPair(CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                  CK_ULONG ulPublicKeyAttributeCount,
                                  CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                  CK_ULONG ulPrivateKeyAttributeCount,
                                  CK_OBJECT_HANDLE_PTR phPublicKey,
                                  CK_OBJECT_HANDLE_PTR phPrivateKey) {
    if (phPublicKey == nullptr || phPrivateKey == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_ATTRIBUTE* pubAttrs = pPublicKeyTemplate;
    const CK_ATTRIBUTE* prvAttrs = pPrivateKeyTemplate;
    const CK_ULONG pubCount = ulPublicKeyAttributeCount;
    const CK_ULONG prvCount = ulPrivateKeyAttributeCount;
    CK_RV rv = CheckArgs(pMechanism, pubAttrs, pubCount);
    // The public template is checked first, so its error is the one returned when both are bad.
    if (rv == CKR_OK) rv = CheckArgs(pMechanism, prvAttrs, prvCount);
    if (rv != CKR_OK) return rv;
    const bool pubToken = TemplateAsksToken(pubAttrs, pubCount);
    const bool prvToken = TemplateAsksToken(prvAttrs, prvCount);
    // One token key is enough to require a read-write session.
    if ((pubToken || prvToken) && !readWrite_) return CKR_SESSION_READ_ONLY;
    if (!IsModulusSizeAcceptable(pubAttrs, pubCount) ||
        !IsModulusSizeAcceptable(prvAttrs, prvCount))
        return CKR_TEMPLATE_INCONSISTENT;

    SessionSlotLock locked;
    rv = locked.Lock(*this);
    if (rv == CKR_OK) rv = locked.LoadObjects();
    if (rv != CKR_OK) return rv;
    const std::shared_ptr<Slot>& slot = locked.slot();
    const CK_ULONG pubBytes = TemplateValueBytes(pubAttrs, pubCount);
    const CK_ULONG prvBytes = TemplateValueBytes(prvAttrs, prvCount);
    // An unsigned sum that wraps comes out smaller than either part, so it is replaced by the
    // largest value. With 32 bits, 0xFFFFFFF0 + 0x20 gives 0x10, which would pass the memory
    // check; 0xFFFFFFFF is asked for instead.
    const CK_ULONG sum = pubBytes + prvBytes < pubBytes ? ~CK_ULONG(0) : pubBytes + prvBytes;
    rv = CheckTokenMemory(slot.get(), sum);
    if (rv != CKR_OK) return rv;

    SerializedTemplate pubSerialized;
    SerializedTemplate prvSerialized;
    rv = pubSerialized.Build(pubAttrs, pubCount);
    if (rv == CKR_OK) rv = prvSerialized.Build(prvAttrs, prvCount);
    if (rv != CKR_OK) return rv;
    CK_KEY_TYPE keyType = 0;
    // An unknown mechanism is not refused here: the key type is then not added, and the templates
    // must do without it or bring their own.
    const bool knownType = KeyPairTypeOf(pMechanism->mechanism, &keyType);

    WorkingTemplate pubWork(pubSerialized.data(), pubCount);
    pubWork.AddUlongIfMissing(CKA_CLASS, CKO_PUBLIC_KEY);
    if (knownType) pubWork.AddUlongIfMissing(CKA_KEY_TYPE, keyType);
    const ObjPtr pub = CreateObjFromTemplate(pubWork.data(), pubWork.count());
    if (!pub) return CKR_TEMPLATE_INCONSISTENT;
    // A public key is open to everyone unless its template says otherwise, whereas the private
    // key's default depends on the session state.
    if (!pubWork.Has(CKA_PRIVATE)) {
        const CK_BBOOL no = CK_FALSE;
        if (SetAttrPrivate(pub.get(), &no) != CKR_OK) return CKR_GENERAL_ERROR;
    }

    // The domain parameters come with the public template: the curve of an
    // EC pair, the prime and base of a DH pair.
    WorkingTemplate prvWork(prvSerialized.data(), prvCount);
    prvWork.AddUlongIfMissing(CKA_CLASS, CKO_PRIVATE_KEY);
    if (knownType) prvWork.AddUlongIfMissing(CKA_KEY_TYPE, keyType);
    if (pMechanism->mechanism == CKM_EC_KEY_PAIR_GEN) {
        const CK_ATTRIBUTE* curve = FindTemplateAttribute(pubWork.data(), pubWork.count(),
                                                          CKA_EC_PARAMS);
        // The curve is required in the public template. It is copied to the private one only if
        // that has none of its own.
        if (curve == nullptr) return CKR_TEMPLATE_INCONSISTENT;
        prvWork.AddBytesIfMissing(CKA_EC_PARAMS, *curve);
    } else if (pMechanism->mechanism == CKM_DH_PKCS_KEY_PAIR_GEN) {
        // Prime and base are only checked for presence here; they are not copied into the private
        // template.
        if (!pubWork.Has(CKA_PRIME) || !pubWork.Has(CKA_BASE)) return CKR_TEMPLATE_INCONSISTENT;
    }
    const ObjPtr prv = CreateObjFromTemplate(prvWork.data(), prvWork.count());
    if (!prv) return CKR_TEMPLATE_INCONSISTENT;
    CK_SESSION_INFO info;
    rv = GetSessionInfo(&info);
    if (rv != CKR_OK) return rv;
    const bool so = info.state == CKS_RW_SO_FUNCTIONS;
    rv = CheckNewObjectTemplate(pubAttrs, pubCount, so);
    if (rv == CKR_OK) rv = CheckNewObjectTemplate(prvAttrs, prvCount, so);
    if (rv != CKR_OK) return rv;
    if (!prvWork.Has(CKA_PRIVATE)) {
        rv = DefaultKeyPrivate(*this, prv.get());
        if (rv != CKR_OK) return rv;
    }

    // The values are read from the finished objects, so the defaults set above count as well as
    // the caller's entries. An absent attribute reads as FALSE.
    CK_BBOOL pubPrivate = CK_FALSE;
    CK_BBOOL prvPrivate = CK_FALSE;
    CK_BBOOL alwaysAuth = CK_FALSE;
    if (!ReadObjectBool(pub.get(), CKA_PRIVATE, CK_FALSE, &pubPrivate) ||
        !ReadObjectBool(prv.get(), CKA_PRIVATE, CK_FALSE, &prvPrivate) ||
        !ReadObjectBool(prv.get(), CKA_ALWAYS_AUTHENTICATE, CK_FALSE, &alwaysAuth))
        return CKR_GENERAL_ERROR;
    // A login before each use makes sense only for a key that needs a login at all, so
    // CKA_ALWAYS_AUTHENTICATE requires CKA_PRIVATE.
    if (alwaysAuth == CK_TRUE && prvPrivate == CK_FALSE) return CKR_TEMPLATE_INCONSISTENT;
    bool loggedIn = false;
    rv = QueryUserLoggedIn(slot.get(), &loggedIn);
    if (rv != CKR_OK) return CKR_GENERAL_ERROR;
    // The SO state gives no exemption here: while loggedIn is false, a private object is refused
    // in an SO session too. The next check, for token keys, does accept the SO.
    if (!loggedIn && (pubPrivate == CK_TRUE || prvPrivate == CK_TRUE))
        return CKR_USER_NOT_LOGGED_IN;
    // The card takes a key pair from a logged-in user or SO only.
    if ((pubToken || prvToken) && !loggedIn && !so) return CKR_USER_NOT_LOGGED_IN;
    if (SetNewObjectHistory(pub.get(), pubAttrs, pubCount, ObjOrigin::kGenerated) != CKR_OK ||
        SetNewObjectHistory(prv.get(), prvAttrs, prvCount, ObjOrigin::kGenerated) != CKR_OK)
        return CKR_GENERAL_ERROR;

    // The private key decides where the pair is made: on the card for a
    // token private key, in software otherwise. A token public key of a
    // software pair is written to the card afterwards.
    const CK_BBOOL local = CK_TRUE;
    // Both objects get the same flag for the generation. A token public key with a session private
    // key gives FALSE for both, hence software; a session public key with a token private key
    // gives TRUE for both, hence the card.
    const CK_BBOOL onCard = prvToken ? CK_TRUE : CK_FALSE;
    if (SetAttrLocal(pub.get(), &local) != CKR_OK || SetAttrLocal(prv.get(), &local) != CKR_OK ||
        SetAttrToken(pub.get(), &onCard) != CKR_OK || SetAttrToken(prv.get(), &onCard) != CKR_OK)
        return CKR_GENERAL_ERROR;

    AlgFactory* factory = slot->GetAlgFactory();
    if (factory == nullptr) return CKR_GENERAL_ERROR;
    ResetContext(SessionCtx::GenerateKeyPair);
    if (factory->CreateGenerateKeyPair(pMechanism, pub, prv,
                                       ContextSlot(SessionCtx::GenerateKeyPair)) != CKR_OK ||
        GetContext(SessionCtx::GenerateKeyPair) == nullptr)
        return CKR_GENERAL_ERROR;

    const bool tokenPair = pubToken || prvToken;
    if (tokenPair) NotifyKeyPairGen(slot, KeyPairGenBegin);
    rv = GetContext(SessionCtx::GenerateKeyPair)->Execute(nullptr, 0, nullptr, nullptr);
    NotifyKeyPairGen(slot, rv != CKR_OK ? KeyPairGenFailed : KeyPairGenDone);
    // Listeners are told the outcome before the error is returned, so a failed generation is
    // announced as well.
    if (rv != CKR_OK) return rv;

    // Each key is stored where its own template asked.
    const CK_BBOOL pubTokenValue = pubToken ? CK_TRUE : CK_FALSE;
    // Only the public key's flag needs setting back: the private key's already equals prvToken.
    if (SetAttrToken(pub.get(), &pubTokenValue) != CKR_OK) {
        if (tokenPair) TakeBackNewKeys(slot, {pub, prv});
        return CKR_GENERAL_ERROR;
    }
    // The one mixed case that needs an import: the pair was made in software but the public half
    // belongs on the card. In the opposite case the private key is already there and the public
    // key just becomes a session object.
    if (pubToken && !prvToken) {
        ResetContext(SessionCtx::Import);
        CK_MECHANISM import = {CKM_VENDOR_IMPORT_KEY, nullptr, 0};
        if (factory->CreateImportKey(&import, pub, ContextSlot(SessionCtx::Import)) != CKR_OK ||
            GetContext(SessionCtx::Import) == nullptr)
            return CKR_GENERAL_ERROR;
        rv = GetContext(SessionCtx::Import)->Execute(nullptr, 0, nullptr, nullptr);
        if (rv != CKR_OK) {
            // Only the public key is taken back, because the private key is a session key and has
            // not been stored yet.
            TakeBackNewKeys(slot, {pub});
            return rv;
        }
    }
    // Two token keys are stored in one call as a pair. In the other cases each key is stored
    // alone, by its own flag.
    if (pubToken && prvToken) {
        rv = StoreNewKeyPair(slot, pub, prv);
        if (rv != CKR_OK) return rv;
    } else {
        rv = StoreNewKey(*this, slot, pub, pubToken);
        if (rv == CKR_OK) rv = StoreNewKey(*this, slot, prv, prvToken);
        if (rv != CKR_OK) {
            // If the second store fails the first has already succeeded, so both keys are named
            // when a pair with a token key is undone.
            if (tokenPair) TakeBackNewKeys(slot, {pub, prv});
            return rv;
        }
    }
    *phPublicKey = pub->GetHandle();
    *phPrivateKey = prv->GetHandle();
    // Both handles are written only once both keys are stored, so the caller never receives half a
    // pair.
    return CKR_OK;
}
