// Secret-key generation on the host: the key length is taken from the
// template (or the mechanism's default), the value drawn from the host's
// random source and written into CKA_VALUE of the new key object.
#pragma once

#include "alg/alg.h"

#include <cstdint>
#include <memory>

// What one key-generation mechanism accepts.
struct KeyGenRule {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    // Accepted CKA_VALUE_LEN values, in bytes: minLen, minLen + step, ...,
    // maxLen.
    uint32_t minLen;
    uint32_t maxLen;
    uint32_t step;
    // The length when the template has no readable CKA_VALUE_LEN.
    uint32_t defaultLen;
};

// The template checks of one mechanism after the class check: the mechanism
// (else CKR_GENERAL_ERROR), the key type (its read error, else
// CKR_TEMPLATE_INCONSISTENT when it differs), the length (badLength when it
// is present and not accepted, 0 included). *keyLen receives the length.
CK_RV CheckKeyGenTemplate(const CK_MECHANISM* mechanism, const IObj* newKey,
                          const KeyGenRule& rule, CK_RV badLength, uint32_t* keyLen);

// Host generation of every secret-key type. Init keeps the new key object
// once its class is CKO_SECRET_KEY; the leaves add their template checks
// and set keyLen.
class GenerateKeySoft : public AlgGenerateKey {
public:
    GenerateKeySoft();
    ~GenerateKeySoft() override;

    // CKR_GENERAL_ERROR without a mechanism or key or for another class; a
    // read error of CKA_CLASS as it is.
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey) override;

protected:
    // Base check, then the rule's checks; on success newKey and keyLen are
    // set.
    CK_RV InitWithRule(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey,
                       const KeyGenRule& rule);
    // keyLen random bytes into CKA_VALUE of newKey.
    CK_RV GenerateValue();
    // len random bytes into buf; CKR_HOST_MEMORY when fewer arrive.
    static CK_RV FillRandom(uint8_t* buf, uint32_t len);

    std::shared_ptr<IObj> newKey;
    uint32_t keyLen = 0;
};

#define CSP11_GENERATE_KEY_SOFT(Name)                                                      \
    class Name : public GenerateKeySoft {                                                  \
    public:                                                                                \
        ~Name() override;                                                                  \
        AlgOpKind GetOpKind() override { return AlgOpKind::GenerateKey; }                 \
        CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,                    \
                      uint32_t* pOutLen) override;                                         \
        CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey) override; \
        static const KeyGenRule kRule;                                                     \
    };

// DES: 8 bytes; no parity bits are set.
CSP11_GENERATE_KEY_SOFT(GenerateKeyDESSoft)
// Triple DES: 16 (two keys) or 24 bytes, 24 by default.
CSP11_GENERATE_KEY_SOFT(GenerateKeyDES3Soft)
// AES: 16, 24 or 32 bytes, 16 by default.
CSP11_GENERATE_KEY_SOFT(GenerateKeyAESSoft)
// Generic secret: 1 to 256 bytes, 64 by default.
CSP11_GENERATE_KEY_SOFT(GenerateKeyGenericSoft)
// RC2: 1 to 128 bytes, 5 by default.
CSP11_GENERATE_KEY_SOFT(GenerateKeyRC2Soft)
// RC4: 1 to 256 bytes, 5 by default.
CSP11_GENERATE_KEY_SOFT(GenerateKeyRC4Soft)

#undef CSP11_GENERATE_KEY_SOFT
