// Digests computed by the card, and HMAC-SHA-1 signing with a token key
// (computed on the host over the key object's value).
#pragma once

#include "alg/alg.h"

#include <cstdint>
#include <memory>
#include <vector>

class IToken;

// Collects the message and hands it whole to the card at the end.
class HashHard : public AlgMultiPart {
public:
    explicit HashHard(IToken* token);
    ~HashHard() override;
    AlgOpKind GetOpKind() override { return AlgOpKind::Digest; }
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    // CKR_GENERAL_ERROR when the card does not list the mechanism.
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;
    uint32_t GetBlockSize() override { return CKR_VENDOR_NOT_SUPPORTED; }

protected:
    CK_RV Digest(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen);

    IToken* token;
    CK_MECHANISM_TYPE mechanism = 0;
    std::vector<uint8_t> message;
};

class SHA1Hard : public HashHard {
public:
    explicit SHA1Hard(IToken* token) : HashHard(token) {}
    uint32_t GetBlockSize() override { return 20; }
};

class SHA256Hard : public HashHard {
public:
    explicit SHA256Hard(IToken* token) : HashHard(token) {}
    uint32_t GetBlockSize() override { return 32; }
};

// Single-part HMAC-SHA-1 over the token key's CKA_VALUE.
class SHA1HmacSignHard : public AlgMultiPart {
public:
    explicit SHA1HmacSignHard(IToken* token);
    ~SHA1HmacSignHard() override;
    AlgOpKind GetOpKind() override { return AlgOpKind::Sign; }
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;
    uint32_t GetBlockSize() override { return 20; }

private:
    IToken* token;
    std::shared_ptr<IObj> key;
};
