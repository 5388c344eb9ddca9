// RSA public-key operations on the host: encryption (PKCS#1 v1.5, raw,
// OAEP), verification (PKCS#1 v1.5, raw, X9.31, PSS, hash-and-verify) and
// PKCS#1 v1.5 verification with recovery; and the PSS and OAEP encodings
// shared with the on-token classes.
#pragma once

#include "alg/alg.h"

#include <mbedtls/md.h>
#include <mbedtls/rsa.h>

#include <cstdint>
#include <memory>
#include <vector>

// The digest of a hashAlg of the PSS and OAEP parameters (CKM_SHA_1,
// CKM_SHA256, CKM_SHA384, CKM_SHA512); NULL for any other.
const mbedtls_md_info_t* RsaMdInfoOf(CK_MECHANISM_TYPE hashAlg);
// Its length; 0 for any other.
uint32_t RsaHashLen(CK_MECHANISM_TYPE hashAlg);
// The digest mechanism of a CKG_MGF1_* value (SHA-1 to SHA-512); 0 for any
// other.
CK_MECHANISM_TYPE MgfHashAlg(CK_ULONG mgf);
// The mgf that PSS over a caller's hash takes: CKG_MGF1_SHA1 with any
// hashAlg, or the MGF1 of hashAlg's own digest.
bool RawPssMgfAccepted(CK_MECHANISM_TYPE hashAlg, CK_ULONG mgf);

// Reads a big-endian byte attribute of the key into x (empty reads as 0);
// the object model's error when it cannot be read.
CK_RV ReadAttrMpi(const IObj* key, CK_ATTRIBUTE_TYPE type, mbedtls_mpi* x);

// One component of an RSA key: the attribute and where it goes in the
// library context.
struct RsaKeyPart {
    CK_ATTRIBUTE_TYPE type;
    mbedtls_mpi mbedtls_rsa_context::*member;
};
// The key loading shared by the host RSA classes: resets ctx for PKCS#1 v1.5,
// reads the modulus (setting the length), then each part in order; the first
// read error is returned.
CK_RV LoadRsaKey(const IObj* key, const RsaKeyPart* parts, size_t count,
                 mbedtls_rsa_context* ctx);

// A started software digest object of CKM_MD2 to CKM_SHA512; empty for any
// other mechanism.
std::unique_ptr<AlgMultiPart> NewDigestSoft(CK_MECHANISM_TYPE digest);

// The running digest of the host's hash-then-sign and hash-then-verify
// classes, fed part by part and finished once before the key operation.
class HashFirst {
public:
    // Starts a software digest of that mechanism (dropping any earlier one);
    // false when there is none.
    bool Start(CK_MECHANISM_TYPE digestMechanism);
    bool Started() const { return digest_ != nullptr; }
    // CKR_GENERAL_ERROR before a start, CKR_ARGUMENTS_BAD for NULL data with
    // a length, else the digest's answer.
    CK_RV Update(const uint8_t* in, uint32_t inLen);
    // Finishes the digest into hash, which has room for its length.
    CK_RV Finish(uint8_t* hash) { return digest_->Final(hash, nullptr); }

private:
    std::unique_ptr<AlgMultiPart> digest_;
};

// EMSA-PSS verification of the encoded message EM (emLen bytes) against
// the message hash mHash: M' is hashed with hashAlg, the mask made with
// MGF1 over mgfHashAlg. sLen -1 means the hash length, -2 recover the salt
// length from EM. Answers 1 when it verifies, else 0; an empty salt never
// verifies.
int EmsaPssVerify(uint32_t modBits, const uint8_t* mHash, CK_MECHANISM_TYPE hashAlg,
                  CK_MECHANISM_TYPE mgfHashAlg, const uint8_t* EM, uint32_t emLen, int32_t sLen);

// EME-OAEP encoding of M into the k-byte block EM (EM[0] = 0), with a random
// seed: the label hash with hashAlg, the masks with MGF1 over mgfHashAlg.
// CKR_MECHANISM_INVALID for an unsupported hash, CKR_DATA_LEN_RANGE for a
// message too long, CKR_GENERAL_ERROR when no random bytes come.
CK_RV EmeOaepEncode(CK_MECHANISM_TYPE hashAlg, CK_MECHANISM_TYPE mgfHashAlg, uint8_t* EM,
                    uint32_t k, const uint8_t* M, uint32_t mLen, const uint8_t* label,
                    uint32_t labelLen);

