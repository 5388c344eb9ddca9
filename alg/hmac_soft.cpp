/*
 * Computes and checks HMACs on the host in a single call, with one shared routine for both
 * directions and every digest. Init keeps the key object, Execute settles the lengths and Compute
 * reads the key value and runs mbedTLS, so Init has to succeed before Execute. The leaf classes
 * supply the mechanism, digest and MAC length through virtual methods. Static initialisation
 * registers a signing and a verifying class for each mechanism with AlgFactory.
 */
#include "alg/hmac_soft.h"

#include "alg/alg_factory.h"
#include "common/objects/obj_attr.h"
#include "common/util/secure_bytes.h"

#include <mbedtls/platform_util.h>
#include <openssl/crypto.h>

#include <utility>

namespace {

// Room for the longest MAC (SHA-512).
constexpr uint32_t kMaxMacLen = 64;

}  // namespace

CK_RV HmacSoftBase::Init(const CK_MECHANISM* mech, std::shared_ptr<IObj> keyObj) {
    if (mech == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // The leaf names the one mechanism it takes, which lets this single Init serve all digests.
    // The key is stored only after every check, so a refused call leaves the earlier one in place.
    if (mech->mechanism != LeafMechanism()) {
        return CKR_MECHANISM_INVALID;
    }
    if (!keyObj) {
        return CKR_GENERAL_ERROR;
    }
    key = std::move(keyObj);
    mechanism = mech->mechanism;
    return CKR_OK;
}

CK_RV HmacSoftBase::Update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV HmacSoftBase::Final(uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

// Writes the full digest length to out without checking its room; both Execute methods settle that
// before calling.
CK_RV HmacSoftBase::Compute(const uint8_t* data, uint32_t dataLen, uint8_t* out) {
    if (!key) {
        return CKR_GENERAL_ERROR;
    }
    if (data == nullptr && dataLen != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    SecureBytes value;
    const CK_RV rv = GetAttrValue(key.get(), value);
    if (rv != CKR_OK) {
        return rv;
    }
    // The info is null when the mbedTLS build leaves the digest out, as it can for MD2.
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(LeafDigest());
    if (info == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    // An empty key or message may come with a null pointer. This byte gives mbedTLS a valid
    // address in that case; with a length of 0 it is not read.
    static const uint8_t kNothing = 0;
    if (mbedtls_md_hmac(info, value.empty() ? &kNothing : value.data(), value.size(),
                        data == nullptr ? &kNothing : data, dataLen, out) != 0) {
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_RV HmacSignSoft::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) {
    bool write = false;
    const CK_RV rv = CheckOutputLength(out, pOutLen, GetBlockSize(), &write);
    if (!write) {
        return rv;
    }
    return Compute(in, inLen, out);
}

CK_RV HmacVerifySoft::Execute(const uint8_t* in, uint32_t inLen, uint8_t* mac,
                              uint32_t* pMacLen) {
    if (pMacLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t macLen = GetBlockSize();
    // The second test protects the fixed buffer expect. The longest leaf MAC is 64 bytes, which
    // just fits. A SHA-256 leaf given *pMacLen 20 stops here, before mac is looked at.
    if (*pMacLen != macLen || macLen > kMaxMacLen) {
        return CKR_SIGNATURE_LEN_RANGE;
    }
    if (mac == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    uint8_t expect[kMaxMacLen] = {};
    CK_RV rv = Compute(in, inLen, expect);
    // A failure in Compute keeps its own code, so CKR_SIGNATURE_INVALID means that a MAC was
    // computed and differs.
    if (rv == CKR_OK && CRYPTO_memcmp(expect, mac, macLen) != 0) {
        rv = CKR_SIGNATURE_INVALID;
    }
    // expect holds the correct MAC for the caller's data, so it is wiped whether or not the
    // comparison succeeded.
    mbedtls_platform_zeroize(expect, sizeof(expect));
    return rv;
}

namespace {

// Gives each class a plain function whose address the factory can store; the new object is handed
// over as a raw pointer.
template <class T>
Alg* Make() {
    return new T;
}

// The lambda runs during static initialisation. Using &= instead of && means that a failed
// registration does not stop the later ones.
const bool kHmacRegistered = [] {
    bool ok = AlgFactory::RegisterSoft(CKM_SHA_1_HMAC, Make<SHA1HmacSignSoft>);
    ok &= AlgFactory::RegisterSoft(CKM_MD2_HMAC, Make<MD2HmacSignSoft>);
    ok &= AlgFactory::RegisterSoft(CKM_MD5_HMAC, Make<MD5HmacSignSoft>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA224_HMAC, Make<SHA224HmacSignSoft>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA256_HMAC, Make<SHA256HmacSignSoft>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA384_HMAC, Make<SHA384HmacSignSoft>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA512_HMAC, Make<SHA512HmacSignSoft>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA_1_HMAC, Make<SHA1HmacVerifySoft>);
    ok &= AlgFactory::RegisterSoft(CKM_MD2_HMAC, Make<MD2HmacVerifySoft>);
    ok &= AlgFactory::RegisterSoft(CKM_MD5_HMAC, Make<MD5HmacVerifySoft>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA224_HMAC, Make<SHA224HmacVerifySoft>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA256_HMAC, Make<SHA256HmacVerifySoft>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA384_HMAC, Make<SHA384HmacVerifySoft>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA512_HMAC, Make<SHA512HmacVerifySoft>);
    return ok;
}();

}  // namespace
