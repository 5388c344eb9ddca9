// Key derivation on the host: PKCS #3 Diffie-Hellman (CKM_DH_PKCS_DERIVE).
// The base key is a DH private key, the mechanism parameter the other
// party's public value (big-endian); the shared secret becomes the
// CKA_VALUE of the new secret key.
#pragma once

#include "alg/alg.h"
#include "alg/mechanism_copy.h"

#include <mbedtls/dhm.h>

#include <memory>

// The state of a derivation: both keys, the mechanism and the DH context.
// Single use: Init once, Execute once.
class DeriveKey : public AlgDerive {
public:
    DeriveKey();
    ~DeriveKey() override;

    AlgOpKind GetOpKind() override { return AlgOpKind::Derive; }

protected:
    std::shared_ptr<IObj> baseKey;
    std::shared_ptr<IObj> newKey;
    MechanismCopy mechanism;
    mbedtls_dhm_context dhm;
};

class DeriveKeyDHPKCS : public DeriveKey {
public:
    ~DeriveKeyDHPKCS() override;

    // Checks the mechanism (0x21 with a parameter), that the base key is a
    // DH private key allowed to derive (an empty CKA_DERIVE passes) and that
    // the new key is a secret key; keeps the keys and the parameter.
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> baseKey,
               std::shared_ptr<IObj> newKey) override;
    // Computes the secret from the base key's prime, base and private value
    // and the peer value, fits it to the new key's length and writes
    // CKA_VALUE, CKA_LOCAL FALSE and the sensitivity history. Called with
    // no input and no output.
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;

private:
    // Errors of the library's DH and bignum steps, as the library's code.
    static CK_RV LibraryError(int ret);
    // The key length of a new key of keyType, from CKA_VALUE_LEN when
    // present; CKR_KEY_SIZE_RANGE for a length the type does not take,
    // CKR_GENERAL_ERROR for a type the derivation does not make.
    static CK_RV KeyLength(CK_KEY_TYPE keyType, bool hasValueLen, CK_ULONG valueLen,
                           uint32_t* length);
    // Copies the sensitivity history of the base key to the new key.
    void CarryHistory();
};
