// Turns a request for one operation with one mechanism and its keys into an
// initialised algorithm object, from the software registry or from the
// registry of the token that holds the key.
#pragma once

#include "alg/alg.h"
#include "common/objects/obj.h"
#include "common/p11_types.h"

#include <map>
#include <memory>

class IToken;

struct AlgRegistryKey {
    CK_MECHANISM_TYPE mechanism;
    AlgOpKind kind;

    bool operator<(const AlgRegistryKey& other) const {
        return mechanism != other.mechanism ? mechanism < other.mechanism : kind < other.kind;
    }
    bool operator==(const AlgRegistryKey& other) const {
        return mechanism == other.mechanism && kind == other.kind;
    }
};

// Makes a new object of one software class.
using AlgCreator = Alg* (*)();
// Makes a new object of one token class, bound to the token.
using AlgHardCreator = Alg* (*)(IToken* token);

// Created objects are handed out through an Alg** that the caller then owns
// and deletes through Alg's virtual destructor.
class AlgFactory {
public:
    explicit AlgFactory(IToken* token);
    AlgFactory(const AlgFactory&) = delete;
    AlgFactory& operator=(const AlgFactory&) = delete;
    virtual ~AlgFactory();

    // Registers a software class under (mechanism, kind of a probe object);
    // false, registering nothing, when the creator makes no object. A later
    // registration of the same pair replaces the earlier one.
    static bool RegisterSoft(CK_MECHANISM_TYPE mechanism, AlgCreator creator);
    // The software registry, complete once static initialisation is over.
    static const std::map<AlgRegistryKey, AlgCreator>& SoftRegistry();

    // The card's mechanism table; CKR_GENERAL_ERROR without a token.
    virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
    virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);

    // Kinds 1 to 7: a key that is a token object with a card key file goes
    // to the token registry, anything else to the software registry. Once an
    // object exists the caller owns it in *out, also when its Init failed
    // (the Init result is returned).
    virtual CK_RV CreateEncrypt(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key,
                                Alg** out);
    virtual CK_RV CreateDecrypt(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key,
                                Alg** out);
    virtual CK_RV CreateSign(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key,
                             Alg** out);
    virtual CK_RV CreateVerify(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key,
                               Alg** out);
    virtual CK_RV CreateSignRecover(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key,
                                    Alg** out);
    virtual CK_RV CreateVerifyRecover(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key,
                                      Alg** out);
    // Always the software registry here.
    virtual CK_RV CreateDigest(const CK_MECHANISM* mechanism, Alg** out);

    // Kinds 8 to 13: CKA_TOKEN of the deciding key alone picks the registry.
    // An object whose Init fails is destroyed and *out is left alone.
    virtual CK_RV CreateGenerateKey(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey,
                                    Alg** out);
    virtual CK_RV CreateGenerateKeyPair(const CK_MECHANISM* mechanism,
                                        std::shared_ptr<IObj> publicKey,
                                        std::shared_ptr<IObj> privateKey, Alg** out);
    virtual CK_RV CreateWrap(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> wrappingKey,
                             std::shared_ptr<IObj> keyToWrap, Alg* extra, Alg** out);
    virtual CK_RV CreateUnwrap(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> unwrappingKey,
                               std::shared_ptr<IObj> newKey, Alg* extra, Alg** out);
    virtual CK_RV CreateDerive(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> baseKey,
                               std::shared_ptr<IObj> newKey, Alg** out);
    virtual CK_RV CreateImportKey(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key,
                                  Alg** out);

    // An uninitialised object from one registry; CKR_VENDOR_NOT_SUPPORTED
    // when the pair is not there.
    CK_RV CreateHard(const CK_MECHANISM* mechanism, AlgOpKind kind, Alg** out);
    CK_RV CreateSoft(const CK_MECHANISM* mechanism, AlgOpKind kind, Alg** out);

protected:
    // The token registry's counterpart of RegisterSoft; the probe is made
    // with this factory's token.
    bool RegisterHard(CK_MECHANISM_TYPE mechanism, AlgHardCreator creator);

    // Selectors of kinds 1 to 7: create by key (token and card key file) and
    // run AlgMultiPart::Init.
    CK_RV LookupEncrypt(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key, Alg** out);
    CK_RV LookupDecrypt(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key, Alg** out);
    CK_RV LookupSign(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key, Alg** out);
    CK_RV LookupVerify(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key, Alg** out);
    CK_RV LookupSignRecover(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key, Alg** out);
    CK_RV LookupVerifyRecover(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key,
                              Alg** out);
    CK_RV LookupDigest(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key, Alg** out);

    // Selectors of kinds 8 to 13: create by CKA_TOKEN of the deciding key,
    // uninitialised.
    CK_RV LookupGenerateKey(const CK_MECHANISM* mechanism, const IObj* newKey, Alg** out);
    CK_RV LookupGenerateKeyPair(const CK_MECHANISM* mechanism, const IObj* privateKey,
                                Alg** out);
    CK_RV LookupWrap(const CK_MECHANISM* mechanism, const IObj* keyToWrap, Alg** out);
    CK_RV LookupUnwrap(const CK_MECHANISM* mechanism, const IObj* newKey, Alg** out);
    CK_RV LookupDerive(const CK_MECHANISM* mechanism, const IObj* newKey, Alg** out);
    CK_RV LookupImportKey(const CK_MECHANISM* mechanism, const IObj* key, Alg** out);

    std::map<AlgRegistryKey, AlgHardCreator> tokenRegistry;
    IToken* token;

private:
    CK_RV LookupByKey(const CK_MECHANISM* mechanism, AlgOpKind kind, std::shared_ptr<IObj> key,
                      Alg** out);
    CK_RV LookupByTokenFlag(const CK_MECHANISM* mechanism, AlgOpKind kind, const IObj* key,
                            Alg** out);
};
