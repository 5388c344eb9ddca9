/*
 * Signs and decrypts on the host with an RSA private key that Init copies from a key object into
 * an mbedTLS context. Init must succeed before Execute, which checks the lengths, asks
 * CheckOutputLength whether to go on, and then pads or unpads around the private operation. The
 * hash-and-sign classes also keep a running digest from Init on, so data can arrive through Update
 * and be signed in Final. Static initialisation registers the concrete classes with AlgFactory by
 * mechanism.
 */
#include "alg/rsa_prv_soft.h"

#include "alg/alg_factory.h"
#include "alg/padding.h"
#include "alg/rsa_pub_soft.h"
#include "common/objects/obj_attr.h"
#include "common/util/random.h"
#include "common/util/secure_bytes.h"

#include <mbedtls/bignum.h>
#include <mbedtls/platform_util.h>

#include <cstring>
#include <iterator>
#include <utility>

namespace {

// PKCS#1 v1.5 spends at least 11 bytes of a block: two leading bytes, eight or more padding bytes
// and a zero separator. A 256-byte modulus thus leaves 245 bytes for data.
constexpr uint32_t kPkcs1Overhead = 11;
constexpr uint32_t kX931Overhead = 2;
constexpr uint8_t kX931Sha1Id = 0x33;
constexpr uint32_t kSha1Len = 20;
constexpr uint32_t kMaxHashLen = 64;

// E = D^-1 mod lcm(P - 1, Q - 1), which the library accepts for blinding
// and for its check of the result. E stays 0 when D, P or Q is missing.
void DerivePublicExponent(mbedtls_rsa_context* ctx) {
    // A component missing from the context reads as 0. P or Q equal to 1 would make P - 1 or Q - 1
    // zero and leave no modulus for the inverse.
    if (mbedtls_mpi_cmp_int(&ctx->D, 0) <= 0 || mbedtls_mpi_cmp_int(&ctx->P, 1) <= 0 ||
        mbedtls_mpi_cmp_int(&ctx->Q, 1) <= 0) {
        return;
    }
    mbedtls_mpi p1, q1, g, l, e;
    mbedtls_mpi_init(&p1);
    mbedtls_mpi_init(&q1);
    mbedtls_mpi_init(&g);
    mbedtls_mpi_init(&l);
    mbedtls_mpi_init(&e);
    // The lcm is (P - 1)(Q - 1) / gcd. With P = 11, Q = 3 and D = 7: p1 = 10, q1 = 2, g = 2, l =
    // 20 / 2 = 10, and e = 3 because 7 * 3 = 21 = 1 mod 10. The chain stops at the first failing
    // step.
    const bool ok = mbedtls_mpi_sub_int(&p1, &ctx->P, 1) == 0 &&
                    mbedtls_mpi_sub_int(&q1, &ctx->Q, 1) == 0 &&
                    mbedtls_mpi_gcd(&g, &p1, &q1) == 0 && mbedtls_mpi_mul_mpi(&l, &p1, &q1) == 0 &&
                    mbedtls_mpi_div_mpi(&l, nullptr, &l, &g) == 0 &&
                    mbedtls_mpi_inv_mod(&e, &ctx->D, &l) == 0;
    if (ok) {
        mbedtls_mpi_copy(&ctx->E, &e);
    }
    // Reached on success and failure alike. The temporaries would give the key away, and mbedTLS
    // clears them as it frees them.
    mbedtls_mpi_free(&p1);
    mbedtls_mpi_free(&q1);
    mbedtls_mpi_free(&g);
    mbedtls_mpi_free(&l);
    mbedtls_mpi_free(&e);
}

}  // namespace

RSAPrvSoft::RSAPrvSoft() {
    mbedtls_rsa_init(&keyContext, MBEDTLS_RSA_PKCS_V15, 0);
}

RSAPrvSoft::~RSAPrvSoft() {
    mbedtls_rsa_free(&keyContext);
}

