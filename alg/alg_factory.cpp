/*
 * Picks a creator by mechanism and operation kind, makes the algorithm object, initialises it and
 * hands it to the caller. Software creators sit in one process-wide map, token creators in a map
 * that belongs to each factory. Requests for kinds 1 to 7 run through LookupByKey, which also
 * calls Init. Those for kinds 8 to 13 run through LookupByTokenFlag, which only creates;
 * InitAndHandOut then checks the class and calls Init. The two paths differ in what a failed Init
 * leaves in *out, so callers have to clean up differently.
 */
#include "alg/alg_factory.h"

#include "common/objects/obj_attr.h"
#include "common/token.h"

#include <utility>

namespace {

std::map<AlgRegistryKey, AlgCreator>& MutableSoftRegistry() {
    // Made on first use: the registrations run from the static initialisers
    // of the algorithm sources, in whatever order those run.
    static std::map<AlgRegistryKey, AlgCreator> registry;
    return registry;
}

// Checks the new object's class, runs its Init and hands it out; an object
// of the wrong class or whose Init fails is destroyed and *out is left
// alone.
template <class Base, class InitFn>
CK_RV InitAndHandOut(Alg* created, Alg** out, InitFn init) {
    // Ownership is taken before anything can fail, so both error returns below destroy the object.
    std::unique_ptr<Alg> object(created);
    // The registry stores plain Alg pointers, so the cast proves that the class registered for
    // this kind has the Init signature the lambda is about to call.
    Base* typed = dynamic_cast<Base*>(object.get());
    if (typed == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    const CK_RV rv = init(typed);
    if (rv != CKR_OK) {
        return rv;
    }
    *out = object.release();
    return CKR_OK;
}

}  // namespace

AlgFactory::AlgFactory(IToken* token) : token(token) {}

AlgFactory::~AlgFactory() = default;

bool AlgFactory::RegisterSoft(CK_MECHANISM_TYPE mechanism, AlgCreator creator) {
    if (creator == nullptr) {
        return false;
    }
    // The kind is not passed in but asked of a throwaway object, which is destroyed on return.
    // Constructors of registered classes therefore run once at registration, before any operation
    // is requested.
    std::unique_ptr<Alg> probe(creator());
    if (!probe) {
        return false;
    }
    // Indexing overwrites an existing entry, where insert would keep the first one.
    MutableSoftRegistry()[AlgRegistryKey{mechanism, probe->GetOpKind()}] = creator;
    return true;
}

const std::map<AlgRegistryKey, AlgCreator>& AlgFactory::SoftRegistry() {
    return MutableSoftRegistry();
}

bool AlgFactory::RegisterHard(CK_MECHANISM_TYPE mechanism, AlgHardCreator creator) {
    if (creator == nullptr) {
        return false;
    }
    // The probe is bound to this factory's token even if that is null, so a token class
    // constructor has to cope with whatever the factory was built with.
    std::unique_ptr<Alg> probe(creator(token));
    if (!probe) {
        return false;
    }
    tokenRegistry[AlgRegistryKey{mechanism, probe->GetOpKind()}] = creator;
    return true;
}

// The answer comes from the token alone; mechanisms that exist only in the software registry are
// not added to it.
CK_RV AlgFactory::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    if (token == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    return token->GetMechanismList(list, count);
}

CK_RV AlgFactory::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    if (token == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    return token->GetMechanismInfo(type, info);
}

CK_RV AlgFactory::CreateHard(const CK_MECHANISM* mechanism, AlgOpKind kind, Alg** out) {
    // The token is tested before the arguments, so a factory without one answers CKR_GENERAL_ERROR
    // even when mechanism or out is null.
    if (token == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    if (mechanism == nullptr || out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const auto it = tokenRegistry.find(AlgRegistryKey{mechanism->mechanism, kind});
    if (it == tokenRegistry.end()) {
        // There is no fallback to the software registry here; a caller that wants one has to
        // decide before calling, as the lookups below do.
        return CKR_VENDOR_NOT_SUPPORTED;
    }
    if (it->second == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    *out = it->second(token);
    return CKR_OK;
}

// As in CreateHard, *out is written only when a creator was found, and it receives null if that
// creator makes nothing. Callers therefore test the pointer as well as the result.
CK_RV AlgFactory::CreateSoft(const CK_MECHANISM* mechanism, AlgOpKind kind, Alg** out) {
    if (mechanism == nullptr || out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const auto& registry = SoftRegistry();
    const auto it = registry.find(AlgRegistryKey{mechanism->mechanism, kind});
    if (it == registry.end()) {
        return CKR_VENDOR_NOT_SUPPORTED;
    }
    if (it->second == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    *out = it->second();
    return CKR_OK;
}

CK_RV AlgFactory::LookupByKey(const CK_MECHANISM* mechanism, AlgOpKind kind,
                              std::shared_ptr<IObj> key, Alg** out) {
    // Clearing *out first means that every later failure before an object exists leaves null
    // there, so a caller may delete *out whatever the result.
    if (out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *out = nullptr;
    CK_BBOOL onToken = CK_FALSE;
    uint32_t fid = 0;
    // Without a key both values keep their defaults, which leads to the software registry.
    if (key) {
        const CK_RV rv = GetAttrToken(key.get(), &onToken);
        if (rv != CKR_OK) {
            return rv;
        }
        // A key without a card key file keeps fid 0.
        (void)GetAttrKeyFid(key.get(), fid);
    }
    // Both conditions are needed for the token: a token object whose fid stayed 0 is served in
    // software, and so is a host key that has a fid.
    const CK_RV rv = (onToken == CK_TRUE && fid != 0) ? CreateHard(mechanism, kind, out)
                                                      : CreateSoft(mechanism, kind, out);
    if (rv != CKR_OK) {
        return rv;
    }
    if (*out == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    // Only AlgMultiPart offers the Init called below. An object of another class is deleted and
    // *out reset, so the caller is not left with a dangling pointer.
    auto* multiPart = dynamic_cast<AlgMultiPart*>(*out);
    if (multiPart == nullptr) {
        delete *out;
        *out = nullptr;
        return CKR_GENERAL_ERROR;
    }
    // The object stays in *out whatever Init returns, so the caller must delete it on an error
    // too.
    return multiPart->Init(mechanism, std::move(key));
}

// Unlike LookupByKey this ignores the card key file, so a token key with no fid still goes to the
// token registry. It does not test out either; the Create methods below pass the address of a
// local.
CK_RV AlgFactory::LookupByTokenFlag(const CK_MECHANISM* mechanism, AlgOpKind kind,
                                    const IObj* key, Alg** out) {
    CK_BBOOL onToken = CK_FALSE;
    if (key != nullptr) {
        const CK_RV rv = GetAttrToken(key, &onToken);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    // A local receives the object so that *out changes only on success.
    Alg* object = nullptr;
    const CK_RV rv = onToken == CK_TRUE ? CreateHard(mechanism, kind, &object)
                                        : CreateSoft(mechanism, kind, &object);
    if (rv != CKR_OK) {
        return rv;
    }
    if (object == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    *out = object;
    return CKR_OK;
}

// This and the six selectors after it differ only in the kind they fix, which forms the second
// half of the registry key.
CK_RV AlgFactory::LookupEncrypt(const CK_MECHANISM* m, std::shared_ptr<IObj> key, Alg** out) {
    return LookupByKey(m, AlgOpKind::Encrypt, std::move(key), out);
}
CK_RV AlgFactory::LookupDecrypt(const CK_MECHANISM* m, std::shared_ptr<IObj> key, Alg** out) {
    return LookupByKey(m, AlgOpKind::Decrypt, std::move(key), out);
}
CK_RV AlgFactory::LookupSign(const CK_MECHANISM* m, std::shared_ptr<IObj> key, Alg** out) {
    return LookupByKey(m, AlgOpKind::Sign, std::move(key), out);
}
CK_RV AlgFactory::LookupVerify(const CK_MECHANISM* m, std::shared_ptr<IObj> key, Alg** out) {
    return LookupByKey(m, AlgOpKind::Verify, std::move(key), out);
}
CK_RV AlgFactory::LookupSignRecover(const CK_MECHANISM* m, std::shared_ptr<IObj> key,
                                    Alg** out) {
    return LookupByKey(m, AlgOpKind::SignRecover, std::move(key), out);
}
CK_RV AlgFactory::LookupVerifyRecover(const CK_MECHANISM* m, std::shared_ptr<IObj> key,
                                      Alg** out) {
    return LookupByKey(m, AlgOpKind::VerifyRecover, std::move(key), out);
}
CK_RV AlgFactory::LookupDigest(const CK_MECHANISM* m, std::shared_ptr<IObj> key, Alg** out) {
    return LookupByKey(m, AlgOpKind::Digest, std::move(key), out);
}

CK_RV AlgFactory::LookupGenerateKey(const CK_MECHANISM* m, const IObj* newKey, Alg** out) {
    return LookupByTokenFlag(m, AlgOpKind::GenerateKey, newKey, out);
}
// The private key decides; CKA_TOKEN of the public key plays no part in the choice.
CK_RV AlgFactory::LookupGenerateKeyPair(const CK_MECHANISM* m, const IObj* privateKey,
                                        Alg** out) {
    return LookupByTokenFlag(m, AlgOpKind::GenerateKeyPair, privateKey, out);
}
// The key being wrapped picks the registry, not the wrapping key. A host key wrapped under a token
// key is therefore looked up in software.
CK_RV AlgFactory::LookupWrap(const CK_MECHANISM* m, const IObj* keyToWrap, Alg** out) {
    return LookupByTokenFlag(m, AlgOpKind::Wrap, keyToWrap, out);
}
CK_RV AlgFactory::LookupUnwrap(const CK_MECHANISM* m, const IObj* newKey, Alg** out) {
    return LookupByTokenFlag(m, AlgOpKind::Unwrap, newKey, out);
}
// The new key decides, so deriving a host key from a token base key also uses the software
// registry.
CK_RV AlgFactory::LookupDerive(const CK_MECHANISM* m, const IObj* newKey, Alg** out) {
    return LookupByTokenFlag(m, AlgOpKind::Derive, newKey, out);
}
CK_RV AlgFactory::LookupImportKey(const CK_MECHANISM* m, const IObj* key, Alg** out) {
    return LookupByTokenFlag(m, AlgOpKind::ImportKey, key, out);
}

CK_RV AlgFactory::CreateEncrypt(const CK_MECHANISM* m, std::shared_ptr<IObj> key, Alg** out) {
    return LookupEncrypt(m, std::move(key), out);
}
CK_RV AlgFactory::CreateDecrypt(const CK_MECHANISM* m, std::shared_ptr<IObj> key, Alg** out) {
    return LookupDecrypt(m, std::move(key), out);
}
CK_RV AlgFactory::CreateSign(const CK_MECHANISM* m, std::shared_ptr<IObj> key, Alg** out) {
    return LookupSign(m, std::move(key), out);
}
CK_RV AlgFactory::CreateVerify(const CK_MECHANISM* m, std::shared_ptr<IObj> key, Alg** out) {
    return LookupVerify(m, std::move(key), out);
}
CK_RV AlgFactory::CreateSignRecover(const CK_MECHANISM* m, std::shared_ptr<IObj> key,
                                    Alg** out) {
    return LookupSignRecover(m, std::move(key), out);
}
CK_RV AlgFactory::CreateVerifyRecover(const CK_MECHANISM* m, std::shared_ptr<IObj> key,
                                      Alg** out) {
    return LookupVerifyRecover(m, std::move(key), out);
}
// The null key forces the software registry and is then passed on to Init. AlgMultiPart::Init
// rejects a null key, so a digest class has to override it.
CK_RV AlgFactory::CreateDigest(const CK_MECHANISM* m, Alg** out) {
    return LookupDigest(m, nullptr, out);
}

CK_RV AlgFactory::CreateGenerateKey(const CK_MECHANISM* m, std::shared_ptr<IObj> newKey,
                                    Alg** out) {
    if (out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // The caller's *out stays untouched until InitAndHandOut has seen Init succeed.
    Alg* object = nullptr;
    const CK_RV rv = LookupGenerateKey(m, newKey.get(), &object);
    if (rv != CKR_OK) {
        return rv;
    }
    // The lambda captures by reference, which is sound because it runs before this method returns.
    // The mechanism is not null here, as the lookup would have failed otherwise.
    return InitAndHandOut<AlgGenerateKey>(object, out, [&](AlgGenerateKey* alg) {
        return alg->Init(m, newKey);
    });
}

CK_RV AlgFactory::CreateGenerateKeyPair(const CK_MECHANISM* m, std::shared_ptr<IObj> publicKey,
                                        std::shared_ptr<IObj> privateKey, Alg** out) {
    if (out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    Alg* object = nullptr;
    const CK_RV rv = LookupGenerateKeyPair(m, privateKey.get(), &object);
    if (rv != CKR_OK) {
        return rv;
    }
    // Init gets both keys although only the private one took part in the lookup.
    return InitAndHandOut<AlgGenerateKeyPair>(object, out, [&](AlgGenerateKeyPair* alg) {
        return alg->Init(m, publicKey, privateKey);
    });
}

CK_RV AlgFactory::CreateWrap(const CK_MECHANISM* m, std::shared_ptr<IObj> wrappingKey,
                             std::shared_ptr<IObj> keyToWrap, Alg* extra, Alg** out) {
    if (out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    Alg* object = nullptr;
    const CK_RV rv = LookupWrap(m, keyToWrap.get(), &object);
    if (rv != CKR_OK) {
        return rv;
    }
    // The cipher object in extra is only passed through: it is not deleted here on failure, and it
    // stays the caller's.
    return InitAndHandOut<AlgWrap>(object, out, [&](AlgWrap* alg) {
        return alg->Init(m, wrappingKey, keyToWrap, extra);
    });
}

CK_RV AlgFactory::CreateUnwrap(const CK_MECHANISM* m, std::shared_ptr<IObj> unwrappingKey,
                               std::shared_ptr<IObj> newKey, Alg* extra, Alg** out) {
    if (out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    Alg* object = nullptr;
    const CK_RV rv = LookupUnwrap(m, newKey.get(), &object);
    if (rv != CKR_OK) {
        return rv;
    }
    // The same holds for extra here, with the roles turned round: the new key, which chose the
    // registry, is the one to be filled in.
    return InitAndHandOut<AlgUnwrap>(object, out, [&](AlgUnwrap* alg) {
        return alg->Init(m, unwrappingKey, newKey, extra);
    });
}

CK_RV AlgFactory::CreateDerive(const CK_MECHANISM* m, std::shared_ptr<IObj> baseKey,
                               std::shared_ptr<IObj> newKey, Alg** out) {
    if (out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    Alg* object = nullptr;
    const CK_RV rv = LookupDerive(m, newKey.get(), &object);
    if (rv != CKR_OK) {
        return rv;
    }
    // A missing base key is not tested in this method, so the check falls to the Init of the
    // class.
    return InitAndHandOut<AlgDerive>(object, out, [&](AlgDerive* alg) {
        return alg->Init(m, baseKey, newKey);
    });
}

CK_RV AlgFactory::CreateImportKey(const CK_MECHANISM* m, std::shared_ptr<IObj> key, Alg** out) {
    if (out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    Alg* object = nullptr;
    const CK_RV rv = LookupImportKey(m, key.get(), &object);
    if (rv != CKR_OK) {
        return rv;
    }
    // The one key both chose the registry and is handed to Init.
    return InitAndHandOut<AlgImportKey>(object, out, [&](AlgImportKey* alg) {
        return alg->Init(m, key);
    });
}
