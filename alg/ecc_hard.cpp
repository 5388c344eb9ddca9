#include "alg/ecc_hard.h"

#include "common/curve_oids.h"
#include "common/objects/obj_attr.h"
#include "common/token.h"

#include <mbedtls/platform_util.h>

#include <cstring>
#include <utility>

namespace {

constexpr uint32_t P256_LEN = 32;
constexpr uint32_t P192_LEN = 24;
// Longest CKM_ECDSA input taken (a SHA-512 value).
constexpr uint32_t MAX_HASH_LEN = 64;
// The two hash lengths the card signs.
constexpr uint32_t CARD_SHORT_HASH_LEN = 20;
constexpr uint32_t CARD_LONG_HASH_LEN = 32;

// The hash block sent to the card for a CKM_ECDSA input. The value signed
// is the leftmost keyLen bytes of the input, or the whole input when it is
// shorter. The card takes 20 or 32 bytes and, as ECDSA does, uses only the
// leading keyLen bytes of a longer one; so the value goes in with zero bytes
// before it (which keep its value) and, for P-192, after it (which the card
// leaves out). block holds CARD_LONG_HASH_LEN bytes; answers its length.
uint32_t CardHashBlock(const uint8_t* in, uint32_t inLen, uint32_t keyLen, uint8_t* block) {
    const uint32_t used = inLen < keyLen ? inLen : keyLen;
    const uint32_t blockLen = used <= CARD_SHORT_HASH_LEN ? CARD_SHORT_HASH_LEN : CARD_LONG_HASH_LEN;
    const uint32_t valueEnd = blockLen == CARD_SHORT_HASH_LEN ? CARD_SHORT_HASH_LEN : keyLen;
    std::memset(block, 0, blockLen);
    std::memcpy(block + (valueEnd - used), in, used);
    return blockLen;
}

}  // namespace

ECCPrvHard::ECCPrvHard(IToken* t) : token(t) {}

ECCPrvHard::~ECCPrvHard() = default;

CK_RV ECCPrvHard::Init(const CK_MECHANISM* m, std::shared_ptr<IObj> newKey) {
    if (m == nullptr || !newKey) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckKeyObject(newKey.get(), CKO_PRIVATE_KEY, CKK_EC, KeyPlace::Token);
    if (rv != CKR_OK) return rv;
    rv = LoadKey(newKey);
    if (rv != CKR_OK) return rv;
    key = std::move(newKey);
    return CKR_OK;
}

CK_RV ECCPrvHard::LoadKey(const std::shared_ptr<IObj>& newKey) {
    std::vector<uint8_t> params;
    const CK_RV rv = GetAttrEcParams(newKey.get(), params);
    if (rv != CKR_OK) return rv;
    if (params.size() >= kCurveOidLen &&
        std::memcmp(params.data(), kP256CurveOid, kCurveOidLen) == 0) {
        keyLen = P256_LEN;
    } else if (params.size() >= kCurveOidLen &&
               std::memcmp(params.data(), kP192CurveOid, kCurveOidLen) == 0) {
        keyLen = P192_LEN;
    } else {
        return CKR_ARGUMENTS_BAD;
    }
    return CKR_OK;
}

CK_RV ECCPrvHard::Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV ECCPrvHard::Update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV ECCPrvHard::Final(uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV ECCPrvHard::Sign(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* pOutLen) {
    const uint32_t capacity = *pOutLen;
    bool write = false;
    CK_RV rv = CheckOutputLength(out, pOutLen, 2 * keyLen, &write);
    if (!write) return rv;
    uint32_t fid = 0;
    rv = GetAttrKeyFid(key.get(), fid);
    if (rv != CKR_OK) return rv;
    if (token == nullptr) return CKR_DEVICE_ERROR;
    uint32_t got = capacity;
    if (token->EcdsaSign(static_cast<uint16_t>(fid & 0xFFFF), data, len, out, &got, mechanism) !=
        CKR_OK) {
        return CKR_DEVICE_ERROR;
    }
    *pOutLen = got;
    return CKR_OK;
}

CK_RV ECCECDSAPrvHardSign::Init(const CK_MECHANISM* m, std::shared_ptr<IObj> newKey) {
    const CK_RV rv = ECCPrvHard::Init(m, std::move(newKey));
    if (rv != CKR_OK) return rv;
    mechanism = m->mechanism;
    return mechanism == CKM_ECDSA ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV ECCECDSAPrvHardSign::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                   uint32_t* pOutLen) {
    if (pOutLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (inLen == 0 || inLen > MAX_HASH_LEN) return CKR_DATA_LEN_RANGE;
    if (in == nullptr) return CKR_ARGUMENTS_BAD;
    uint8_t block[CARD_LONG_HASH_LEN];
    const uint32_t blockLen = CardHashBlock(in, inLen, keyLen, block);
    return Sign(block, blockLen, out, pOutLen);
}

ECCECDSASHA1PrvHardSign::~ECCECDSASHA1PrvHardSign() {
    if (!message.empty()) mbedtls_platform_zeroize(message.data(), message.size());
}

CK_RV ECCECDSASHA1PrvHardSign::Init(const CK_MECHANISM* m, std::shared_ptr<IObj> newKey) {
    const CK_RV rv = ECCPrvHard::Init(m, std::move(newKey));
    if (rv != CKR_OK) return rv;
    mechanism = m->mechanism;
    return mechanism == CKM_ECDSA_SHA1 ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV ECCECDSASHA1PrvHardSign::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                       uint32_t* pOutLen) {
    if (pOutLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
    return Sign(in, inLen, out, pOutLen);
}

CK_RV ECCECDSASHA1PrvHardSign::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*) {
    if (in == nullptr && inLen != 0) return CKR_ARGUMENTS_BAD;
    message.insert(message.end(), in, in + inLen);
    return CKR_OK;
}

CK_RV ECCECDSASHA1PrvHardSign::Final(uint8_t* out, uint32_t* pOutLen) {
    if (pOutLen == nullptr) return CKR_ARGUMENTS_BAD;
    return Sign(message.data(), static_cast<uint32_t>(message.size()), out, pOutLen);
}
