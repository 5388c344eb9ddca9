/*
 * Does the host side of RSA with public keys: encryption, signature checks and recovery of signed
 * data, plus hash, padding and key-loading helpers, some of which the private-key code uses too.
 * Init loads modulus and exponent into keyContext; Execute, or Update and Final in the hashing
 * classes, then works on k-byte blocks. Signature checks run the public operation and inspect the
 * block it gives, or leave both to mbedTLS for PKCS#1 v1.5. The hashing classes hold a digest that
 * Init starts and Final finishes. Static initialisation registers the concrete classes with
 * AlgFactory.
 */
#include "alg/rsa_pub_soft.h"

#include "alg/alg_factory.h"
#include "alg/digest_soft.h"
#include "alg/padding.h"
#include "common/objects/obj_attr.h"
#include "common/util/random.h"
#include "common/util/secure_bytes.h"

#include <mbedtls/bignum.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace {

// Special values for the sLen argument of EmsaPssVerify, negative so that they cannot clash with a
// real length: -1 takes the hash length, -2 accepts whatever length of salt the block holds.
constexpr int32_t kPssSaltIsHashLen = -1;
constexpr int32_t kPssSaltRecover = -2;
constexpr uint8_t kPssTrailer = 0xBC;
constexpr uint32_t kPssPrefixZeros = 8;
constexpr uint32_t kPkcs1Overhead = 11;
constexpr uint8_t kX931Sha1Id = 0x33;
constexpr uint32_t kSha1Len = 20;
constexpr uint32_t kMaxHashLen = 64;
// The label source of OAEP parameters whose caller left it unset.
constexpr CK_RSA_PKCS_OAEP_SOURCE_TYPE kOaepSourceUnset = 0;

}  // namespace

// The hashes that OAEP and PSS accept here. Another mechanism, MD5 or SHA-224 for instance, gives
// nullptr, which callers treat as unsupported.
const mbedtls_md_info_t* RsaMdInfoOf(CK_MECHANISM_TYPE hashAlg) {
    switch (hashAlg) {
    case CKM_SHA_1: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    case CKM_SHA256: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    case CKM_SHA384: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA384);
    case CKM_SHA512: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    default: return nullptr;
    }
}

// Reads a big-endian attribute into x. An error of the attribute read is passed on; a failing
// import is reported as CKR_HOST_MEMORY, since allocation is what can go wrong there.
CK_RV ReadAttrMpi(const IObj* key, CK_ATTRIBUTE_TYPE type, mbedtls_mpi* x) {
    SecureBytes value;
    const CK_RV rv = GetAttrBytes(key, type, value);
    if (rv != CKR_OK) {
        return rv;
    }
    return mbedtls_mpi_read_binary(x, value.data(), value.size()) == 0 ? CKR_OK
                                                                      : CKR_HOST_MEMORY;
}

// Empties the context before reading, so values of an earlier key cannot mix with the new ones and
// a context can be loaded again. The first part that cannot be read ends the load with the context
// partly filled, so it must not be used after an error.
CK_RV LoadRsaKey(const IObj* key, const RsaKeyPart* parts, size_t count,
                 mbedtls_rsa_context* ctx) {
    mbedtls_rsa_free(ctx);
    mbedtls_rsa_init(ctx, MBEDTLS_RSA_PKCS_V15, 0);
    CK_RV rv = ReadAttrMpi(key, CKA_MODULUS, &ctx->N);
    if (rv != CKR_OK) {
        return rv;
    }
    // mbedTLS sizes its input and output blocks by len, so it has to be set along with N. It is
    // the size of the number: leading zero bytes of the attribute do not count.
    ctx->len = mbedtls_mpi_size(&ctx->N);
    for (size_t i = 0; i < count; ++i) {
        rv = ReadAttrMpi(key, parts[i].type, &(ctx->*parts[i].member));
        if (rv != CKR_OK) {
            return rv;
        }
    }
    return CKR_OK;
}

uint32_t RsaHashLen(CK_MECHANISM_TYPE hashAlg) {
    const mbedtls_md_info_t* info = RsaMdInfoOf(hashAlg);
    return info == nullptr ? 0 : mbedtls_md_get_size(info);
}

CK_MECHANISM_TYPE MgfHashAlg(CK_ULONG mgf) {
    switch (mgf) {
    case CKG_MGF1_SHA1: return CKM_SHA_1;
    case CKG_MGF1_SHA256: return CKM_SHA256;
    case CKG_MGF1_SHA384: return CKM_SHA384;
    case CKG_MGF1_SHA512: return CKM_SHA512;
    default: return 0;
    }
}

// SHA-1 masks go with whatever hash the caller names; another mask hash must equal the message
// hash. SHA-256 passes with CKG_MGF1_SHA256 or CKG_MGF1_SHA1 but not with CKG_MGF1_SHA384. In the
// SHA-1 case hashAlg itself is not checked, so RSAPSSPubSoftVerify::Execute tests it through
// RsaHashLen.
bool RawPssMgfAccepted(CK_MECHANISM_TYPE hashAlg, CK_ULONG mgf) {
    return mgf == CKG_MGF1_SHA1 || (MgfHashAlg(mgf) != 0 && MgfHashAlg(mgf) == hashAlg);
}

