/*
 * Runs DES, triple DES, AES, RC2 and RC4 on the host with mbedTLS and, for RC2, OpenSSL.
 * SoftCipherMode::Init checks the parameter and key length, then calls the key class's Setup for
 * the leaf's direction and sets keyReady, without which no data is processed. The mode classes
 * buffer and pad, and their calls come back through the leaf's ProcessBlocks to EcbBlock or
 * CbcBlocks. At load time the leaves are registered with AlgFactory under their mechanisms.
 */
#include "alg/cipher_soft.h"

#include "alg/alg_factory.h"
#include "common/objects/obj_attr.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// Effective key bits outside 1..1024 count as 1024.
constexpr int kRc2MaxBits = 1024;
// CK_RC2_CBC_PARAMS: the effective bits as a CK_ULONG, then an 8-byte IV.
constexpr CK_ULONG kRc2CbcParamsLen = sizeof(CK_ULONG) + 8;
// In bytes, so 40 to 2048 bits.
constexpr CK_ULONG kRc4MinKeyLen = 5;
constexpr CK_ULONG kRc4MaxKeyLen = 256;

// The low 32 bits of the CK_ULONG at p, as a signed number.
int32_t EffectiveBitsAt(const void* p) {
    // Copied rather than read through a cast, because the parameter may not be aligned for a
    // CK_ULONG.
    CK_ULONG bits = 0;
    std::memcpy(&bits, p, sizeof(bits));
    // Where CK_ULONG has 64 bits the upper half is dropped: 0x100000080 counts as 128. A value
    // such as 0x80000000 turns negative and so ends up as 1024, as do 0 and 1025.
    const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(bits));
    return (value <= 0 || value > kRc2MaxBits) ? kRc2MaxBits : value;
}

}  // namespace

// ---- DES ----

DESSoft::DESSoft() {
    // Makes the context valid for the free in the destructor even if Setup never runs.
    mbedtls_des_init(&ctx);
}

DESSoft::~DESSoft() {
    mbedtls_des_free(&ctx);
}

// DES decryption is encryption with the round keys reversed, so the direction is fixed here in the
// schedule. An operation in the other direction needs a new Setup.
void DESSoft::Setup(const SecureBytes& value, bool encrypt) {
    // The parity bits are not looked at.
    if (encrypt) {
        mbedtls_des_setkey_enc(&ctx, value.data());
    } else {
        mbedtls_des_setkey_dec(&ctx, value.data());
    }
}

// The direction argument is unused, because the schedule in ctx already holds it.
void DESSoft::EcbBlock(bool, const uint8_t* in, uint8_t* out) {
    mbedtls_des_crypt_ecb(&ctx, in, out);
}

void DESSoft::CbcBlocks(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out,
                        uint32_t len) {
    // CBC still needs the direction: it decides whether the chaining value is mixed in before or
    // after the block cipher. It must agree with the one given to Setup.
    mbedtls_des_crypt_cbc(&ctx, encrypt ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT, len, iv, in,
                          out);
}

// ---- triple DES ----

DES3Soft::DES3Soft() {
    mbedtls_des3_init(&ctx);
}

DES3Soft::~DES3Soft() {
    mbedtls_des3_free(&ctx);
}

void DES3Soft::Setup(const SecureBytes& value, bool encrypt) {
    // CheckLength has admitted only 16 or 24 bytes, so the other branches can take 24 for granted.
    if (value.size() == 16) {
        if (encrypt) {
            mbedtls_des3_set2key_enc(&ctx, value.data());
        } else {
            mbedtls_des3_set2key_dec(&ctx, value.data());
        }
    } else if (encrypt) {
        mbedtls_des3_set3key_enc(&ctx, value.data());
    } else {
        mbedtls_des3_set3key_dec(&ctx, value.data());
    }
}

// As with single DES, the schedule alone determines the direction.
void DES3Soft::EcbBlock(bool, const uint8_t* in, uint8_t* out) {
    mbedtls_des3_crypt_ecb(&ctx, in, out);
}

void DES3Soft::CbcBlocks(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out,
                         uint32_t len) {
    mbedtls_des3_crypt_cbc(&ctx, encrypt ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT, len, iv, in,
                           out);
}

// ---- AES ----

AESSoft::AESSoft() {
    mbedtls_aes_init(&ctx);
}

AESSoft::~AESSoft() {
    mbedtls_aes_free(&ctx);
}