CK_RV RSAPrvSoft::Update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV RSAPrvSoft::Final(uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

uint32_t RSAPrvSoft::GetBlockSize() {
    return static_cast<uint32_t>(keyContext.len);
}

// Common part of the Init methods; derived classes test their mechanism before or after it. The
// key values are copied into keyContext, so later calls do not read the object again.
CK_RV RSAPrvSoft::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    if (mechanism == nullptr || !key) {
        return CKR_ARGUMENTS_BAD;
    }
    const CK_RV rv = CheckKeyObject(key.get(), CKO_PRIVATE_KEY, CKK_RSA, KeyPlace::Host);
    if (rv != CKR_OK) {
        return rv;
    }
    return LoadKey(std::move(key));
}

CK_RV RSAPrvSoft::LoadKey(std::shared_ptr<IObj> key) {
    static const RsaKeyPart kParts[] = {
        {CKA_PRIVATE_EXPONENT, &mbedtls_rsa_context::D}, {CKA_PRIME_1, &mbedtls_rsa_context::P},
        {CKA_PRIME_2, &mbedtls_rsa_context::Q},          {CKA_EXPONENT_1, &mbedtls_rsa_context::DP},
        {CKA_EXPONENT_2, &mbedtls_rsa_context::DQ},      {CKA_COEFFICIENT, &mbedtls_rsa_context::QP},
    };
    const CK_RV rv = LoadRsaKey(key.get(), kParts, std::size(kParts), &keyContext);
    if (rv != CKR_OK) {
        return rv;
    }
    // The CRT values and D are mandatory, but an exponent that is unreadable or 0 is replaced by a
    // computed one. This has to follow LoadRsaKey, which empties the context and supplies the D, P
    // and Q needed here.
    if (ReadAttrMpi(key.get(), CKA_PUBLIC_EXPONENT, &keyContext.E) != CKR_OK ||
        mbedtls_mpi_cmp_int(&keyContext.E, 0) == 0) {
        DerivePublicExponent(&keyContext);
    }
    return CKR_OK;
}

// Both buffers must be k bytes. The random source feeds the blinding. A block not below N ends as
// CKR_GENERAL_ERROR, so callers that want a more exact code run CheckInputBelowModulus first.
CK_RV RSAPrvSoft::PrivateOp(const uint8_t* in, uint8_t* out) {
    return mbedtls_rsa_private(&keyContext, CtrDrbgRandom, nullptr, in, out) == 0
               ? CKR_OK
               : CKR_GENERAL_ERROR;
}

CK_RV RSAPrvSoft::CheckInputBelowModulus(const uint8_t* data, CK_RV notBelow) {
    mbedtls_mpi x;
    mbedtls_mpi_init(&x);
    const bool below = mbedtls_mpi_read_binary(&x, data, keyContext.len) == 0 &&
                       mbedtls_mpi_cmp_mpi(&x, &keyContext.N) < 0;
    mbedtls_mpi_free(&x);
    return below ? CKR_OK : notBelow;
}

// ---- PKCS#1 v1.5 ----

CK_RV RSAPKCSPrvSoftSign::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    if (mechanism == nullptr || mechanism->mechanism != CKM_RSA_PKCS) {
        return CKR_ARGUMENTS_BAD;
    }
    return RSAPrvSoft::Init(mechanism, std::move(key));
}

