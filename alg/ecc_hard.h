// ECDSA signing with an EC private key held by the card (P-256, P-192).
#pragma once

#include "alg/alg.h"

#include <cstdint>
#include <memory>
#include <vector>

class IToken;

class ECCPrvHard : public AlgMultiPart {
public:
    explicit ECCPrvHard(IToken* token);
    ~ECCPrvHard() override;

    // A private EC key on the token of a known curve.
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;
    uint32_t GetBlockSize() override { return keyLen; }
    // The curve from CKA_EC_PARAMS: the key length.
    virtual CK_RV LoadKey(const std::shared_ptr<IObj>& key);

protected:
    // r || s of the card over data, with the size steps of the framework.
    CK_RV Sign(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* pOutLen);

    CK_MECHANISM_TYPE mechanism = 0;
    IToken* token;
    std::shared_ptr<IObj> key;
    uint32_t keyLen = 0;
};

// Signs a hash of 1 to 64 bytes given by the caller: its leftmost bytes up
// to the order's length (32 for P-256, 24 for P-192), a shorter one whole.
class ECCECDSAPrvHardSign : public ECCPrvHard {
public:
    explicit ECCECDSAPrvHardSign(IToken* token) : ECCPrvHard(token) {}
    AlgOpKind GetOpKind() override { return AlgOpKind::Sign; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
};

// Signs a message that the card hashes with SHA-1; multi-part input is
// collected and sent whole at Final.
class ECCECDSASHA1PrvHardSign : public ECCPrvHard {
public:
    explicit ECCECDSASHA1PrvHardSign(IToken* token) : ECCPrvHard(token) {}
    ~ECCECDSASHA1PrvHardSign() override;
    AlgOpKind GetOpKind() override { return AlgOpKind::Sign; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;

private:
    std::vector<uint8_t> message;
};
