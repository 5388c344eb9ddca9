// Key-pair generation on the host: RSA (public exponent 65537), EC on P-256
// and P-192, and Diffie-Hellman over the caller's prime and base. The key
// material is written into the two key objects as big-endian attributes.
#pragma once

#include "alg/alg.h"

#include <mbedtls/dhm.h>

#include <cstdint>
#include <memory>

// The Init checks shared by every key-pair family, each failing with
// CKR_ARGUMENTS_BAD (a read error as it is): a mechanism and both objects;
// the mechanism is mechA or mechB; the classes CKO_PUBLIC_KEY and
// CKO_PRIVATE_KEY; both of key type keyType.
CK_RV CheckKeyPairTemplate(const CK_MECHANISM* mechanism, const IObj* publicKey,
                           const IObj* privateKey, CK_MECHANISM_TYPE mechA,
                           CK_MECHANISM_TYPE mechB, CK_KEY_TYPE keyType);

// RSA key pair of CKA_MODULUS_BITS bits for two session objects. The public
// exponent is always 65537, whatever the template says.
class GenerateKeyPairRSASoft : public AlgGenerateKeyPair {
public:
    GenerateKeyPairRSASoft();
    ~GenerateKeyPairRSASoft() override;
    AlgOpKind GetOpKind() override { return AlgOpKind::GenerateKeyPair; }
    // CKM_RSA_PKCS_KEY_PAIR_GEN or CKM_RSA_X9_31_KEY_PAIR_GEN, CKK_RSA.
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> publicKey,
               std::shared_ptr<IObj> privateKey) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;

protected:
    std::shared_ptr<IObj> publicKey;
    std::shared_ptr<IObj> privateKey;
};

// The X9.31 mechanism makes the same kind of key.
class GenerateKeyPairRSAX931Soft : public GenerateKeyPairRSASoft {
public:
    ~GenerateKeyPairRSAX931Soft() override;
};

// EC key pair on the curve of the public key's CKA_EC_PARAMS: CKA_VALUE of
// the private key, CKA_EC_POINT (x || y at the field width) of the public
// key.
class GenerateKeyPairECCSoft : public AlgGenerateKeyPair {
public:
    GenerateKeyPairECCSoft();
    ~GenerateKeyPairECCSoft() override;
    AlgOpKind GetOpKind() override { return AlgOpKind::GenerateKeyPair; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> publicKey,
               std::shared_ptr<IObj> privateKey) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;

protected:
    std::shared_ptr<IObj> publicKey;
    std::shared_ptr<IObj> privateKey;
};

// Diffie-Hellman key pair over CKA_PRIME and CKA_BASE of the public key,
// with a private value of CKA_VALUE_BITS / 8 bytes of the private key (the
// prime's length when 0). Also serves token objects: the pair stays on the
// host.
class GenerateKeyPairDHSoft : public AlgGenerateKeyPair {
public:
    GenerateKeyPairDHSoft();
    ~GenerateKeyPairDHSoft() override;
    AlgOpKind GetOpKind() override { return AlgOpKind::GenerateKeyPair; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> publicKey,
               std::shared_ptr<IObj> privateKey) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;

protected:
    std::shared_ptr<IObj> publicKey;
    std::shared_ptr<IObj> privateKey;
    mbedtls_dhm_context dhContext;
};