CK_RV RSAPKCSPrvSoftSign::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                  uint32_t* pOutLen) {
    const uint32_t k = GetBlockSize();
    // The test against 11 comes before the subtraction, which would otherwise wrap around to a
    // huge limit. With k = 256, inputs of 1 to 245 bytes pass.
    if (inLen == 0 || k < kPkcs1Overhead || inLen > k - kPkcs1Overhead) {
        return CKR_DATA_LEN_RANGE;
    }
    if (in == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    bool proceed = false;
    const CK_RV rv = CheckOutputLength(out, pOutLen, k, &proceed);
    if (!proceed) {
        return rv;
    }
    // MBEDTLS_MD_NONE makes the library pad the input as it stands. No DigestInfo is added, so the
    // caller includes one where the verifier expects it.
    return mbedtls_rsa_rsassa_pkcs1_v15_sign(&keyContext, CtrDrbgRandom, nullptr,
                                             MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE, inLen, in,
                                             out) == 0
               ? CKR_OK
               : CKR_GENERAL_ERROR;
}

CK_RV RSAPKCSPrvSoftDecrypt::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    const CK_RV rv = RSAPrvSoft::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    return mechanism->mechanism == CKM_RSA_PKCS ? CKR_OK : CKR_ARGUMENTS_BAD;
}

CK_RV RSAPKCSPrvSoftDecrypt::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                     uint32_t* pOutLen) {
    const uint32_t k = GetBlockSize();
    if (k == 0 || inLen == 0 || inLen % k != 0) {
        return CKR_DATA_LEN_RANGE;
    }
    if (in == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (k <= kPkcs1Overhead) {
        return CKR_GENERAL_ERROR;
    }
    const uint32_t blocks = inLen / k;
    // Upper bound of the output, as the real lengths are known after decryption. It is below inLen
    // and so fits in 32 bits: 512 bytes with k = 256 give 2 * 245 = 490.
    const uint64_t maximum = uint64_t{k - kPkcs1Overhead} * blocks;
    const uint32_t callerLen = pOutLen == nullptr ? 0 : *pOutLen;
    bool proceed = false;
    const CK_RV rv = CheckOutputLength(out, pOutLen, static_cast<uint32_t>(maximum), &proceed);
    if (!proceed) {
        return rv;
    }
    size_t total = 0;
    // Plaintexts are packed one after another at out + total. A block adds at most k - 11 bytes,
    // so the next one still finds k - 11 bytes of room.
    for (uint32_t b = 0; b < blocks; ++b) {
        size_t len = 0;
        if (mbedtls_rsa_rsaes_pkcs1_v15_decrypt(&keyContext, CtrDrbgRandom, nullptr,
                                                MBEDTLS_RSA_PRIVATE, &len, in + uint64_t{b} * k,
                                                out + total, k - kPkcs1Overhead) != 0) {
            // No part of a failed decryption is left behind.
            mbedtls_platform_zeroize(out, total);
            *pOutLen = callerLen;
            return CKR_GENERAL_ERROR;
        }
        total += len;
    }
    *pOutLen = static_cast<uint32_t>(total);
    return CKR_OK;
}

// ---- raw ----

CK_RV RSAX509PrvSoft::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    const CK_RV rv = RSAPrvSoft::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    return mechanism->mechanism == CKM_RSA_X_509 ? CKR_OK : CKR_ARGUMENTS_BAD;
}