std::unique_ptr<AlgMultiPart> NewDigestSoft(CK_MECHANISM_TYPE digest) {
    std::unique_ptr<AlgMultiPart> alg;
    switch (digest) {
    case CKM_MD2: alg.reset(new MD2Soft); break;
    case CKM_MD5: alg.reset(new MD5Soft); break;
    case CKM_SHA_1: alg.reset(new SHA1Soft); break;
    case CKM_SHA224: alg.reset(new SHA224Soft); break;
    case CKM_SHA256: alg.reset(new SHA256Soft); break;
    case CKM_SHA384: alg.reset(new SHA384Soft); break;
    case CKM_SHA512: alg.reset(new SHA512Soft); break;
    default: return alg;
    }
    if (alg->Init(nullptr, nullptr) != CKR_OK) {
        alg.reset();
    }
    return alg;
}

// Drops the digest of an earlier message together with what it absorbed. On failure the object
// counts as not started, and Update refuses data.
bool HashFirst::Start(CK_MECHANISM_TYPE digestMechanism) {
    digest_ = NewDigestSoft(digestMechanism);
    return Started();
}

CK_RV HashFirst::Update(const uint8_t* in, uint32_t inLen) {
    if (!Started()) {
        return CKR_GENERAL_ERROR;
    }
    if (in == nullptr && inLen != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    return digest_->Update(in, inLen, nullptr, nullptr);
}

// Takes the hash H from the end of EM, unmasks the data block in front of it, finds the salt
// behind the zeros and the 0x01 byte, then hashes eight zero bytes, mHash and the salt and
// compares the result with H. The answer is 1 for a match and 0 for a mismatch or an unusable
// argument.
int EmsaPssVerify(uint32_t modBits, const uint8_t* mHash, CK_MECHANISM_TYPE hashAlg,
                  CK_MECHANISM_TYPE mgfHashAlg, const uint8_t* EM, uint32_t emLen, int32_t sLen) {
    const mbedtls_md_info_t* info = RsaMdInfoOf(hashAlg);
    if (info == nullptr || RsaMdInfoOf(mgfHashAlg) == nullptr || mHash == nullptr ||
        EM == nullptr || modBits == 0) {
        return 0;
    }
    const uint32_t hLen = mbedtls_md_get_size(info);
    if (sLen == kPssSaltIsHashLen) {
        sLen = static_cast<int32_t>(hLen);
    } else if (sLen < kPssSaltRecover) {
        return 0;
    }
    const bool recover = sLen == kPssSaltRecover;
    // The encoded number has modBits - 1 bits, so bits of the first byte above that must be 0. For
    // 2048 bits msBits is 7 and the top bit must be clear. For 2049 bits it is 0: the whole first
    // byte must be 0 and is then skipped, leaving 256 of 257 bytes.
    const uint32_t msBits = (modBits - 1) % 8;
    if (emLen == 0 || (EM[0] >> msBits) != 0) {
        return 0;
    }
    if (msBits == 0) {
        ++EM;
        --emLen;
    }
    // The data block holds at least its 0x01 byte.
    const uint64_t minLen = recover ? uint64_t{hLen} + 2 : uint64_t{hLen} + uint32_t(sLen) + 2;
    // With SHA-256 and a 32-byte salt minLen is 32 + 32 + 2 = 66. Passing this test makes dbLen at
    // least 1, so db[0] and the scan for 0x01 stay in range.
    if (emLen < minLen || EM[emLen - 1] != kPssTrailer) {
        return 0;
    }
    // For a 256-byte block and SHA-256, dbLen = 256 - 32 - 1 = 223: H starts at offset 223 and the
    // trailer is the last byte.
    const uint32_t dbLen = emLen - hLen - 1;
    const uint8_t* H = EM + dbLen;
    std::vector<uint8_t> db(dbLen);
    if (Mgf1(mgfHashAlg, db.data(), dbLen, H, hLen) != CKR_OK) {
        return 0;
    }
    for (uint32_t i = 0; i < dbLen; ++i) {
        db[i] ^= EM[i];
    }
    // The encoder clears the unused top bits after masking, so the XOR leaves mask bits there that
    // have to be cleared again. With msBits = 7 the mask is 0x7F.
    if (msBits != 0) {
        db[0] &= static_cast<uint8_t>(0xFF >> (8 - msBits));
    }
    uint32_t i = 0;
    // Stops at the last byte at the latest, so db[i] is valid even for an all-zero block, which
    // then fails the 0x01 test. With dbLen = 223 and a 32-byte salt, 190 zeros are passed, 0x01
    // sits at index 190 and the salt starts at 191.
    while (i < dbLen - 1 && db[i] == 0) {
        ++i;
    }
    if (db[i] != 0x01) {
        return 0;
    }
    ++i;
    const uint32_t saltLen = dbLen - i;
    // A salt of length 0 is refused in either mode; a given length has to match exactly.
    if ((!recover && saltLen != static_cast<uint32_t>(sLen)) || saltLen == 0) {
        return 0;
    }
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    uint8_t hash[kMaxHashLen] = {};
    const uint8_t zeros[kPssPrefixZeros] = {};
    int ok = mbedtls_md_setup(&ctx, info, 0) == 0 && mbedtls_md_starts(&ctx) == 0 &&
             mbedtls_md_update(&ctx, zeros, sizeof(zeros)) == 0 &&
             mbedtls_md_update(&ctx, mHash, hLen) == 0 &&
             mbedtls_md_update(&ctx, db.data() + i, saltLen) == 0 &&
             mbedtls_md_finish(&ctx, hash) == 0;
    mbedtls_md_free(&ctx);
    ok = ok && std::memcmp(hash, H, hLen) == 0;
    return ok ? 1 : 0;
}

// Builds the block in place within EM, which needs k bytes: a zero byte, the masked seed and the
// masked data block, made of label hash, zeros, 0x01 and message. After an error EM may be half
// made and must not be used.
CK_RV EmeOaepEncode(CK_MECHANISM_TYPE hashAlg, CK_MECHANISM_TYPE mgfHashAlg, uint8_t* EM,
                    uint32_t k, const uint8_t* M, uint32_t mLen, const uint8_t* label,
                    uint32_t labelLen) {
    const mbedtls_md_info_t* info = RsaMdInfoOf(hashAlg);
    if (info == nullptr || RsaMdInfoOf(mgfHashAlg) == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    if (EM == nullptr || (M == nullptr && mLen != 0) || (label == nullptr && labelLen != 0) ||
        k == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    const int64_t hLen = mbedtls_md_get_size(info);
    const int64_t emLen = int64_t{k} - 1;
    // Signed 64-bit arithmetic lets a small modulus give a negative limit that refuses even an
    // empty message: k = 64 with SHA-256 gives 63 - 64 - 1 = -2. With k = 256 the limit is 255 -
    // 64 - 1 = 190 bytes.
    if (int64_t{mLen} > emLen - 2 * hLen - 1) {
        return CKR_DATA_LEN_RANGE;
    }
    EM[0] = 0;
    uint8_t* seed = EM + 1;
    uint8_t* db = EM + 1 + hLen;
    const uint32_t dbLen = static_cast<uint32_t>(emLen - hLen);
    static const uint8_t kNothing = 0;
    if (mbedtls_md(info, label == nullptr ? &kNothing : label, labelLen, db) != 0) {
        return CKR_GENERAL_ERROR;
    }
    // Zeros fill what is left: k = 256, SHA-256 and a 100-byte message give 255 - 100 - 64 - 1 =
    // 90, and the data block is 32 + 90 + 1 + 100 = 223 bytes.
    const uint32_t psLen = static_cast<uint32_t>(emLen - mLen - 2 * hLen - 1);
    std::memset(db + hLen, 0, psLen);
    db[hLen + psLen] = 0x01;
    if (mLen != 0) {
        std::memcpy(db + hLen + psLen + 1, M, mLen);
    }
    if (GenRandomBytes(seed, static_cast<int32_t>(hLen)) != hLen) {
        return CKR_GENERAL_ERROR;
    }
    std::vector<uint8_t> mask(dbLen);
    // The order matters: the data block is masked from the plain seed, then the seed from the
    // masked data block. A decoder has to recover the seed first from what it receives, so
    // swapping the steps would make the block undecodable.
    if (Mgf1(mgfHashAlg, mask.data(), dbLen, seed, static_cast<uint32_t>(hLen)) != CKR_OK) {
        return CKR_GENERAL_ERROR;
    }
    for (uint32_t i = 0; i < dbLen; ++i) {
        db[i] ^= mask[i];
    }
    if (Mgf1(mgfHashAlg, mask.data(), static_cast<uint32_t>(hLen), db, dbLen) != CKR_OK) {
        return CKR_GENERAL_ERROR;
    }
    for (int64_t i = 0; i < hLen; ++i) {
        seed[i] ^= mask[i];
    }
    // Past the first hLen bytes the buffer still holds the mask of the data block, with which the
    // message could be read from EM.
    mbedtls_platform_zeroize(mask.data(), mask.size());
    return CKR_OK;
}

// Checks the parameters before it touches params, so a refused mechanism leaves them as they were.
// The label is copied, and the caller's buffer is not needed after this call.
CK_RV ReadOaepParams(const CK_MECHANISM* mechanism, OaepParams* params) {
    if (mechanism == nullptr || mechanism->pParameter == nullptr ||
        mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    CK_RSA_PKCS_OAEP_PARAMS given;
    std::memcpy(&given, mechanism->pParameter, sizeof(given));
    const bool noLabel = given.pSourceData == nullptr && given.ulSourceDataLen == 0;
    // A source of 0 is taken as CKZ_DATA_SPECIFIED, but only when there is neither a label pointer
    // nor a label length.
    const bool specified =
        given.source == CKZ_DATA_SPECIFIED || (given.source == kOaepSourceUnset && noLabel);
    if (!specified || RsaMdInfoOf(given.hashAlg) == nullptr || MgfHashAlg(given.mgf) == 0 ||
        given.ulSourceDataLen > UINT32_MAX) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    params->hashAlg = given.hashAlg;
    params->mgf = given.mgf;
    params->label.clear();
    if (given.pSourceData != nullptr && given.ulSourceDataLen != 0) {
        const auto* label = static_cast<const uint8_t*>(given.pSourceData);
        params->label.assign(label, label + given.ulSourceDataLen);
    }
    return CKR_OK;
}

// ---- AlgRSAPubSoft ----

AlgRSAPubSoft::AlgRSAPubSoft() {
    mbedtls_rsa_init(&keyContext, MBEDTLS_RSA_PKCS_V15, 0);
}

AlgRSAPubSoft::~AlgRSAPubSoft() {
    mbedtls_rsa_free(&keyContext);
}

CK_RV AlgRSAPubSoft::Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV AlgRSAPubSoft::Update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV AlgRSAPubSoft::Final(uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

uint32_t AlgRSAPubSoft::GetBlockSize() {
    return static_cast<uint32_t>(keyContext.len);
}

// Has to succeed before the other calls: it fills keyContext, and until then GetBlockSize is 0.
// Derived classes that test their mechanism after it rely on the null check here.
CK_RV AlgRSAPubSoft::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    if (mechanism == nullptr || !key) {
        return CKR_ARGUMENTS_BAD;
    }
    const CK_RV rv = CheckKeyObject(key.get(), CKO_PUBLIC_KEY, CKK_RSA);
    if (rv != CKR_OK) {
        return rv;
    }
    return LoadKey(std::move(key));
}

CK_RV AlgRSAPubSoft::LoadKey(std::shared_ptr<IObj> key) {
    static const RsaKeyPart kParts[] = {{CKA_PUBLIC_EXPONENT, &mbedtls_rsa_context::E}};
    // Cleared first, so a failed load leaves 0, which EmsaPssVerify refuses. The bit count is kept
    // beside the byte length because PSS depends on it: moduli of 2047 and 2048 bits both take 256
    // bytes but give msBits 6 and 7.
    modulusBits = 0;
    const CK_RV rv = LoadRsaKey(key.get(), kParts, 1, &keyContext);
    if (rv != CKR_OK) {
        return rv;
    }
    modulusBits = static_cast<uint32_t>(mbedtls_mpi_bitlen(&keyContext.N));
    return CKR_OK;
}

// Both buffers are k bytes. The range check ahead of the library call tells an input not below N,
// reported as CKR_DATA_INVALID, from a failing library, reported as CKR_GENERAL_ERROR.
CK_RV AlgRSAPubSoft::RsaPublicRaw(const uint8_t* in, uint8_t* out) {
    const size_t k = keyContext.len;
    mbedtls_mpi x;
    mbedtls_mpi_init(&x);
    const bool below = mbedtls_mpi_read_binary(&x, in, k) == 0 &&
                       mbedtls_mpi_cmp_mpi(&x, &keyContext.N) < 0;
    mbedtls_mpi_free(&x);
    if (!below) {
        return CKR_DATA_INVALID;
    }
    return mbedtls_rsa_public(&keyContext, in, out) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

// Reads k bytes from sig, and the caller must have checked that length, as none is passed. The
// result is false without a loaded key or when sig is not below N; callers then answer
// CKR_SIGNATURE_INVALID.
bool AlgRSAPubSoft::RecoverBlock(const uint8_t* sig, std::vector<uint8_t>& block) {
    block.assign(keyContext.len, 0);
    return !block.empty() && RsaPublicRaw(sig, block.data()) == CKR_OK;
}

// ---- encryption ----

CK_RV RSAPKCSPubSoftEncrypt::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    const CK_RV rv = AlgRSAPubSoft::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    return mechanism->mechanism == CKM_RSA_PKCS ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV RSAPKCSPubSoftEncrypt::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                     uint32_t* pOutLen) {
    if (pOutLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint64_t k = keyContext.len;
    if (k <= kPkcs1Overhead) {
        return CKR_GENERAL_ERROR;
    }
    // Input is cut into pieces of up to k - 11 bytes, each giving one k-byte block. With k = 256,
    // 500 bytes make (500 + 244) / 245 = 3 blocks, 768 bytes of output, the last piece holding 10
    // bytes. An empty input still makes one block.
    const uint64_t chunk = k - kPkcs1Overhead;
    const uint64_t blocks = inLen == 0 ? 1 : (inLen + chunk - 1) / chunk;
    if (blocks * k > UINT32_MAX) {
        return CKR_DATA_LEN_RANGE;
    }
    const uint32_t needed = static_cast<uint32_t>(blocks * k);
    // The capacity is saved before the needed length overwrites it. A null out is a length query
    // that ends with CKR_OK; the needed length is also reported when the buffer is too small.
    const uint32_t capacity = *pOutLen;
    *pOutLen = needed;
    if (out == nullptr) {
        return CKR_OK;
    }
    if (in == nullptr && inLen != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    if (capacity < needed) {
        return CKR_VENDOR_BUFFER_TOO_SMALL;
    }
    static const uint8_t kNothing = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint64_t offset = b * chunk;
        const size_t len = static_cast<size_t>(std::min<uint64_t>(chunk, inLen - offset));
        if (mbedtls_rsa_rsaes_pkcs1_v15_encrypt(&keyContext, CtrDrbgRandom, nullptr,
                                                MBEDTLS_RSA_PUBLIC, len,
                                                len == 0 ? &kNothing : in + offset,
                                                out + b * k) != 0) {
            return CKR_GENERAL_ERROR;
        }
    }
    return CKR_OK;
}

CK_RV RSAX509PubSoftEncrypt::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    const CK_RV rv = AlgRSAPubSoft::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    return mechanism->mechanism == CKM_RSA_X_509 ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV RSAX509PubSoftEncrypt::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                     uint32_t* pOutLen) {
    if (pOutLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t k = GetBlockSize();
    const uint32_t capacity = *pOutLen;
    *pOutLen = k;
    if (out == nullptr) {
        return CKR_OK;
    }
    if (in == nullptr && inLen != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    if (inLen > k) {
        return CKR_DATA_LEN_RANGE;
    }
    if (capacity < k) {
        return CKR_VENDOR_BUFFER_TOO_SMALL;
    }
    SecureBytes block(k, 0);
    if (inLen != 0) {
        std::memcpy(block.data() + (k - inLen), in, inLen);
    }
    return RsaPublicRaw(block.data(), out);
}

CK_RV RSAOAEPPubSoftEncrypt::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    // Reset first so that a failed Init cannot leave an earlier label or hash in use; with hash 0
    // EmeOaepEncode refuses to work.
    oaepLabel.clear();
    oaepHashAlg = 0;
    oaepMgf = 0;
    CK_RV rv = AlgRSAPubSoft::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    if (mechanism->mechanism != CKM_RSA_PKCS_OAEP) {
        return CKR_MECHANISM_INVALID;
    }
    OaepParams params;
    rv = ReadOaepParams(mechanism, &params);
    if (rv != CKR_OK) {
        return rv;
    }
    oaepHashAlg = params.hashAlg;
    oaepMgf = params.mgf;
    // The whole label is used, whatever its length.
    oaepLabel = std::move(params.label);
    return CKR_OK;
}

CK_RV RSAOAEPPubSoftEncrypt::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                     uint32_t* pOutLen) {
    if (pOutLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t k = GetBlockSize();
    const uint32_t capacity = *pOutLen;
    *pOutLen = k;
    if (out == nullptr) {
        return CKR_OK;
    }
    if (in == nullptr && inLen != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    if (inLen > k) {
        return CKR_DATA_LEN_RANGE;
    }
    if (capacity < k) {
        return CKR_VENDOR_BUFFER_TOO_SMALL;
    }
    SecureBytes block(k, 0);
    const CK_RV rv = EmeOaepEncode(oaepHashAlg, MgfHashAlg(oaepMgf), block.data(), k, in, inLen,
                                   oaepLabel.data(), static_cast<uint32_t>(oaepLabel.size()));
    if (rv != CKR_OK) {
        return rv;
    }
    return RsaPublicRaw(block.data(), out);
}

// ---- verification on caller data ----

CK_RV RSAPKCSPubSoftVerify::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    if (mechanism == nullptr ||
        (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_X9_31)) {
        return CKR_ARGUMENTS_BAD;
    }
    return AlgRSAPubSoft::Init(mechanism, std::move(key));
}

CK_RV RSAPKCSPubSoftVerify::Execute(const uint8_t* in, uint32_t inLen, uint8_t* sig,
                                    uint32_t* pSigLen) {
    if (pSigLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // The signature length is an input here. The library call gets no length for sig and reads k
    // bytes from it, so an exact match is required.
    if (*pSigLen != GetBlockSize() || GetBlockSize() == 0) {
        return CKR_SIGNATURE_LEN_RANGE;
    }
    if (sig == nullptr || (in == nullptr && inLen != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    static const uint8_t kNothing = 0;
    return mbedtls_rsa_rsassa_pkcs1_v15_verify(&keyContext, nullptr, nullptr, MBEDTLS_RSA_PUBLIC,
                                               MBEDTLS_MD_NONE, inLen,
                                               in == nullptr ? &kNothing : in, sig) == 0
               ? CKR_OK
               : CKR_SIGNATURE_INVALID;
}

CK_RV RSAX509PubSoftVerify::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    const CK_RV rv = AlgRSAPubSoft::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    return mechanism->mechanism == CKM_RSA_X_509 ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV RSAX509PubSoftVerify::Execute(const uint8_t* in, uint32_t inLen, uint8_t* sig,
                                    uint32_t* pSigLen) {
    if (pSigLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t k = GetBlockSize();
    if (*pSigLen != k || k == 0) {
        return CKR_SIGNATURE_LEN_RANGE;
    }
    if (sig == nullptr || (in == nullptr && inLen != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    if (inLen > k) {
        return CKR_DATA_LEN_RANGE;
    }
    std::vector<uint8_t> block;
    if (!RecoverBlock(sig, block)) {
        return CKR_SIGNATURE_INVALID;
    }
    // Both sides are compared as numbers, with leading zeros skipped. For k = 256 and 20 bytes of
    // data that begin with one zero, b is 237 and d is 1, leaving 19 bytes on either side.
    uint32_t b = 0;
    while (b < k && block[b] == 0) {
        ++b;
    }
    uint32_t d = 0;
    while (d < inLen && in[d] == 0) {
        ++d;
    }
    const uint32_t len = inLen - d;
    if (k - b != len || (len != 0 && std::memcmp(block.data() + b, in + d, len) != 0)) {
        return CKR_SIGNATURE_INVALID;
    }
    return CKR_OK;
}

CK_RV RSAPSSPubSoftVerify::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    pssHashAlg = 0;
    pssMgf = 0;
    pssSaltLen = 0;
    const CK_RV rv = AlgRSAPubSoft::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    if (mechanism->mechanism != CKM_RSA_PKCS_PSS || mechanism->pParameter == nullptr ||
        mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
        return CKR_MECHANISM_INVALID;
    }
    CK_RSA_PKCS_PSS_PARAMS params;
    std::memcpy(&params, mechanism->pParameter, sizeof(params));
    if (!RawPssMgfAccepted(params.hashAlg, params.mgf)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    pssHashAlg = params.hashAlg;
    pssMgf = params.mgf;
    pssSaltLen = params.sLen;
    return CKR_OK;
}

namespace {

// The salt length of the parameters for EmsaPssVerify: 0 recovers it.
int32_t PssSaltArg(CK_ULONG sLen) {
    if (sLen == 0) {
        return kPssSaltRecover;
    }
    // Clamped rather than simply cast, because a wrapped value could come out as -1 or -2 and be
    // taken for a special mode. A clamped length is more than a real block can hold, so the
    // verification fails.
    return sLen > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sLen);
}

}  // namespace

CK_RV RSAPSSPubSoftVerify::Execute(const uint8_t* in, uint32_t inLen, uint8_t* sig,
                                   uint32_t* pSigLen) {
    // The input is the message hash itself, so its length must equal that of the hash chosen in
    // Init. hLen is 0 for an unsupported hash or before Init, and both are refused.
    const uint32_t hLen = RsaHashLen(pssHashAlg);
    if (in == nullptr || hLen == 0 || inLen != hLen || pSigLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const uint32_t k = GetBlockSize();
    if (*pSigLen != k || k == 0) {
        return CKR_SIGNATURE_LEN_RANGE;
    }
    if (sig == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    std::vector<uint8_t> block;
    if (!RecoverBlock(sig, block)) {
        return CKR_SIGNATURE_INVALID;
    }
    return EmsaPssVerify(modulusBits, in, pssHashAlg, MgfHashAlg(pssMgf), block.data(), k,
                         PssSaltArg(pssSaltLen)) == 1
               ? CKR_OK
               : CKR_SIGNATURE_INVALID;
}

CK_RV RSAX931PubSoftVerify::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    if (mechanism == nullptr ||
        (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_X9_31)) {
        return CKR_ARGUMENTS_BAD;
    }
    return AlgRSAPubSoft::Init(mechanism, std::move(key));
}

CK_RV RSAX931PubSoftVerify::Execute(const uint8_t* in, uint32_t inLen, uint8_t* sig,
                                    uint32_t* pSigLen) {
    return VerifyX931(in, inLen, sig, pSigLen);
}

CK_RV RSAX931PubSoftVerify::VerifyX931(const uint8_t* data, uint32_t dataLen, const uint8_t* sig,
                                       const uint32_t* pSigLen) {
    const uint32_t k = GetBlockSize();
    if (data == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (dataLen == 0 || k < 2 || dataLen > k - 2) {
        return CKR_DATA_LEN_RANGE;
    }
    if (sig == nullptr || pSigLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (*pSigLen != k) {
        return CKR_SIGNATURE_LEN_RANGE;
    }
    std::vector<uint8_t> block;
    if (!RecoverBlock(sig, block)) {
        return CKR_SIGNATURE_INVALID;
    }
    std::vector<uint8_t> recovered(k);
    auto matches = [&](const std::vector<uint8_t>& b) {
        int32_t len = 0;
        return X931Unpad(recovered.data(), &len, b.data(), static_cast<int32_t>(k)) == CKR_OK &&
               static_cast<uint32_t>(len) == dataLen &&
               std::memcmp(recovered.data(), data, dataLen) == 0;
    };
    if (matches(block)) {
        return CKR_OK;
    }
    // The signer may have sent N minus the signature value.
    mbedtls_mpi x;
    mbedtls_mpi_init(&x);
    // With an odd public exponent, N - s gives N - m where s gives m, so subtracting the block
    // from N brings m back. The block is below N, which keeps the difference positive and within k
    // bytes.
    const bool made = mbedtls_mpi_read_binary(&x, block.data(), k) == 0 &&
                      mbedtls_mpi_sub_mpi(&x, &keyContext.N, &x) == 0 &&
                      mbedtls_mpi_write_binary(&x, block.data(), k) == 0;
    mbedtls_mpi_free(&x);
    return made && matches(block) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

RSAX931Sha1PubSoftVerify::RSAX931Sha1PubSoftVerify() = default;
RSAX931Sha1PubSoftVerify::~RSAX931Sha1PubSoftVerify() = default;

CK_RV RSAX931Sha1PubSoftVerify::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    if (mechanism == nullptr || mechanism->mechanism != CKM_SHA1_RSA_X9_31) {
        return CKR_ARGUMENTS_BAD;
    }
    const CK_RV rv = AlgRSAPubSoft::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    digest.Start(CKM_SHA_1);
    return CKR_OK;
}

CK_RV RSAX931Sha1PubSoftVerify::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*) {
    return digest.Update(in, inLen);
}

CK_RV RSAX931Sha1PubSoftVerify::Final(uint8_t* sig, uint32_t* pSigLen) {
    if (!digest.Started()) {
        return CKR_GENERAL_ERROR;
    }
    uint8_t data[kSha1Len + 1] = {};
    const CK_RV rv = digest.Finish(data);
    if (rv != CKR_OK) {
        return rv;
    }
    data[kSha1Len] = kX931Sha1Id;
    return VerifyX931(data, sizeof(data), sig, pSigLen);
}

CK_RV RSAX931Sha1PubSoftVerify::Execute(const uint8_t* in, uint32_t inLen, uint8_t* sig,
                                        uint32_t* pSigLen) {
    if (in == nullptr || inLen == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    const CK_RV rv = Update(in, inLen, nullptr, nullptr);
    if (rv != CKR_OK) {
        return rv;
    }
    return Final(sig, pSigLen);
}

// ---- verification with recovery ----

CK_RV RSAPKCSPubSoftVerifyRecover::Init(const CK_MECHANISM* mechanism,
                                        std::shared_ptr<IObj> key) {
    const CK_RV rv = AlgRSAPubSoft::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    return mechanism->mechanism == CKM_RSA_PKCS ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV RSAPKCSPubSoftVerifyRecover::Execute(const uint8_t* sig, uint32_t sigLen, uint8_t* out,
                                           uint32_t* pOutLen) {
    const uint32_t k = GetBlockSize();
    if (sigLen != k || k == 0) {
        return CKR_SIGNATURE_LEN_RANGE;
    }
    if (sig == nullptr || pOutLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    std::vector<uint8_t> block;
    if (!RecoverBlock(sig, block)) {
        return CKR_SIGNATURE_INVALID;
    }
    // The data length is known after unpadding, so that step writes to a k-byte scratch buffer,
    // and the caller's buffer is then checked against the true length.
    std::vector<uint8_t> data(k);
    int32_t len = static_cast<int32_t>(k);
    if (Pkcs1Type1Unpad(data.data(), &len, block.data(), static_cast<int32_t>(k)) != CKR_OK) {
        return CKR_SIGNATURE_INVALID;
    }
    bool write = false;
    const CK_RV rv = CheckOutputLength(out, pOutLen, static_cast<uint32_t>(len), &write);
    if (!write) {
        return rv;
    }
    if (len != 0) {
        std::memcpy(out, data.data(), static_cast<size_t>(len));
    }
    return CKR_OK;
}

// ---- hash and verify ----

RSAPubHashVerifySoft::RSAPubHashVerifySoft() = default;
RSAPubHashVerifySoft::~RSAPubHashVerifySoft() = default;

CK_RV RSAPubHashVerifySoft::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    if (mechanism == nullptr || mechanism->mechanism != LeafMechanism()) {
        return CKR_ARGUMENTS_BAD;
    }
    CK_RV rv = AlgRSAPubSoft::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    if (!digest.Start(LeafDigest())) {
        return CKR_GENERAL_ERROR;
    }
    hashId = LeafHashId();
    pssSaltLen = 0;
    pssMechanism = 0;
    // A value of 0 marks a PKCS#1 v1.5 leaf, which needs no parameters. A PSS leaf insists on
    // parameters that name its own hash and mask function.
    const CK_ULONG mgf = LeafPssMgf();
    if (mgf == 0) {
        return CKR_OK;
    }
    if (mechanism->pParameter == nullptr ||
        mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
        return CKR_MECHANISM_INVALID;
    }
    CK_RSA_PKCS_PSS_PARAMS params;
    std::memcpy(&params, mechanism->pParameter, sizeof(params));
    if (params.mgf != mgf || params.hashAlg != LeafDigest()) {
        return CKR_MECHANISM_INVALID;
    }
    pssSaltLen = params.sLen;
    pssMechanism = LeafMechanism();
    return CKR_OK;
}

CK_RV RSAPubHashVerifySoft::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*) {
    return digest.Update(in, inLen);
}

CK_RV RSAPubHashVerifySoft::Execute(const uint8_t* in, uint32_t inLen, uint8_t* sig,
                                    uint32_t* pSigLen) {
    if (pSigLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Checked before Update, so a wrong signature length is refused with the digest untouched.
    // Final tests it again for callers who come through Update.
    if (*pSigLen != GetBlockSize() || GetBlockSize() == 0) {
        return CKR_SIGNATURE_LEN_RANGE;
    }
    const CK_RV rv = Update(in, inLen, nullptr, nullptr);
    if (rv != CKR_OK) {
        return rv;
    }
    return Final(sig, pSigLen);
}

CK_RV RSAPubHashVerifySoft::Final(uint8_t* sig, uint32_t* pSigLen) {
    if (pSigLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (*pSigLen != GetBlockSize() || GetBlockSize() == 0) {
        return CKR_SIGNATURE_LEN_RANGE;
    }
    if (!digest.Started()) {
        return CKR_GENERAL_ERROR;
    }
    if (sig == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    uint8_t hash[kMaxHashLen] = {};
    const CK_RV rv = digest.Finish(hash);
    if (rv != CKR_OK) {
        return rv;
    }
    return VerifyDigest(hash, sig);
}

CK_RV RSAPubHashVerifySoft::VerifyDigest(const uint8_t* hash, const uint8_t* sig) {
    if (pssMechanism != 0) {
        std::vector<uint8_t> block;
        if (!RecoverBlock(sig, block)) {
            return CKR_SIGNATURE_INVALID;
        }
        const CK_MECHANISM_TYPE hashAlg = LeafDigest();
        return EmsaPssVerify(modulusBits, hash, hashAlg, MgfHashAlg(LeafPssMgf()), block.data(),
                             GetBlockSize(), PssSaltArg(pssSaltLen)) == 1
                   ? CKR_OK
                   : CKR_SIGNATURE_INVALID;
    }
    // The hash length is given as 0 because the library takes it from the hash id, which also
    // picks the DigestInfo to expect. A public operation needs no random source.
    return mbedtls_rsa_rsassa_pkcs1_v15_verify(&keyContext, nullptr, nullptr, MBEDTLS_RSA_PUBLIC,
                                               static_cast<mbedtls_md_type_t>(hashId), 0, hash,
                                               sig) == 0
               ? CKR_OK
               : CKR_SIGNATURE_INVALID;
}

namespace {

template <class T>
Alg* Make() {
    return new T;
}

// Set during static initialisation. The right side of &= is evaluated whatever ok holds, so one
// refused registration does not stop the others. CKM_RSA_PKCS is entered three times, for
// encryption, verification and recovery.
const bool kRsaPublicRegistered = [] {
    bool ok = AlgFactory::RegisterSoft(CKM_RSA_PKCS, Make<RSAPKCSPubSoftEncrypt>);
    ok &= AlgFactory::RegisterSoft(CKM_RSA_X_509, Make<RSAX509PubSoftEncrypt>);
    ok &= AlgFactory::RegisterSoft(CKM_RSA_PKCS_OAEP, Make<RSAOAEPPubSoftEncrypt>);
    ok &= AlgFactory::RegisterSoft(CKM_RSA_PKCS, Make<RSAPKCSPubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_RSA_X9_31, Make<RSAX931PubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA1_RSA_X9_31, Make<RSAX931Sha1PubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_MD2_RSA_PKCS, Make<RSAMD2PubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_MD5_RSA_PKCS, Make<RSAMD5PubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA1_RSA_PKCS, Make<RSASHA1PubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA1_RSA_PKCS_PSS, Make<RSASHA1PSSPubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA224_RSA_PKCS, Make<RSASHA224PubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA256_RSA_PKCS, Make<RSASHA256PubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA256_RSA_PKCS_PSS, Make<RSASHA256PSSPubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA384_RSA_PKCS, Make<RSASHA384PubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA384_RSA_PKCS_PSS, Make<RSASHA384PSSPubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA512_RSA_PKCS, Make<RSASHA512PubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA512_RSA_PKCS_PSS, Make<RSASHA512PSSPubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_RSA_X_509, Make<RSAX509PubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_RSA_PKCS_PSS, Make<RSAPSSPubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_RSA_PKCS, Make<RSAPKCSPubSoftVerifyRecover>);
    return ok;
}();

}  // namespace
