// Symmetric ciphers computed on the host with the value of a secret key
// object: DES, triple DES, AES and RC2 in ECB, CBC and CBC-PAD, and RC4.
#pragma once

#include "alg/alg.h"
#include "alg/block_modes.h"
#include "common/util/secure_bytes.h"

#include <mbedtls/aes.h>
#include <mbedtls/arc4.h>
#include <mbedtls/des.h>
#include <openssl/rc2.h>

#include <cstdint>
#include <type_traits>

// Key classes: the library's key schedule and the rules of the key value.
// Each answers CheckLength, Setup (the schedule of one direction),
// EcbBlock and CbcBlocks (len whole blocks, iv updated to the last
// ciphertext block).

class DESSoft {
public:
    static constexpr uint32_t kBlockSize = 8;
    DESSoft();
    ~DESSoft();
    DESSoft(const DESSoft&) = delete;
    DESSoft& operator=(const DESSoft&) = delete;

protected:
    static bool CheckLength(size_t len) { return len == 8; }
    void Setup(const SecureBytes& value, bool encrypt);
    void EcbBlock(bool encrypt, const uint8_t* in, uint8_t* out);
    void CbcBlocks(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len);

private:
    mbedtls_des_context ctx;
};

// A 16-byte value is the two-key form K1 K2 K1, a 24-byte value K1 K2 K3.
class DES3Soft {
public:
    static constexpr uint32_t kBlockSize = 8;
    DES3Soft();
    ~DES3Soft();
    DES3Soft(const DES3Soft&) = delete;
    DES3Soft& operator=(const DES3Soft&) = delete;

protected:
    static bool CheckLength(size_t len) { return len == 16 || len == 24; }
    void Setup(const SecureBytes& value, bool encrypt);
    void EcbBlock(bool encrypt, const uint8_t* in, uint8_t* out);
    void CbcBlocks(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len);

private:
    mbedtls_des3_context ctx;
};

class AESSoft {
public:
    static constexpr uint32_t kBlockSize = 16;
    AESSoft();
    ~AESSoft();
    AESSoft(const AESSoft&) = delete;
    AESSoft& operator=(const AESSoft&) = delete;

protected:
    static bool CheckLength(size_t len) { return len == 16 || len == 24 || len == 32; }
    void Setup(const SecureBytes& value, bool encrypt);
    void EcbBlock(bool encrypt, const uint8_t* in, uint8_t* out);
    void CbcBlocks(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len);

private:
    mbedtls_aes_context ctx;
};

// RC2 takes its effective key bits (and in CBC its IV) from the mechanism
// parameter; one schedule serves both directions.
class RC2Soft {
public:
    static constexpr uint32_t kBlockSize = 8;
    RC2Soft();
    ~RC2Soft();
    RC2Soft(const RC2Soft&) = delete;
    RC2Soft& operator=(const RC2Soft&) = delete;

protected:
    static bool CheckLength(size_t len) { return len >= 1 && len <= 128; }
    // Reads the effective bits (and for CBC the IV into iv) from the
    // parameter; CKR_MECHANISM_PARAM_INVALID when it has the wrong size.
    CK_RV LoadParameter(const CK_MECHANISM* mechanism, bool cbc, uint8_t* iv);
    void Setup(const SecureBytes& value, bool encrypt);
    void EcbBlock(bool encrypt, const uint8_t* in, uint8_t* out);
    void CbcBlocks(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len);

private:
    RC2_KEY key;
    int effectiveBits = 0;
};

// One cipher in one mode: Init loads the key value (and the parameter);
// the leaves below pick the direction.
// Until an Init succeeds there is no key schedule: Execute, Update and Final
// then answer CKR_GENERAL_ERROR.
template <class Key, class Mode>
class SoftCipherMode : public Key, public Mode {
public:
    uint32_t GetBlockSize() override { return Key::kBlockSize; }
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override {
        return keyReady ? Mode::Execute(in, inLen, out, pOutLen) : CKR_GENERAL_ERROR;
    }
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override {
        return keyReady ? Mode::Update(in, inLen, out, pOutLen) : CKR_GENERAL_ERROR;
    }
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override {
        return keyReady ? Mode::Final(out, pOutLen) : CKR_GENERAL_ERROR;
    }

protected:
    static constexpr bool kEcb = std::is_same<Mode, ECB>::value;
    static constexpr bool kRc2 = std::is_same<Key, RC2Soft>::value;

private:
    bool keyReady = false;
};