void AESSoft::Setup(const SecureBytes& value, bool encrypt) {
    // The library wants the length in bits: 16, 24 and 32 bytes become 128, 192 and 256.
    const unsigned int bits = static_cast<unsigned int>(value.size() * 8);
    if (encrypt) {
        mbedtls_aes_setkey_enc(&ctx, value.data(), bits);
    } else {
        mbedtls_aes_setkey_dec(&ctx, value.data(), bits);
    }
}

void AESSoft::EcbBlock(bool encrypt, const uint8_t* in, uint8_t* out) {
    // Unlike DES, AES has a different routine for each direction, so the flag is passed here too
    // and must match the schedule made by Setup.
    mbedtls_aes_crypt_ecb(&ctx, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, in, out);
}

void AESSoft::CbcBlocks(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out,
                        uint32_t len) {
    mbedtls_aes_crypt_cbc(&ctx, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, len, iv, in,
                          out);
}

// ---- RC2 ----
// The low-level RC2 routines are deprecated in OpenSSL 3 but need no
// provider; the warnings are silenced here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

RC2Soft::RC2Soft() {
    std::memset(&key, 0, sizeof(key));
}

RC2Soft::~RC2Soft() {
    // RC2_KEY is a plain structure with nothing to free, but its schedule is key material and is
    // wiped by a call the optimizer keeps.
    OPENSSL_cleanse(&key, sizeof(key));
}

