/*
 * Binds AES and DES modes to a key on the card. Init reads the key value only to check its length
 * and then stores the key FID; CardEcb and CardCbc send a reference made from that FID, never the
 * value, with each run of blocks. HardCipherMode calls these Inits after the mode's own, and
 * HardCipherLeaf sets token and makes the card calls.
 */
#include "alg/cipher_hard.h"

#include "common/objects/obj_attr.h"
#include "common/token.h"
#include "common/util/secure_bytes.h"

namespace {

constexpr size_t AES_128 = 16;
constexpr size_t AES_192 = 24;
constexpr size_t AES_256 = 32;
constexpr size_t DES_LEN = 8;
constexpr size_t DES2_LEN = 16;
constexpr size_t DES3_LEN = 24;

// FID 0x1234 gives reference 0x34, so FIDs that differ only above the low byte select the same
// reference.
uint8_t KeyRef(uint32_t keyFid) {
    return static_cast<uint8_t>(keyFid & 0xFF);
}

}  // namespace

AESHard::~AESHard() = default;

CK_RV AESHard::Init(const CK_MECHANISM*, std::shared_ptr<IObj> key) {
    SecureBytes value;
    CK_RV rv = GetAttrValue(key.get(), value);
    if (rv != CKR_OK) return rv;
    if (value.size() != AES_128 && value.size() != AES_192 && value.size() != AES_256) {
        return CKR_KEY_SIZE_RANGE;
    }
    // Reached only after the length check, so a key of the wrong size does not replace the stored
    // FID.
    return GetAttrKeyFid(key.get(), keyFid);
}

CK_RV AESHard::CardEcb(bool encrypt, const uint8_t* in, uint8_t* out, uint32_t len) {
    // token stays NULL until the leaf's constructor sets it.
    if (token == nullptr) return CKR_DEVICE_ERROR;
    return token->AesEcbCrypt(KeyRef(keyFid), in, out, len, encrypt);
}

CK_RV AESHard::CardCbc(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len) {
    if (token == nullptr) return CKR_DEVICE_ERROR;
    // iv is the mode's own array, passed writable because the chain between runs is kept there.
    return encrypt ? token->AesCbcEncrypt(KeyRef(keyFid), iv, in, out, len)
                   : token->AesCbcDecrypt(KeyRef(keyFid), iv, in, out, len);
}

DESHard::~DESHard() = default;

CK_RV DESHard::Init(const CK_MECHANISM*, std::shared_ptr<IObj> key) {
    SecureBytes value;
    CK_RV rv = GetAttrValue(key.get(), value);
    if (rv != CKR_OK) return rv;
    CK_ULONG keyType = 0;
    rv = GetAttrKeyType(key.get(), &keyType);
    if (rv != CKR_OK) return rv;
    // The key type decides which lengths are valid: 16 bytes pass under CKK_DES3 but not under
    // CKK_DES.
    if (keyType == CKK_DES) {
        if (value.size() != DES_LEN) return CKR_KEY_SIZE_RANGE;
    } else if (keyType == CKK_DES3) {
        if (value.size() != DES2_LEN && value.size() != DES3_LEN) return CKR_KEY_SIZE_RANGE;
    } else {
        return CKR_GENERAL_ERROR;
    }
    return GetAttrKeyFid(key.get(), keyFid);
}

CK_RV DESHard::CardEcb(bool encrypt, const uint8_t* in, uint8_t* out, uint32_t len) {
    if (token == nullptr) return CKR_DEVICE_ERROR;
    return token->DesEcbCrypt(KeyRef(keyFid), in, out, len, encrypt);
}

CK_RV DESHard::CardCbc(bool encrypt, uint8_t* iv, const uint8_t* in, uint8_t* out, uint32_t len) {
    if (token == nullptr) return CKR_DEVICE_ERROR;
    return encrypt ? token->DesCbcEncrypt(KeyRef(keyFid), iv, in, out, len)
                   : token->DesCbcDecrypt(KeyRef(keyFid), iv, in, out, len);
}