// The parameters of CKM_RSA_PKCS_OAEP as the module takes them.
struct OaepParams {
    CK_MECHANISM_TYPE hashAlg = 0;
    CK_RSA_PKCS_MGF_TYPE mgf = 0;
    std::vector<uint8_t> label;  // empty: no label
};
// Reads and checks the CK_RSA_PKCS_OAEP_PARAMS of mechanism into *params:
// CKR_MECHANISM_PARAM_INVALID for a missing parameter or one of another
// size, a hash or MGF other than SHA-1 to SHA-512, a label source other
// than CKZ_DATA_SPECIFIED, or a label longer than 4 GiB. A source of 0 with
// no label at all (no pointer, no length) is taken as an empty label, as
// clients that leave the source unset send it.
CK_RV ReadOaepParams(const CK_MECHANISM* mechanism, OaepParams* params);

// Holds N and E of an RSA public key (CKO_PUBLIC_KEY, CKK_RSA). Verify is
// Execute (data, dataLen, signature, pSigLen) with *pSigLen the signature
// length; VerifyFinal is Final (signature, pSigLen); VerifyRecover is
// Execute (signature, sigLen, out, pOutLen).
class AlgRSAPubSoft : public AlgMultiPart {
public:
    AlgRSAPubSoft();
    ~AlgRSAPubSoft() override;

    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;
    // k, the modulus length in bytes.
    uint32_t GetBlockSize() override;
    virtual CK_RV LoadKey(std::shared_ptr<IObj> key);

protected:
    // The raw public operation on a k-byte block: CKR_DATA_INVALID when the
    // input is not below N, CKR_GENERAL_ERROR for other library failures.
    CK_RV RsaPublicRaw(const uint8_t* in, uint8_t* out);
    // The raw public operation of a k-byte signature into block; false
    // when the library refuses it.
    bool RecoverBlock(const uint8_t* sig, std::vector<uint8_t>& block);

    mbedtls_rsa_context keyContext;
    uint32_t modulusBits = 0;
};

// ---- encryption ----

// PKCS#1 v1.5 in chunks of k - 11 bytes, one k-byte block each (an empty
// input is one block).
class RSAPKCSPubSoftEncrypt : public AlgRSAPubSoft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Encrypt; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

// Raw: the input right-aligned in a k-byte block.
class RSAX509PubSoftEncrypt : public AlgRSAPubSoft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Encrypt; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

class RSAOAEPPubSoftEncrypt : public AlgRSAPubSoft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Encrypt; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;

private:
    CK_MECHANISM_TYPE oaepHashAlg = 0;
    CK_ULONG oaepMgf = 0;
    std::vector<uint8_t> oaepLabel;
};

// ---- verification on caller data ----

// PKCS#1 v1.5 block type 1 around the data as given.
class RSAPKCSPubSoftVerify : public AlgRSAPubSoft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Verify; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* sig, uint32_t* pSigLen) override;
};

// Raw: the recovered block equals the data, leading zero bytes aside.
class RSAX509PubSoftVerify : public AlgRSAPubSoft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Verify; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* sig, uint32_t* pSigLen) override;
};

// PSS on a message hash given by the caller.
class RSAPSSPubSoftVerify : public AlgRSAPubSoft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Verify; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* sig, uint32_t* pSigLen) override;

private:
    CK_MECHANISM_TYPE pssHashAlg = 0;
    CK_ULONG pssMgf = 0;
    CK_ULONG pssSaltLen = 0;
};

// ANSI X9.31 on caller data (the hash and its identifier byte). Both the
// recovered value and N minus it are accepted, as signers send the smaller.
class RSAX931PubSoftVerify : public AlgRSAPubSoft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Verify; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* sig, uint32_t* pSigLen) override;

protected:
    CK_RV VerifyX931(const uint8_t* data, uint32_t dataLen, const uint8_t* sig,
                     const uint32_t* pSigLen);
};

// X9.31 over the SHA-1 hash of the data, identifier byte 0x33.
class RSAX931Sha1PubSoftVerify : public RSAX931PubSoftVerify {
public:
    RSAX931Sha1PubSoftVerify();
    ~RSAX931Sha1PubSoftVerify() override;
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* sig, uint32_t* pSigLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* sig, uint32_t* pSigLen) override;

private:
    HashFirst digest;
};

// ---- verification with recovery ----

