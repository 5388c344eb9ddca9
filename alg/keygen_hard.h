// Secret-key generation for the token: AES, DES and triple-DES values are
// drawn on the host, loaded into a card secret-key slot and kept in the
// object with the slot's file identifier; generic, RC2 and RC4 keys of the
// token are made on the host only.
#pragma once

#include "alg/keygen_soft.h"

#include <cstdint>
#include <memory>

class IToken;

// Host generation for the token: the software classes bound to no card.
#define CSP11_GENERATE_KEY_HOST_FOR_TOKEN(Name, Base) \
    class Name : public Base {                        \
    public:                                           \
        explicit Name(IToken* token);                 \
        ~Name() override;                             \
    };

CSP11_GENERATE_KEY_HOST_FOR_TOKEN(GenerateKeyGenericHard, GenerateKeyGenericSoft)
CSP11_GENERATE_KEY_HOST_FOR_TOKEN(GenerateKeyRC2Hard, GenerateKeyRC2Soft)
CSP11_GENERATE_KEY_HOST_FOR_TOKEN(GenerateKeyRC4Hard, GenerateKeyRC4Soft)

#undef CSP11_GENERATE_KEY_HOST_FOR_TOKEN

// A secret key written into a card slot. Init keeps the new key object once
// its class is CKO_SECRET_KEY (else CKR_ARGUMENTS_BAD); the leaves add their
// template checks and set keyLen.
class GenerateKeyHard : public AlgGenerateKey {
public:
    explicit GenerateKeyHard(IToken* token);
    ~GenerateKeyHard() override;

    AlgOpKind GetOpKind() override { return AlgOpKind::GenerateKey; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey) override;
    // len random bytes into buf; CKR_HOST_MEMORY when fewer arrive.
    virtual CK_RV FillRandom(uint8_t* buf, uint32_t len);

protected:
    // Base check, then the rule's checks with badLength for a refused
    // CKA_VALUE_LEN; on success newKey and keyLen are set.
    CK_RV InitWithRule(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey,
                       const KeyGenRule& rule, CK_RV badLength);
    // Allocates a slot for keyType, fills and writes it, then sets CKA_VALUE
    // and CKA_VENDOR_KEY_FID. A card failure gives CKR_DEVICE_ERROR with the
    // object unchanged.
    CK_RV GenerateIntoSlot(CK_KEY_TYPE keyType);

    std::shared_ptr<IObj> newKey;
    IToken* token;
    uint32_t keyLen = 0;
};

class GenerateKeyAESHard : public GenerateKeyHard {
public:
    explicit GenerateKeyAESHard(IToken* token);
    ~GenerateKeyAESHard() override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey) override;
};

// DES and triple DES share the card's DES slots.
class GenerateKeyDesBaseHard : public GenerateKeyHard {
public:
    explicit GenerateKeyDesBaseHard(IToken* token);
    ~GenerateKeyDesBaseHard() override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

class GenerateKeyDESHard : public GenerateKeyDesBaseHard {
public:
    explicit GenerateKeyDESHard(IToken* token);
    ~GenerateKeyDESHard() override;
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey) override;
};

// A refused CKA_VALUE_LEN gives CKR_ARGUMENTS_BAD here.
class GenerateKeyDES3Hard : public GenerateKeyDesBaseHard {
public:
    explicit GenerateKeyDES3Hard(IToken* token);
    ~GenerateKeyDES3Hard() override;
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey) override;
};