CK_RV RC2Soft::LoadParameter(const CK_MECHANISM* mechanism, bool cbc, uint8_t* iv) {
    if (mechanism->pParameter == nullptr) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    if (cbc) {
        // CBC needs the exact size. With an 8-byte CK_ULONG that is 16 bytes with the IV at offset
        // 8; with a 4-byte one it is 12 with the IV at offset 4.
        if (mechanism->ulParameterLen != kRc2CbcParamsLen) {
            return CKR_MECHANISM_PARAM_INVALID;
        }
        effectiveBits = EffectiveBitsAt(mechanism->pParameter);
        std::memcpy(iv, static_cast<const uint8_t*>(mechanism->pParameter) + sizeof(CK_ULONG),
                    kBlockSize);
        return CKR_OK;
    }
    // ECB needs only the leading CK_ULONG; further bytes are accepted and ignored.
    if (mechanism->ulParameterLen < sizeof(CK_ULONG)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    effectiveBits = EffectiveBitsAt(mechanism->pParameter);
    return CKR_OK;
}

void RC2Soft::Setup(const SecureBytes& value, bool) {
    // The schedule depends on effectiveBits as well as the key, so LoadParameter has to run before
    // this.
    RC2_set_key(&key, static_cast<int>(value.size()), value.data(), effectiveBits);
}

void RC2Soft::EcbBlock(bool encrypt, const uint8_t* in, uint8_t* out) {
    RC2_ecb_encrypt(in, out, &key, encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
}

void RC2Soft::CbcBlocks(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out,
                        uint32_t len) {
    // The library writes the last ciphertext block back to iv, so the next run continues the
    // chain.
    RC2_cbc_encrypt(in, out, static_cast<long>(len), &key, iv, encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
}

#pragma GCC diagnostic pop

// ---- the modes ----

template <class Key, class Mode>
CK_RV SoftCipherMode<Key, Mode>::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    // Cleared first, so that a failed repeat of Init leaves the object refusing data instead of
    // running on with the previous key.
    keyReady = false;
    CK_RV rv = CKR_OK;
    // RC2 in CBC cannot use Mode::Init, because LoadCbcIv wants a parameter of exactly one block,
    // while RC2 puts the effective bits before its IV.
    if constexpr (kEcb || kRc2) {
        // RC2 reads its own parameter; ECB takes none.
        rv = AlgMultiPart::Init(mechanism, key);
        if constexpr (kRc2 && !kEcb) {
            // Does the clearing that LoadCbcIv does for the other ciphers, so no old IV survives a
            // failure below.
            std::memset(this->iv, 0, sizeof(this->iv));
        }
    } else {
        rv = Mode::Init(mechanism, key);
    }
    if (rv != CKR_OK) {
        return rv;
    }
    SecureBytes value;
    rv = GetAttrValue(key.get(), value);
    if (rv != CKR_OK) {
        return rv;
    }
    // Must precede Setup: the DES calls receive only a pointer and read a fixed number of bytes,
    // so a shorter value would be read past its end.
    if (!Key::CheckLength(value.size())) {
        return CKR_KEY_SIZE_RANGE;
    }
    // The parameter is loaded before Setup because the RC2 schedule is built from the effective
    // bits.
    if constexpr (kRc2) {
        if constexpr (kEcb) {
            rv = this->LoadParameter(mechanism, false, nullptr);
        } else {
            rv = this->LoadParameter(mechanism, true, this->iv);
        }
        if (rv != CKR_OK) {
            return rv;
        }
    }
    // GetOpKind is answered by the leaf, so one Init serves both directions while the schedule is
    // made for just one.
    this->Setup(value, this->GetOpKind() == AlgOpKind::Encrypt);
    keyReady = true;
    return CKR_OK;
}

// Handles a single block without chaining; iv is neither read nor changed, even in a CBC class.
template <class Key, class Mode, AlgOpKind Kind>
CK_RV SoftCipherLeaf<Key, Mode, Kind>::ProcessBlock(const uint8_t* in, uint8_t* out) {
    this->EcbBlock(Kind == AlgOpKind::Encrypt, in, out);
    return CKR_OK;
}

template <class Key, class Mode, AlgOpKind Kind>
CK_RV SoftCipherLeaf<Key, Mode, Kind>::ProcessBlocks(const uint8_t* in, uint8_t* out,
                                                     uint32_t len) {
    if constexpr (SoftCipherMode<Key, Mode>::kEcb) {
        // Only whole blocks are processed: with 8-byte blocks and len 20 the loop handles offsets
        // 0 and 8, then stops as 16 + 8 exceeds 20.
        for (uint32_t i = 0; i + Key::kBlockSize <= len; i += Key::kBlockSize) {
            this->EcbBlock(Kind == AlgOpKind::Encrypt, in + i, out + i);
        }
    } else {
        this->CbcBlocks(Kind == AlgOpKind::Encrypt, this->iv, in, out, len);
    }
    return CKR_OK;
}

// The member templates are defined in this source file, so other files can link to them only if
// they are instantiated here, after the definitions. A new pairing of key class and mode needs its
// own line below.
#define CSP11_INSTANTIATE(KeyClass, Mode)                                 \
    template class SoftCipherMode<KeyClass, Mode>;                        \
    template class SoftCipherLeaf<KeyClass, Mode, AlgOpKind::Encrypt>;    \
    template class SoftCipherLeaf<KeyClass, Mode, AlgOpKind::Decrypt>;

CSP11_INSTANTIATE(DESSoft, ECB)
CSP11_INSTANTIATE(DESSoft, CBC)
CSP11_INSTANTIATE(DESSoft, CBCPAD)
CSP11_INSTANTIATE(DES3Soft, ECB)
CSP11_INSTANTIATE(DES3Soft, CBC)
CSP11_INSTANTIATE(DES3Soft, CBCPAD)
CSP11_INSTANTIATE(AESSoft, ECB)
CSP11_INSTANTIATE(AESSoft, CBC)
CSP11_INSTANTIATE(AESSoft, CBCPAD)
CSP11_INSTANTIATE(RC2Soft, ECB)
CSP11_INSTANTIATE(RC2Soft, CBC)
CSP11_INSTANTIATE(RC2Soft, CBCPAD)

#undef CSP11_INSTANTIATE

// ---- RC4 ----

RC4Soft::RC4Soft() {
    mbedtls_arc4_init(&ctx);
}

RC4Soft::~RC4Soft() {
    mbedtls_arc4_free(&ctx);
}

CK_RV RC4Soft::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    keyReady = false;
    CK_RV rv = AlgMultiPart::Init(mechanism, key);
    if (rv != CKR_OK) {
        return rv;
    }
    SecureBytes value;
    rv = GetAttrValue(key.get(), value);
    if (rv != CKR_OK) {
        return rv;
    }
    // Lengths of 4 and 257 bytes are the nearest ones refused.
    if (value.size() < kRc4MinKeyLen || value.size() > kRc4MaxKeyLen) {
        return CKR_KEY_SIZE_RANGE;
    }
    // Rebuilds the cipher state from the key, so each successful Init restarts the keystream at
    // its first byte.
    mbedtls_arc4_setup(&ctx, value.data(), static_cast<unsigned int>(value.size()));
    keyReady = true;
    return CKR_OK;
}

CK_RV RC4Soft::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) {
    if (!keyReady) {
        return CKR_GENERAL_ERROR;
    }
    return AlgMultiPart::Execute(in, inLen, out, pOutLen);
}

