// RSA private-key operations with a key held by the card: the host forms
// and removes the paddings, the card does the raw private-key operation (or
// hashes and signs by itself when it offers the mechanism).
#pragma once

#include "alg/alg.h"

#include <cstdint>
#include <memory>
#include <vector>

class IToken;

// EMSA-PSS encoding of mHash into EM (emLen bytes): M' hashed with hashAlg,
// the mask made with MGF1 over mgfHashAlg, the salt from GenRandomBytes.
// sLen -1 means the hash length, -2 the largest that fits. 1 on success,
// 0 on failure.
int PssEncode(uint32_t modBits, uint8_t* EM, uint32_t emLen, const uint8_t* mHash,
              CK_MECHANISM_TYPE hashAlg, CK_MECHANISM_TYPE mgfHashAlg, int64_t sLen);

// EME-OAEP decoding of from (flen bytes, leading zeros dropped) for a
// num-byte modulus into to (tlen bytes): label hash with hashAlg, masks with
// MGF1 over mgfHashAlg. The message length, or -1 for any fault (one answer
// whatever the fault, found without early exits).
int OaepDecode(CK_MECHANISM_TYPE hashAlg, CK_MECHANISM_TYPE mgfHashAlg, uint8_t* to,
               uint32_t tlen, const uint8_t* from, uint32_t flen, uint32_t num,
               const uint8_t* label, uint32_t labelLen);

class RSAPrvHard : public AlgMultiPart {
public:
    explicit RSAPrvHard(IToken* token);
    ~RSAPrvHard() override;

    // A private RSA key on the token whose modulus is a multiple of 64
    // bytes.
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    // Single-part classes: CKR_VENDOR_NOT_SUPPORTED.
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;
    uint32_t GetBlockSize() override { return k; }
    // Reads the modulus: k and its bit length.
    virtual CK_RV LoadKey(const std::shared_ptr<IObj>& key);

protected:
    // The card file of the private key (low 16 bits of its key FID).
    CK_RV LookupKeyFid(uint16_t* fid);
    // The card's raw operation over a k-byte block into out (room for k
    // bytes): always k bytes, left-padded with zeros when the card answers
    // fewer. Any failure is CKR_DEVICE_ERROR.
    CK_RV CardRaw(const uint8_t* block, uint8_t* out, uint32_t* pOutLen);

    IToken* token;
    std::shared_ptr<IObj> key;
    uint32_t modBits = 0;
    uint32_t k = 0;
};

