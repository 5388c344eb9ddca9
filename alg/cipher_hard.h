// AES, DES and triple-DES with a key held by the card: the card runs the
// block cipher over whole-block runs, the host buffers, chains and pads.
#pragma once

#include "alg/block_modes.h"

#include <cstdint>
#include <memory>
#include <type_traits>

class IToken;

// The card key an AES cipher uses: the low 8 bits of its key FID.
class AESHard {
public:
    static constexpr uint32_t kBlockSize = 16;
    virtual ~AESHard();
    // The key value's length (16, 24 or 32) and the key FID.
    virtual CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key);

protected:
    CK_RV CardEcb(bool encrypt, const uint8_t* in, uint8_t* out, uint32_t len);
    CK_RV CardCbc(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len);

    IToken* token = nullptr;
    uint32_t keyFid = 0;
};

// DES (8-byte CKK_DES keys) and triple-DES (16 or 24-byte CKK_DES3 keys).
class DESHard {
public:
    static constexpr uint32_t kBlockSize = 8;
    virtual ~DESHard();
    virtual CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key);

protected:
    CK_RV CardEcb(bool encrypt, const uint8_t* in, uint8_t* out, uint32_t len);
    CK_RV CardCbc(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len);

    IToken* token = nullptr;
    uint32_t keyFid = 0;
};

template <class Key, class Mode>
class HardCipherMode : public Key, public Mode {
public:
    // The mode's checks and IV, then the key binding's.
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override {
        const CK_RV rv = Mode::Init(mechanism, key);
        if (rv != CKR_OK) return rv;
        return Key::Init(mechanism, std::move(key));
    }
    uint32_t GetBlockSize() override { return Key::kBlockSize; }
};

template <class Key, class Mode, AlgOpKind Kind>
class HardCipherLeaf : public HardCipherMode<Key, Mode> {
public:
    explicit HardCipherLeaf(IToken* t) { this->token = t; }
    AlgOpKind GetOpKind() override { return Kind; }
    // One card call over the run; any failure is CKR_DEVICE_ERROR.
    CK_RV ProcessBlocks(const uint8_t* in, uint8_t* out, uint32_t len) override {
        constexpr bool kEncrypt = Kind == AlgOpKind::Encrypt;
        CK_RV rv;
        if constexpr (std::is_same<Mode, ECB>::value) {
            rv = this->CardEcb(kEncrypt, in, out, len);
        } else {
            rv = this->CardCbc(kEncrypt, this->iv, in, out, len);
        }
        return rv == CKR_OK ? CKR_OK : CKR_DEVICE_ERROR;
    }
};

using AESECBHard = HardCipherMode<AESHard, ECB>;
using AESCBCHard = HardCipherMode<AESHard, CBC>;
using AESCBCPADHard = HardCipherMode<AESHard, CBCPAD>;
using DESECBHard = HardCipherMode<DESHard, ECB>;
using DESCBCHard = HardCipherMode<DESHard, CBC>;
using DESCBCPADHard = HardCipherMode<DESHard, CBCPAD>;

#define CSP11_HARD_CIPHER_LEAVES(Prefix, KeyClass, Mode)                                      \
    class Prefix##HardEnc final : public HardCipherLeaf<KeyClass, Mode, AlgOpKind::Encrypt> { \
    public:                                                                                  \
        explicit Prefix##HardEnc(IToken* t) : HardCipherLeaf(t) {}                           \
    };                                                                                       \
    class Prefix##HardDec final : public HardCipherLeaf<KeyClass, Mode, AlgOpKind::Decrypt> { \
    public:                                                                                  \
        explicit Prefix##HardDec(IToken* t) : HardCipherLeaf(t) {}                           \
    };

CSP11_HARD_CIPHER_LEAVES(AESECB, AESHard, ECB)
CSP11_HARD_CIPHER_LEAVES(AESCBC, AESHard, CBC)
CSP11_HARD_CIPHER_LEAVES(AESCBCPAD, AESHard, CBCPAD)
CSP11_HARD_CIPHER_LEAVES(DESECB, DESHard, ECB)
CSP11_HARD_CIPHER_LEAVES(DESCBC, DESHard, CBC)
CSP11_HARD_CIPHER_LEAVES(DESCBCPAD, DESHard, CBCPAD)

#undef CSP11_HARD_CIPHER_LEAVES