// Goes straight to Execute, since with a block size of 1 there is no partial block to hold back.
CK_RV RC4Soft::Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) {
    if (in == nullptr && inLen != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    return Execute(in, inLen, out, pOutLen);
}

// Nothing is ever pending, so the output is empty and the buffer is not touched. The state and
// keyReady stay as they are.
CK_RV RC4Soft::Final(uint8_t*, uint32_t* pOutLen) {
    if (!keyReady) {
        return CKR_GENERAL_ERROR;
    }
    if (pOutLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *pOutLen = 0;
    return CKR_OK;
}

CK_RV RC4Soft::ProcessBlocks(const uint8_t* in, uint8_t* out, uint32_t len) {
    // Each call advances the state by len bytes: runs of 3 and 5 bytes give the same output as one
    // of 8. Running the same data twice therefore gives different results.
    mbedtls_arc4_crypt(&ctx, len, in, out);
    return CKR_OK;
}

namespace {

// Gives every leaf class a plain creator function without arguments, as RegisterSoft takes; each
// call makes a separate object.
template <class T>
Alg* Make() {
    return new T;
}

// The constant exists for its initializer, which registers the classes while static objects are
// set up. Each mechanism appears twice, once per direction. Since &= does not short-circuit, one
// failed registration does not skip the rest.
const bool kCiphersRegistered = [] {
    bool ok = AlgFactory::RegisterSoft(CKM_DES_ECB, Make<DESECBSoftEnc>);
    ok &= AlgFactory::RegisterSoft(CKM_DES_ECB, Make<DESECBSoftDec>);
    ok &= AlgFactory::RegisterSoft(CKM_DES_CBC, Make<DESCBCSoftEnc>);
    ok &= AlgFactory::RegisterSoft(CKM_DES_CBC, Make<DESCBCSoftDec>);
    ok &= AlgFactory::RegisterSoft(CKM_DES_CBC_PAD, Make<DESCBCPADSoftEnc>);
    ok &= AlgFactory::RegisterSoft(CKM_DES_CBC_PAD, Make<DESCBCPADSoftDec>);
    ok &= AlgFactory::RegisterSoft(CKM_DES3_ECB, Make<DES3ECBSoftEnc>);
    ok &= AlgFactory::RegisterSoft(CKM_DES3_ECB, Make<DES3ECBSoftDec>);
    ok &= AlgFactory::RegisterSoft(CKM_DES3_CBC, Make<DES3CBCSoftEnc>);
    ok &= AlgFactory::RegisterSoft(CKM_DES3_CBC, Make<DES3CBCSoftDec>);
    ok &= AlgFactory::RegisterSoft(CKM_DES3_CBC_PAD, Make<DES3CBCPADSoftEnc>);
    ok &= AlgFactory::RegisterSoft(CKM_DES3_CBC_PAD, Make<DES3CBCPADSoftDec>);
    ok &= AlgFactory::RegisterSoft(CKM_AES_ECB, Make<AESECBSoftEnc>);
    ok &= AlgFactory::RegisterSoft(CKM_AES_ECB, Make<AESECBSoftDec>);
    ok &= AlgFactory::RegisterSoft(CKM_AES_CBC, Make<AESCBCSoftEnc>);
    ok &= AlgFactory::RegisterSoft(CKM_AES_CBC, Make<AESCBCSoftDec>);
    ok &= AlgFactory::RegisterSoft(CKM_AES_CBC_PAD, Make<AESCBCPADSoftEnc>);
    ok &= AlgFactory::RegisterSoft(CKM_AES_CBC_PAD, Make<AESCBCPADSoftDec>);
    ok &= AlgFactory::RegisterSoft(CKM_RC2_ECB, Make<RC2ECBSoftEnc>);
    ok &= AlgFactory::RegisterSoft(CKM_RC2_ECB, Make<RC2ECBSoftDec>);
    ok &= AlgFactory::RegisterSoft(CKM_RC2_CBC, Make<RC2CBCSoftEnc>);
    ok &= AlgFactory::RegisterSoft(CKM_RC2_CBC, Make<RC2CBCSoftDec>);
    ok &= AlgFactory::RegisterSoft(CKM_RC2_CBC_PAD, Make<RC2CBCPADSoftEnc>);
    ok &= AlgFactory::RegisterSoft(CKM_RC2_CBC_PAD, Make<RC2CBCPADSoftDec>);
    // The two RC4 classes differ only in GetOpKind, as the same keystream is applied both ways.
    ok &= AlgFactory::RegisterSoft(CKM_RC4, Make<RC4SoftEnc>);
    ok &= AlgFactory::RegisterSoft(CKM_RC4, Make<RC4SoftDec>);
    return ok;
}();

}  // namespace