// PKCS#1 v1.5 block type 1; the recovered data follow the output-length
// protocol.
class RSAPKCSPubSoftVerifyRecover : public AlgRSAPubSoft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::VerifyRecover; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* sig, uint32_t sigLen, uint8_t* out, uint32_t* pOutLen) override;
};

// ---- hash and verify ----

// Hashes the data with its digest (multi-part) and checks a PKCS#1 v1.5 or,
// for the PSS members, a PSS signature over the hash.
class RSAPubHashVerifySoft : public AlgRSAPubSoft {
public:
    RSAPubHashVerifySoft();
    ~RSAPubHashVerifySoft() override;
    AlgOpKind GetOpKind() override { return AlgOpKind::Verify; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* sig, uint32_t* pSigLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* sig, uint32_t* pSigLen) override;

protected:
    // What the leaf is: its mechanism, the digest mechanism and the
    // library's identifier of it, and for PSS members the CKG_MGF1_* value.
    virtual CK_MECHANISM_TYPE LeafMechanism() const = 0;
    virtual CK_MECHANISM_TYPE LeafDigest() const = 0;
    virtual mbedtls_md_type_t LeafHashId() const = 0;
    virtual CK_ULONG LeafPssMgf() const { return 0; }

private:
    CK_RV VerifyDigest(const uint8_t* hash, const uint8_t* sig);

    int32_t hashId = 0;
    HashFirst digest;
    CK_ULONG pssSaltLen = 0;
    CK_MECHANISM_TYPE pssMechanism = 0;
};

template <CK_MECHANISM_TYPE Mech, CK_MECHANISM_TYPE Digest, mbedtls_md_type_t HashId,
          CK_ULONG PssMgf>
class RSAPubHashVerifyLeaf : public RSAPubHashVerifySoft {
protected:
    CK_MECHANISM_TYPE LeafMechanism() const override { return Mech; }
    CK_MECHANISM_TYPE LeafDigest() const override { return Digest; }
    mbedtls_md_type_t LeafHashId() const override { return HashId; }
    CK_ULONG LeafPssMgf() const override { return PssMgf; }
};

#define CSP11_RSA_HASH_VERIFY(Name, Mech, Digest, HashId, PssMgf) \
    class Name : public RSAPubHashVerifyLeaf<Mech, Digest, HashId, PssMgf> {};

CSP11_RSA_HASH_VERIFY(RSAMD2PubSoftVerify, CKM_MD2_RSA_PKCS, CKM_MD2, MBEDTLS_MD_MD2, 0)
CSP11_RSA_HASH_VERIFY(RSAMD5PubSoftVerify, CKM_MD5_RSA_PKCS, CKM_MD5, MBEDTLS_MD_MD5, 0)
CSP11_RSA_HASH_VERIFY(RSASHA1PubSoftVerify, CKM_SHA1_RSA_PKCS, CKM_SHA_1, MBEDTLS_MD_SHA1, 0)
CSP11_RSA_HASH_VERIFY(RSASHA224PubSoftVerify, CKM_SHA224_RSA_PKCS, CKM_SHA224,
                      MBEDTLS_MD_SHA224, 0)
CSP11_RSA_HASH_VERIFY(RSASHA256PubSoftVerify, CKM_SHA256_RSA_PKCS, CKM_SHA256,
                      MBEDTLS_MD_SHA256, 0)
CSP11_RSA_HASH_VERIFY(RSASHA384PubSoftVerify, CKM_SHA384_RSA_PKCS, CKM_SHA384,
                      MBEDTLS_MD_SHA384, 0)
CSP11_RSA_HASH_VERIFY(RSASHA512PubSoftVerify, CKM_SHA512_RSA_PKCS, CKM_SHA512,
                      MBEDTLS_MD_SHA512, 0)
CSP11_RSA_HASH_VERIFY(RSASHA1PSSPubSoftVerify, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1,
                      MBEDTLS_MD_SHA1, CKG_MGF1_SHA1)
CSP11_RSA_HASH_VERIFY(RSASHA256PSSPubSoftVerify, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256,
                      MBEDTLS_MD_SHA256, CKG_MGF1_SHA256)
CSP11_RSA_HASH_VERIFY(RSASHA384PSSPubSoftVerify, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384,
                      MBEDTLS_MD_SHA384, CKG_MGF1_SHA384)
CSP11_RSA_HASH_VERIFY(RSASHA512PSSPubSoftVerify, CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512,
                      MBEDTLS_MD_SHA512, CKG_MGF1_SHA512)

#undef CSP11_RSA_HASH_VERIFY