CK_RV RSAX509PrvSoftSign::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                  uint32_t* pOutLen) {
    const uint32_t k = GetBlockSize();
    if (inLen == 0 || inLen > k) {
        return CKR_DATA_LEN_RANGE;
    }
    if (in == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    bool proceed = false;
    CK_RV rv = CheckOutputLength(out, pOutLen, k, &proceed);
    if (!proceed) {
        return rv;
    }
    SecureBytes block(k, 0);
    std::memcpy(block.data() + (k - inLen), in, inLen);
    // A shorter input leaves the top byte 0 and is below N by itself, because the top byte of N is
    // not 0. A full-length one has to be compared.
    if (inLen == k) {
        rv = CheckInputBelowModulus(block.data(), CKR_DATA_INVALID);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    return PrivateOp(block.data(), out);
}

CK_RV RSAX509PrvSoftDecrypt::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                     uint32_t* pOutLen) {
    if (in == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t k = GetBlockSize();
    if (k == 0 || inLen != k) {
        return CKR_DATA_LEN_RANGE;
    }
    bool proceed = false;
    CK_RV rv = CheckOutputLength(out, pOutLen, k, &proceed);
    if (!proceed) {
        return rv;
    }
    rv = CheckInputBelowModulus(in, CKR_ENCRYPTED_DATA_INVALID);
    if (rv != CKR_OK) {
        return rv;
    }
    // The whole block, leading zero bytes included: the caller removes its
    // own padding.
    rv = PrivateOp(in, out);
    if (rv == CKR_OK) {
        *pOutLen = k;
    }
    return rv;
}

// ---- X9.31 ----

CK_RV RSAX931PrvSoftSign::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    if (mechanism == nullptr || mechanism->mechanism != CKM_RSA_X9_31) {
        return CKR_ARGUMENTS_BAD;
    }
    return RSAPrvSoft::Init(mechanism, std::move(key));
}

CK_RV RSAX931PrvSoftSign::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                  uint32_t* pOutLen) {
    return SignX931(in, inLen, out, pOutLen);
}

// Shared by plain X9.31 signing and the SHA-1 variant, which passes 21 bytes: the hash and its
// identifier. With k = 256 up to 254 bytes fit.
CK_RV RSAX931PrvSoftSign::SignX931(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                   uint32_t* pOutLen) {
    if (in == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t k = GetBlockSize();
    if (inLen == 0 || k < kX931Overhead || inLen > k - kX931Overhead) {
        return CKR_DATA_LEN_RANGE;
    }
    bool proceed = false;
    const CK_RV rv = CheckOutputLength(out, pOutLen, k, &proceed);
    if (!proceed) {
        return rv;
    }
    SecureBytes block(k, 0);
    if (X931Pad(block.data(), static_cast<int32_t>(k), in, static_cast<int32_t>(inLen)) !=
        CKR_OK) {
        return CKR_GENERAL_ERROR;
    }
    return PrivateOp(block.data(), out);
}

CK_RV RSAX931Sha1PrvSoftSign::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    if (mechanism == nullptr || mechanism->mechanism != CKM_SHA1_RSA_X9_31) {
        return CKR_ARGUMENTS_BAD;
    }
    return RSAPrvSoft::Init(mechanism, std::move(key));
}

CK_RV RSAX931Sha1PrvSoftSign::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                      uint32_t* pOutLen) {
    // The hash is made before SignX931 looks at out, so a call without an output buffer has to
    // pass data as well.
    if (in == nullptr || inLen == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    std::unique_ptr<AlgMultiPart> sha1 = NewDigestSoft(CKM_SHA_1);
    if (!sha1) {
        return CKR_GENERAL_ERROR;
    }
    uint8_t data[kSha1Len + 1] = {};
    CK_RV rv = sha1->Update(in, inLen, nullptr, nullptr);
    if (rv == CKR_OK) {
        rv = sha1->Final(data, nullptr);
    }
    if (rv != CKR_OK) {
        return rv;
    }
    data[kSha1Len] = kX931Sha1Id;
    return SignX931(data, sizeof(data), out, pOutLen);
}

// ---- hash and sign ----

RSAPrvHashSignSoft::RSAPrvHashSignSoft() = default;
RSAPrvHashSignSoft::~RSAPrvHashSignSoft() = default;

CK_RV RSAPrvHashSignSoft::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    if (mechanism == nullptr || mechanism->mechanism != LeafMechanism()) {
        return CKR_ARGUMENTS_BAD;
    }
    const CK_RV rv = RSAPrvSoft::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    // Start replaces an earlier digest, so a repeated Init begins a new message. It runs after the
    // key has loaded.
    if (!digest.Start(LeafDigest())) {
        return CKR_GENERAL_ERROR;
    }
    hashId = LeafHashId();
    return CKR_OK;
}

CK_RV RSAPrvHashSignSoft::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*) {
    return digest.Update(in, inLen);
}

