/*
 * Gathers a message on the host and has the card hash it in one call, and computes HMAC-SHA-1 on
 * the host with mbedTLS. For a digest, Init records the mechanism, Update appends to the message
 * buffer and Final passes that buffer to Digest, while Execute passes its own input and leaves the
 * buffer alone. The HMAC class holds the key object from Init and reads its value in Execute, so
 * Init must come first.
 */
#include "alg/hash_hard.h"

#include "common/objects/obj_attr.h"
#include "common/token.h"
#include "common/util/secure_bytes.h"

#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include <utility>

namespace {
constexpr uint32_t SHA1_LEN = 20;
}  // namespace

HashHard::HashHard(IToken* t) : token(t) {}

HashHard::~HashHard() {
    if (!message.empty()) mbedtls_platform_zeroize(message.data(), message.size());
}

CK_RV HashHard::Init(const CK_MECHANISM* m, std::shared_ptr<IObj>) {
    if (m == nullptr) return CKR_ARGUMENTS_BAD;
    mechanism = m->mechanism;
    // A null token is accepted by the constructor and refused here, with the same code as a
    // mechanism the card lacks.
    return token != nullptr && token->IsAlgSupported(mechanism) ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV HashHard::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*) {
    if (in == nullptr && inLen != 0) return CKR_ARGUMENTS_BAD;
    // A null in with inLen 0 gives an empty range, so nothing is appended.
    message.insert(message.end(), in, in + inLen);
    return CKR_OK;
}

CK_RV HashHard::Digest(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) {
    bool write = false;
    // GetBlockSize is virtual, so SHA1Hard asks for 20 bytes and SHA256Hard for 32. While write
    // stays false the card is not called and message is kept, so a later Final still hashes the
    // same bytes.
    const CK_RV rv = CheckOutputLength(out, pOutLen, GetBlockSize(), &write);
    if (!write) return rv;
    if (token == nullptr || token->DigestOnCard(mechanism, in, inLen, out) != CKR_OK) {
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV HashHard::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) {
    if (in == nullptr && inLen != 0) return CKR_ARGUMENTS_BAD;
    return Digest(in, inLen, out, pOutLen);
}

CK_RV HashHard::Final(uint8_t* out, uint32_t* pOutLen) {
    return Digest(message.data(), static_cast<uint32_t>(message.size()), out, pOutLen);
}

SHA1HmacSignHard::SHA1HmacSignHard(IToken* t) : token(t) {}

SHA1HmacSignHard::~SHA1HmacSignHard() = default;

CK_RV SHA1HmacSignHard::Init(const CK_MECHANISM* m, std::shared_ptr<IObj> newKey) {
    if (m == nullptr) return CKR_ARGUMENTS_BAD;
    if (m->mechanism != CKM_SHA_1_HMAC) return CKR_MECHANISM_INVALID;
    if (!newKey) return CKR_GENERAL_ERROR;
    key = std::move(newKey);
    return CKR_OK;
}

CK_RV SHA1HmacSignHard::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                uint32_t* pOutLen) {
    if (pOutLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
    bool write = false;
    CK_RV rv = CheckOutputLength(out, pOutLen, SHA1_LEN, &write);
    if (!write) return rv;
    SecureBytes value;
    rv = GetAttrValue(key.get(), value);
    if (rv != CKR_OK) return rv;
    // If mbedTLS has no SHA-1, the null digest info makes this call fail, which ends as
    // CKR_GENERAL_ERROR.
    const int err = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), value.data(),
                                    value.size(), in, inLen, out);
    return err == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV SHA1HmacSignHard::Update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV SHA1HmacSignHard::Final(uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}
