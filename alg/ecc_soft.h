// ECDSA on the host with EC keys held as attributes of session key objects:
// signing with a private key (CKA_VALUE), verification with a public key
// (CKA_EC_POINT as the bare x || y). Curves: P-256 and P-192.
#pragma once

#include "alg/alg.h"
#include "alg/digest_soft.h"
#include "alg/ec_arith.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// A curve the module accepts, named by the start of CKA_EC_PARAMS.
struct EcCurve {
    int nid;
    // Byte length of the field and of the group order.
    uint32_t keyBytes;
};

// The curve whose DER object identifier begins params (compared over its
// first 10 bytes, so trailing bytes are allowed); false for any other value,
// a shorter one included. P-256 is tried first.
bool IdentifyEcCurve(const uint8_t* params, size_t len, EcCurve* curve);

// A new key holding the curve's group in *key: CKR_HOST_MEMORY when the key
// or the group cannot be made, CKR_GENERAL_ERROR when the group is not
// taken.
CK_RV NewEcKeyOnCurve(const EcCurve& curve, std::unique_ptr<EcKey>* key);

// Private-key base: a session key object of class CKO_PRIVATE_KEY and type
// CKK_EC. Single-part unless a leaf says otherwise.
class ECCPrvSoft : public AlgMultiPart {
public:
    ECCPrvSoft();
    ~ECCPrvSoft() override;

    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;
    uint32_t GetBlockSize() override { return keyBytes; }
    // Curve from CKA_EC_PARAMS, private value from CKA_VALUE.
    virtual CK_RV LoadKey(std::shared_ptr<IObj> key);

protected:
    // Signs the leftmost bytes of hash up to the order's length (a shorter
    // hash whole) into out (2 x keyBytes available).
    CK_RV SignHash(const uint8_t* hash, uint32_t hashLen, uint8_t* out, uint32_t* pOutLen);

    std::unique_ptr<EcKey> ecKey;
    uint32_t keyBytes = 0;
};

// CKM_ECDSA: signs a hash of 1 to 64 bytes supplied by the caller.
class ECCECDSAPrvSoftSign : public ECCPrvSoft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Sign; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

// CKM_ECDSA_SHA1: signs the SHA-1 hash of data given in one or more parts.
class ECCECDSASHA1PrvSoftSign : public ECCPrvSoft {
public:
    ECCECDSASHA1PrvSoftSign();
    ~ECCECDSASHA1PrvSoftSign() override;
    AlgOpKind GetOpKind() override { return AlgOpKind::Sign; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;

protected:
    std::unique_ptr<SHA1Soft> digest;
};

// Public-key base: a key object of class CKO_PUBLIC_KEY and type CKK_EC,
// session or token (the token variants reuse it unchanged).
class AlgECCPubSoft : public AlgMultiPart {
public:
    AlgECCPubSoft();
    ~AlgECCPubSoft() override;

    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;
    uint32_t GetBlockSize() override { return keyBytes; }
    // Curve from CKA_EC_PARAMS, point from CKA_EC_POINT.
    virtual CK_RV LoadKey(std::shared_ptr<IObj> key);

protected:
    // 0 when sig (*pSigLen bytes) is a signature of hash (its leftmost bytes
    // up to the order's length); CKR_SIGNATURE_LEN_RANGE
    // when it is not 2 x keyBytes long; CKR_SIGNATURE_INVALID when it does
    // not verify; CKR_GENERAL_ERROR when the check cannot run.
    CK_RV VerifyHash(const uint8_t* hash, uint32_t hashLen, const uint8_t* sig,
                     const uint32_t* pSigLen);

    std::unique_ptr<EcKey> ecKey;
    uint32_t keyBytes = 0;
};

// CKM_ECDSA: the data is the hash; Execute (data, dataLen, signature,
// pSigLen) with *pSigLen the signature's length.
class ECCECDSAPubSoftVerify : public AlgECCPubSoft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Verify; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

// CKM_ECDSA_SHA1: verifies against the SHA-1 hash of the data; Final
// (signature, pSigLen).
class ECCECDSASHA1PubSoftVerify : public AlgECCPubSoft {
public:
    ECCECDSASHA1PubSoftVerify();
    ~ECCECDSASHA1PubSoftVerify() override;
    AlgOpKind GetOpKind() override { return AlgOpKind::Verify; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;

protected:
    std::unique_ptr<SHA1Soft> digest;
};
