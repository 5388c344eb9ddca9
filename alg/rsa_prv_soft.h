// RSA private-key operations on the host with a session private key whose
// components are attributes of the key object: PKCS#1 v1.5, raw and X9.31
// signatures, hash-and-sign, PKCS#1 v1.5 and raw decryption.
#pragma once

#include "alg/alg.h"
#include "alg/rsa_pub_soft.h"

#include <mbedtls/md.h>
#include <mbedtls/rsa.h>

#include <cstdint>
#include <memory>

// Holds the key (CKO_PRIVATE_KEY, CKK_RSA, not a token object). The private
// operation uses the CRT components with blinding; the public exponent,
// which the library needs for blinding and for its check of the result, is
// read from CKA_PUBLIC_EXPONENT when the object has it and derived from D,
// P and Q otherwise.
class RSAPrvSoft : public AlgMultiPart {
public:
    RSAPrvSoft();
    ~RSAPrvSoft() override;

    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override = 0;
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    // Single-part classes: CKR_VENDOR_NOT_SUPPORTED.
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;
    // k, the modulus length in bytes.
    uint32_t GetBlockSize() override;
    virtual CK_RV LoadKey(std::shared_ptr<IObj> key);

protected:
    // The private-key operation on a k-byte block: CKR_GENERAL_ERROR when
    // the library fails.
    CK_RV PrivateOp(const uint8_t* in, uint8_t* out);
    // 0 when the k-byte big-endian input is below N, else the given code.
    CK_RV CheckInputBelowModulus(const uint8_t* data, CK_RV notBelow);

    mbedtls_rsa_context keyContext;
};

// PKCS#1 v1.5 type 1 around caller data (usually a DigestInfo).
class RSAPKCSPrvSoftSign : public RSAPrvSoft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Sign; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

// PKCS#1 v1.5 decryption of one or more k-byte blocks; the buffer must hold
// k - 11 bytes per block.
class RSAPKCSPrvSoftDecrypt : public RSAPrvSoft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Decrypt; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

class RSAX509PrvSoft : public RSAPrvSoft {
public:
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
};

// Raw signature of up to k bytes, left-padded with zeros.
class RSAX509PrvSoftSign : public RSAX509PrvSoft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Sign; }
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

// Raw decryption of k bytes; the leading zero bytes of the result are
// dropped.
class RSAX509PrvSoftDecrypt : public RSAX509PrvSoft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Decrypt; }
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

// ANSI X9.31 signature of caller data (the hash and its identifier byte);
// the plain RSA value is sent.
class RSAX931PrvSoftSign : public RSAPrvSoft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Sign; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;

protected:
    CK_RV SignX931(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen);
};

// X9.31 over the SHA-1 hash of the data, identifier byte 0x33.
class RSAX931Sha1PrvSoftSign : public RSAX931PrvSoftSign {
public:
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

// Hash-and-sign with PKCS#1 v1.5 and the DigestInfo of the digest.
class RSAPrvHashSignSoft : public RSAPrvSoft {
public:
    RSAPrvHashSignSoft();
    ~RSAPrvHashSignSoft() override;
    AlgOpKind GetOpKind() override { return AlgOpKind::Sign; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;

protected:
    virtual CK_MECHANISM_TYPE LeafMechanism() const = 0;
    virtual CK_MECHANISM_TYPE LeafDigest() const = 0;
    virtual mbedtls_md_type_t LeafHashId() const = 0;

private:
    // Finishes the digest and signs it into out (k bytes).
    CK_RV SignDigest(uint8_t* out, uint32_t* pOutLen);

    int32_t hashId = 0;
    HashFirst digest;
};

template <CK_MECHANISM_TYPE Mech, CK_MECHANISM_TYPE Digest, mbedtls_md_type_t HashId>
class RSAPrvHashSignLeaf : public RSAPrvHashSignSoft {
protected:
    CK_MECHANISM_TYPE LeafMechanism() const override { return Mech; }
    CK_MECHANISM_TYPE LeafDigest() const override { return Digest; }
    mbedtls_md_type_t LeafHashId() const override { return HashId; }
};

#define CSP11_RSA_HASH_SIGN(Name, Mech, Digest, HashId) \
    class Name final : public RSAPrvHashSignLeaf<Mech, Digest, HashId> {};

CSP11_RSA_HASH_SIGN(RSAMD2PrvSoftSign, CKM_MD2_RSA_PKCS, CKM_MD2, MBEDTLS_MD_MD2)
CSP11_RSA_HASH_SIGN(RSAMD5PrvSoftSign, CKM_MD5_RSA_PKCS, CKM_MD5, MBEDTLS_MD_MD5)
CSP11_RSA_HASH_SIGN(RSASHA1PrvSoftSign, CKM_SHA1_RSA_PKCS, CKM_SHA_1, MBEDTLS_MD_SHA1)
CSP11_RSA_HASH_SIGN(RSASHA224PrvSoftSign, CKM_SHA224_RSA_PKCS, CKM_SHA224, MBEDTLS_MD_SHA224)
CSP11_RSA_HASH_SIGN(RSASHA256PrvSoftSign, CKM_SHA256_RSA_PKCS, CKM_SHA256, MBEDTLS_MD_SHA256)
CSP11_RSA_HASH_SIGN(RSASHA384PrvSoftSign, CKM_SHA384_RSA_PKCS, CKM_SHA384, MBEDTLS_MD_SHA384)
CSP11_RSA_HASH_SIGN(RSASHA512PrvSoftSign, CKM_SHA512_RSA_PKCS, CKM_SHA512, MBEDTLS_MD_SHA512)

#undef CSP11_RSA_HASH_SIGN