// Finishing the digest ends the message, so the output buffer is checked first: a call that stops
// at CheckOutputLength leaves the hash as it was, and Final can be called again.
CK_RV RSAPrvHashSignSoft::Final(uint8_t* out, uint32_t* pOutLen) {
    if (!digest.Started()) {
        return CKR_GENERAL_ERROR;
    }
    bool proceed = false;
    const CK_RV rv = CheckOutputLength(out, pOutLen, GetBlockSize(), &proceed);
    if (!proceed) {
        return rv;
    }
    return SignDigest(out, pOutLen);
}

CK_RV RSAPrvHashSignSoft::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                  uint32_t* pOutLen) {
    if (!digest.Started()) {
        return CKR_GENERAL_ERROR;
    }
    // Checked ahead of Update, or a call repeated after this check would hash the input twice.
    bool proceed = false;
    CK_RV rv = CheckOutputLength(out, pOutLen, GetBlockSize(), &proceed);
    if (!proceed) {
        return rv;
    }
    rv = Update(in, inLen, nullptr, nullptr);
    if (rv != CKR_OK) {
        return rv;
    }
    return SignDigest(out, pOutLen);
}

CK_RV RSAPrvHashSignSoft::SignDigest(uint8_t* out, uint32_t* pOutLen) {
    uint8_t hash[kMaxHashLen] = {};
    const CK_RV rv = digest.Finish(hash);
    if (rv != CKR_OK) {
        return rv;
    }
    // The length argument is 0 because the library takes the hash length from the id, which also
    // selects the DigestInfo put before the hash.
    const int ret = mbedtls_rsa_rsassa_pkcs1_v15_sign(
        &keyContext, CtrDrbgRandom, nullptr, MBEDTLS_RSA_PRIVATE,
        static_cast<mbedtls_md_type_t>(hashId), 0, hash, out);
    if (ret != 0) {
        return CKR_GENERAL_ERROR;
    }
    *pOutLen = GetBlockSize();
    return CKR_OK;
}

namespace {

template <class T>
Alg* Make() {
    return new T;
}

// Runs during static initialisation. The &= operator does not short-circuit, so a refused
// registration does not keep later ones from being tried. CKM_RSA_PKCS and CKM_RSA_X_509 appear
// twice, with classes whose GetOpKind differs.
const bool kRsaPrivateRegistered = [] {
    bool ok = AlgFactory::RegisterSoft(CKM_RSA_PKCS, Make<RSAPKCSPrvSoftDecrypt>);
    ok &= AlgFactory::RegisterSoft(CKM_RSA_PKCS, Make<RSAPKCSPrvSoftSign>);
    ok &= AlgFactory::RegisterSoft(CKM_RSA_X9_31, Make<RSAX931PrvSoftSign>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA1_RSA_X9_31, Make<RSAX931Sha1PrvSoftSign>);
    ok &= AlgFactory::RegisterSoft(CKM_MD2_RSA_PKCS, Make<RSAMD2PrvSoftSign>);
    ok &= AlgFactory::RegisterSoft(CKM_MD5_RSA_PKCS, Make<RSAMD5PrvSoftSign>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA1_RSA_PKCS, Make<RSASHA1PrvSoftSign>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA224_RSA_PKCS, Make<RSASHA224PrvSoftSign>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA256_RSA_PKCS, Make<RSASHA256PrvSoftSign>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA384_RSA_PKCS, Make<RSASHA384PrvSoftSign>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA512_RSA_PKCS, Make<RSASHA512PrvSoftSign>);
    ok &= AlgFactory::RegisterSoft(CKM_RSA_X_509, Make<RSAX509PrvSoftDecrypt>);
    ok &= AlgFactory::RegisterSoft(CKM_RSA_X_509, Make<RSAX509PrvSoftSign>);
    return ok;
}();

}  // namespace
