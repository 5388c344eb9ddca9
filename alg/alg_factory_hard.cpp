/*
 * Lists the algorithm classes that run on the token and chooses between card and host for digests.
 * The table pairs mechanisms with creators, and Register puts such a pair into the token registry
 * inherited from AlgFactory. The constructor registers nothing, so until Register has been called
 * CreateHard finds no entry and CreateDigest uses the software classes.
 */
#include "alg/alg_factory_hard.h"

#include "alg/cipher_hard.h"
#include "alg/ecc_hard.h"
#include "alg/hash_hard.h"
#include "alg/rsa_prv_hard.h"
#include "common/token.h"

#include <iterator>
#include <memory>

namespace {

// A row has no kind, because RegisterHard asks a probe object for it. A mechanism may thus appear
// twice, as CKM_RSA_PKCS does, as long as its classes report different kinds; with equal kinds the
// row registered later would replace the earlier one. The DES3 rows reuse the classes of the DES
// rows.
const TokenAlgEntry kTokenAlgs[] = {
    {CKM_DES_ECB, CreateTokenAlg<DESECBHardEnc>},
    {CKM_DES_ECB, CreateTokenAlg<DESECBHardDec>},
    {CKM_DES_CBC, CreateTokenAlg<DESCBCHardEnc>},
    {CKM_DES_CBC, CreateTokenAlg<DESCBCHardDec>},
    {CKM_DES_CBC_PAD, CreateTokenAlg<DESCBCPADHardEnc>},
    {CKM_DES_CBC_PAD, CreateTokenAlg<DESCBCPADHardDec>},
    {CKM_DES3_ECB, CreateTokenAlg<DESECBHardEnc>},
    {CKM_DES3_ECB, CreateTokenAlg<DESECBHardDec>},
    {CKM_DES3_CBC, CreateTokenAlg<DESCBCHardEnc>},
    {CKM_DES3_CBC, CreateTokenAlg<DESCBCHardDec>},
    {CKM_DES3_CBC_PAD, CreateTokenAlg<DESCBCPADHardEnc>},
    {CKM_DES3_CBC_PAD, CreateTokenAlg<DESCBCPADHardDec>},
    {CKM_AES_ECB, CreateTokenAlg<AESECBHardEnc>},
    {CKM_AES_ECB, CreateTokenAlg<AESECBHardDec>},
    {CKM_AES_CBC, CreateTokenAlg<AESCBCHardEnc>},
    {CKM_AES_CBC, CreateTokenAlg<AESCBCHardDec>},
    {CKM_AES_CBC_PAD, CreateTokenAlg<AESCBCPADHardEnc>},
    {CKM_AES_CBC_PAD, CreateTokenAlg<AESCBCPADHardDec>},
    {CKM_RSA_PKCS, CreateTokenAlg<RSAPKCSPrvHardDecrypt>},
    {CKM_RSA_PKCS, CreateTokenAlg<RSAPKCSPrvHardSign>},
    {CKM_RSA_X9_31, CreateTokenAlg<RSAX931PrvHardSign>},
    {CKM_SHA1_RSA_X9_31, CreateTokenAlg<RSAX931Sha1PrvHardSign>},
    {CKM_MD2_RSA_PKCS, CreateTokenAlg<RSAMD2PrvHardSign>},
    {CKM_MD5_RSA_PKCS, CreateTokenAlg<RSAMD5PrvHardSign>},
    {CKM_SHA1_RSA_PKCS, CreateTokenAlg<RSASHA1PrvHardSign>},
    {CKM_SHA1_RSA_PKCS_PSS, CreateTokenAlg<RSASHA1PSSPrvHardSign>},
    {CKM_SHA224_RSA_PKCS, CreateTokenAlg<RSASHA224PrvHardSign>},
    {CKM_SHA256_RSA_PKCS, CreateTokenAlg<RSASHA256PrvHardSign>},
    {CKM_SHA256_RSA_PKCS_PSS, CreateTokenAlg<RSASHA256PSSPrvHardSign>},
    {CKM_SHA384_RSA_PKCS, CreateTokenAlg<RSASHA384PrvHardSign>},
    {CKM_SHA384_RSA_PKCS_PSS, CreateTokenAlg<RSASHA384PSSPrvHardSign>},
    {CKM_SHA512_RSA_PKCS, CreateTokenAlg<RSASHA512PrvHardSign>},
    {CKM_SHA512_RSA_PKCS_PSS, CreateTokenAlg<RSASHA512PSSPrvHardSign>},
    {CKM_RSA_X_509, CreateTokenAlg<RSAX509PrvHardDecrypt>},
    {CKM_RSA_PKCS_OAEP, CreateTokenAlg<RSAOAEPPrvHardDecrypt>},
    {CKM_RSA_X_509, CreateTokenAlg<RSAX509PrvHardSign>},
    {CKM_RSA_PKCS_PSS, CreateTokenAlg<RSAPSSPrvHardSign>},
    {CKM_ECDSA, CreateTokenAlg<ECCECDSAPrvHardSign>},
    {CKM_ECDSA_SHA1, CreateTokenAlg<ECCECDSASHA1PrvHardSign>},
    {CKM_SHA_1, CreateTokenAlg<SHA1Hard>},
    {CKM_SHA256, CreateTokenAlg<SHA256Hard>},
    {CKM_SHA_1_HMAC, CreateTokenAlg<SHA1HmacSignHard>},
};

}  // namespace

// The array has static storage, so the pointer stays valid for the whole run and must not be
// freed. A null count is allowed.
const TokenAlgEntry* TokenAlgTable(size_t* count) {
    if (count != nullptr) *count = std::size(kTokenAlgs);
    return kTokenAlgs;
}

AlgFactoryHard::AlgFactoryHard(IToken* t) : AlgFactory(t) {}

AlgFactoryHard::~AlgFactoryHard() = default;

bool AlgFactoryHard::Register(CK_MECHANISM_TYPE mechanism, AlgHardCreator creator) {
    return RegisterHard(mechanism, creator);
}

// Replaces the base version, which goes to software without asking the token. The card is used
// only if a token exists, it supports the mechanism and a class is registered for the pair with
// kind Digest; an entry of another kind for the same mechanism does not count.
CK_RV AlgFactoryHard::CreateDigest(const CK_MECHANISM* mechanism, Alg** out) {
    if (mechanism == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
    // A digest the card lists but no token class serves (MD5, SHA-384...)
    // is computed on the host.
    const bool onCard =
        token != nullptr && token->IsAlgSupported(mechanism->mechanism) &&
        tokenRegistry.count(AlgRegistryKey{mechanism->mechanism, AlgOpKind::Digest}) != 0;
    Alg* object = nullptr;
    const CK_RV rv = onCard ? CreateHard(mechanism, AlgOpKind::Digest, &object)
                            : CreateSoft(mechanism, AlgOpKind::Digest, &object);
    if (rv != CKR_OK) return rv;
    if (object == nullptr) return CKR_GENERAL_ERROR;
    // From here on each early return destroys the object, and *out keeps its old value. The base
    // CreateDigest instead leaves an object whose Init failed in *out.
    std::unique_ptr<Alg> owned(object);
    auto* multiPart = dynamic_cast<AlgMultiPart*>(object);
    if (multiPart == nullptr) return CKR_GENERAL_ERROR;
    // A digest has no key, so its class must override Init; the one in AlgMultiPart refuses null.
    // If Init fails on a card object, its error is returned and the software class is not tried.
    const CK_RV initRv = multiPart->Init(mechanism, nullptr);
    if (initRv != CKR_OK) return initRv;
    *out = owned.release();
    return CKR_OK;
}