class RSAPKCSPrvHardSign : public RSAPrvHard {
public:
    explicit RSAPKCSPrvHardSign(IToken* token) : RSAPrvHard(token) {}
    AlgOpKind GetOpKind() override { return AlgOpKind::Sign; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

// Decrypts one or more k-byte blocks; every padding fault answers
// CKR_ENCRYPTED_DATA_INVALID, found in constant time.
class RSAPKCSPrvHardDecrypt : public RSAPrvHard {
public:
    explicit RSAPKCSPrvHardDecrypt(IToken* token) : RSAPrvHard(token) {}
    AlgOpKind GetOpKind() override { return AlgOpKind::Decrypt; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

class RSAX509PrvHardSign : public RSAPrvHard {
public:
    explicit RSAX509PrvHardSign(IToken* token) : RSAPrvHard(token) {}
    AlgOpKind GetOpKind() override { return AlgOpKind::Sign; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

class RSAX509PrvHardDecrypt : public RSAPrvHard {
public:
    explicit RSAX509PrvHardDecrypt(IToken* token) : RSAPrvHard(token) {}
    AlgOpKind GetOpKind() override { return AlgOpKind::Decrypt; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

// The caller's hash; MGF1 over the hash its mgf names (which must be SHA-1).
class RSAPSSPrvHardSign : public RSAPrvHard {
public:
    explicit RSAPSSPrvHardSign(IToken* token) : RSAPrvHard(token) {}
    AlgOpKind GetOpKind() override { return AlgOpKind::Sign; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;

private:
    CK_MECHANISM_TYPE hashAlg = 0;
    CK_RSA_PKCS_MGF_TYPE mgf = 0;
    CK_ULONG sLen = 0;
};

class RSAOAEPPrvHardDecrypt : public RSAPrvHard {
public:
    explicit RSAOAEPPrvHardDecrypt(IToken* token) : RSAPrvHard(token) {}
    AlgOpKind GetOpKind() override { return AlgOpKind::Decrypt; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;

private:
    CK_MECHANISM_TYPE hashAlg = 0;
    CK_RSA_PKCS_MGF_TYPE mgf = 0;
    // The whole label of the parameters, whatever its length, as the
    // encrypting side uses it.
    std::vector<uint8_t> label;
};

class RSAX931PrvHardSign : public RSAPrvHard {
public:
    explicit RSAX931PrvHardSign(IToken* token) : RSAPrvHard(token) {}
    AlgOpKind GetOpKind() override { return AlgOpKind::Sign; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;

protected:
    // Checks of Init after the base's, for the given mechanism.
    CK_RV InitFor(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key,
                  CK_MECHANISM_TYPE required);
};

class RSAX931Sha1PrvHardSign : public RSAX931PrvHardSign {
public:
    explicit RSAX931Sha1PrvHardSign(IToken* token) : RSAX931PrvHardSign(token) {}
    ~RSAX931Sha1PrvHardSign() override;
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;

private:
    std::unique_ptr<AlgMultiPart> digest;
};

// Hash-and-sign: the card hashes and signs when it lists the mechanism,
// else the host hashes and pads (PKCS#1 v1.5 DigestInfo or PSS).
class RSAHashPrvHardSign : public RSAPrvHard {
public:
    explicit RSAHashPrvHardSign(IToken* token) : RSAPrvHard(token) {}
    ~RSAHashPrvHardSign() override;
    AlgOpKind GetOpKind() override { return AlgOpKind::Sign; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;

protected:
    virtual CK_MECHANISM_TYPE LeafMechanism() const = 0;
    // Mechanism parameter checks of the PSS leaves; sLen is kept.
    virtual CK_RV CheckParameter(const CK_MECHANISM* mechanism);
    // Steps of Final from the finishing of the host digest on.
    CK_RV HostSign(uint8_t* out, uint32_t* pOutLen);

    CK_MECHANISM_TYPE mechanism = 0;
    std::unique_ptr<AlgMultiPart> digest;
    std::vector<uint8_t> message;
    int64_t pssSaltLen = 0;
};

template <CK_MECHANISM_TYPE Mech>
class RSAHashPrvHardSignLeaf : public RSAHashPrvHardSign {
public:
    explicit RSAHashPrvHardSignLeaf(IToken* token) : RSAHashPrvHardSign(token) {}

protected:
    CK_MECHANISM_TYPE LeafMechanism() const override { return Mech; }
};

#define CSP11_RSA_HARD_HASH_SIGN(Name, Mech)                          \
    class Name final : public RSAHashPrvHardSignLeaf<Mech> {          \
    public:                                                           \
        explicit Name(IToken* token) : RSAHashPrvHardSignLeaf(token) {} \
    };

CSP11_RSA_HARD_HASH_SIGN(RSAMD2PrvHardSign, CKM_MD2_RSA_PKCS)
CSP11_RSA_HARD_HASH_SIGN(RSAMD5PrvHardSign, CKM_MD5_RSA_PKCS)
CSP11_RSA_HARD_HASH_SIGN(RSASHA1PrvHardSign, CKM_SHA1_RSA_PKCS)
CSP11_RSA_HARD_HASH_SIGN(RSASHA224PrvHardSign, CKM_SHA224_RSA_PKCS)
CSP11_RSA_HARD_HASH_SIGN(RSASHA256PrvHardSign, CKM_SHA256_RSA_PKCS)
CSP11_RSA_HARD_HASH_SIGN(RSASHA384PrvHardSign, CKM_SHA384_RSA_PKCS)
CSP11_RSA_HARD_HASH_SIGN(RSASHA512PrvHardSign, CKM_SHA512_RSA_PKCS)
CSP11_RSA_HARD_HASH_SIGN(RSASHA1PSSPrvHardSign, CKM_SHA1_RSA_PKCS_PSS)
CSP11_RSA_HARD_HASH_SIGN(RSASHA256PSSPrvHardSign, CKM_SHA256_RSA_PKCS_PSS)
CSP11_RSA_HARD_HASH_SIGN(RSASHA384PSSPrvHardSign, CKM_SHA384_RSA_PKCS_PSS)
CSP11_RSA_HARD_HASH_SIGN(RSASHA512PSSPrvHardSign, CKM_SHA512_RSA_PKCS_PSS)

#undef CSP11_RSA_HARD_HASH_SIGN