template <class Key, class Mode, AlgOpKind Kind>
class SoftCipherLeaf : public SoftCipherMode<Key, Mode> {
public:
    AlgOpKind GetOpKind() override { return Kind; }
    CK_RV ProcessBlock(const uint8_t* in, uint8_t* out) override;
    CK_RV ProcessBlocks(const uint8_t* in, uint8_t* out, uint32_t len) override;
};

using DESECBSoft = SoftCipherMode<DESSoft, ECB>;
using DESCBCSoft = SoftCipherMode<DESSoft, CBC>;
using DESCBCPADSoft = SoftCipherMode<DESSoft, CBCPAD>;
using DES3ECBSoft = SoftCipherMode<DES3Soft, ECB>;
using DES3CBCSoft = SoftCipherMode<DES3Soft, CBC>;
using DES3CBCPADSoft = SoftCipherMode<DES3Soft, CBCPAD>;
using AESECBSoft = SoftCipherMode<AESSoft, ECB>;
using AESCBCSoft = SoftCipherMode<AESSoft, CBC>;
using AESCBCPADSoft = SoftCipherMode<AESSoft, CBCPAD>;
using RC2ECBSoft = SoftCipherMode<RC2Soft, ECB>;
using RC2CBCSoft = SoftCipherMode<RC2Soft, CBC>;
using RC2CBCPADSoft = SoftCipherMode<RC2Soft, CBCPAD>;

#define CSP11_SOFT_CIPHER_LEAVES(Prefix, KeyClass, Mode)                                    \
    class Prefix##SoftEnc : public SoftCipherLeaf<KeyClass, Mode, AlgOpKind::Encrypt> {       \
    };                                                                                      \
    class Prefix##SoftDec : public SoftCipherLeaf<KeyClass, Mode, AlgOpKind::Decrypt> {       \
    };

CSP11_SOFT_CIPHER_LEAVES(DESECB, DESSoft, ECB)
CSP11_SOFT_CIPHER_LEAVES(DESCBC, DESSoft, CBC)
CSP11_SOFT_CIPHER_LEAVES(DESCBCPAD, DESSoft, CBCPAD)
CSP11_SOFT_CIPHER_LEAVES(DES3ECB, DES3Soft, ECB)
CSP11_SOFT_CIPHER_LEAVES(DES3CBC, DES3Soft, CBC)
CSP11_SOFT_CIPHER_LEAVES(DES3CBCPAD, DES3Soft, CBCPAD)
CSP11_SOFT_CIPHER_LEAVES(AESECB, AESSoft, ECB)
CSP11_SOFT_CIPHER_LEAVES(AESCBC, AESSoft, CBC)
CSP11_SOFT_CIPHER_LEAVES(AESCBCPAD, AESSoft, CBCPAD)
CSP11_SOFT_CIPHER_LEAVES(RC2ECB, RC2Soft, ECB)
CSP11_SOFT_CIPHER_LEAVES(RC2CBC, RC2Soft, CBC)
CSP11_SOFT_CIPHER_LEAVES(RC2CBCPAD, RC2Soft, CBCPAD)

#undef CSP11_SOFT_CIPHER_LEAVES

// The RC4 stream cipher: block size 1, nothing ever pending; successive
// calls continue the keystream, the same in both directions.
class RC4Soft : public AlgMultiPart {
public:
    RC4Soft();
    ~RC4Soft() override;
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    // CKR_GENERAL_ERROR until an Init succeeds, as Update and Final.
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;
    uint32_t GetBlockSize() override { return 1; }
    CK_RV ProcessBlocks(const uint8_t* in, uint8_t* out, uint32_t len) override;

private:
    mbedtls_arc4_context ctx;
    bool keyReady = false;
};

class RC4SoftEnc : public RC4Soft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Encrypt; }
};

class RC4SoftDec : public RC4Soft {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Decrypt; }
};
