/*
 * Signs and verifies ECDSA on the host with PKCS#11 key objects on P-256 or P-192, over either a
 * hash given by the caller or a message hashed here with SHA-1. Init checks the key object, builds
 * an EcKey on the curve named by its parameters and loads the private value or the public point.
 * It must succeed before any data call, because those calls work on the ecKey, keyBytes and digest
 * it leaves behind. One-shot and multi-part calls both end in SignHash or VerifyHash, which
 * shorten the hash where needed and pass it to the raw ECDSA functions.
 */
#include "alg/ecc_soft.h"

#include "alg/alg_factory.h"
#include "common/curve_oids.h"
#include "common/objects/obj_attr.h"
#include "common/util/secure_bytes.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <utility>

namespace {

// On both curves the field and the group order have the same byte length, so this one number sizes
// the hash part used as well as r and s.
constexpr uint32_t kP256Bytes = 32;
constexpr uint32_t kP192Bytes = 24;

// Key attributes are read into buffers of this size.
constexpr uint32_t kMaxKeyAttrLen = 256;
// Shorter than either order (20 < 24), so a SHA-1 value is used whole on both curves.
constexpr uint32_t kSha1Len = 20;
// Longest CKM_ECDSA input signed (a SHA-512 value).
constexpr uint32_t kMaxEcdsaHashLen = 64;

// The length of a hash that ECDSA uses: its leftmost bytes up to the
// order's length, a shorter hash whole.
uint32_t UsedHashLen(uint32_t hashLen, uint32_t orderBytes) {
    // A 64-byte hash gives 32 on P-256 and 24 on P-192, while a 20-byte one stays 20. Cutting at
    // whole bytes is exact here because the orders are 256 and 192 bits long.
    return hashLen < orderBytes ? hashLen : orderBytes;
}

// Wipes the number as it frees it, on early returns too; LoadKey holds the private value in one of
// these.
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// The checks shared by the two bases: a mechanism, a key object of the
// class and of type CKK_EC.
CK_RV CheckEcKeyObject(const CK_MECHANISM* mechanism, const IObj* key, CK_ULONG wantedClass) {
    if (mechanism == nullptr || key == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    return CheckKeyObject(key, wantedClass, CKK_EC);
}

// Reads CKA_EC_PARAMS and makes *ecKey on that curve.
CK_RV LoadCurve(const IObj* key, std::unique_ptr<EcKey>* ecKey, uint32_t* keyBytes) {
    // Both results are cleared first, so a load that fails here leaves no curve or length from an
    // earlier Init. The length is filled in only once the key exists.
    ecKey->reset();
    *keyBytes = 0;
    std::vector<uint8_t> params;
    CK_RV rv = GetAttrEcParams(key, params);
    if (rv != CKR_OK) {
        return rv;
    }
    EcCurve curve{};
    if (!IdentifyEcCurve(params.data(), params.size(), &curve)) {
        return CKR_ARGUMENTS_BAD;
    }
    rv = NewEcKeyOnCurve(curve, ecKey);
    if (rv != CKR_OK) {
        return rv;
    }
    *keyBytes = curve.keyBytes;
    return CKR_OK;
}

}  // namespace

// Matches on the leading kCurveOidLen bytes of params. The length test comes first because memcmp
// would read past a shorter buffer, and *curve is written only on a match.
bool IdentifyEcCurve(const uint8_t* params, size_t len, EcCurve* curve) {
    if (params == nullptr || curve == nullptr || len < kCurveOidLen) {
        return false;
    }
    if (std::memcmp(params, kP256CurveOid, kCurveOidLen) == 0) {
        *curve = {NID_X9_62_prime256v1, kP256Bytes};
        return true;
    }
    if (std::memcmp(params, kP192CurveOid, kCurveOidLen) == 0) {
        *curve = {NID_X9_62_prime192v1, kP192Bytes};
        return true;
    }
    return false;
}

// Builds the key in a local pointer and moves it out as the last step, so on failure *key keeps
// what it held.
CK_RV NewEcKeyOnCurve(const EcCurve& curve, std::unique_ptr<EcKey>* key) {
    // The nothrow form gives null instead of an exception, which lets lack of memory be answered
    // with a return code.
    std::unique_ptr<EcKey> made(new (std::nothrow) EcKey);
    if (!made) {
        return CKR_HOST_MEMORY;
    }
    EC_GROUP* group = EC_GROUP_new_by_curve_name(curve.nid);
    if (group == nullptr) {
        return CKR_HOST_MEMORY;
    }
    const bool set = made->SetGroup(group);
    // SetGroup made its own copy, so this group is released whether or not that worked, before the
    // result is tested.
    EC_GROUP_free(group);
    if (!set) {
        return CKR_GENERAL_ERROR;
    }
    *key = std::move(made);
    return CKR_OK;
}

// ---- private key ----

ECCPrvSoft::ECCPrvSoft() = default;
ECCPrvSoft::~ECCPrvSoft() = default;

CK_RV ECCPrvSoft::Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV ECCPrvSoft::Update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV ECCPrvSoft::Final(uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

// Class, type and place of the key are checked before any key material is read. The mechanism's
// type is left to the derived Init.
CK_RV ECCPrvSoft::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    CK_RV rv = CheckEcKeyObject(mechanism, key.get(), CKO_PRIVATE_KEY);
    if (rv != CKR_OK) {
        return rv;
    }
    // A private key on the token is used by the card, never on the host.
    CK_BBOOL onToken = CK_FALSE;
    rv = GetAttrToken(key.get(), &onToken);
    if (rv != CKR_OK) {
        return rv;
    }
    if (onToken == CK_TRUE) {
        return CKR_GENERAL_ERROR;
    }
    return LoadKey(std::move(key));
}

CK_RV ECCPrvSoft::LoadKey(std::shared_ptr<IObj> key) {
    // The curve comes first because SetPrivate needs a group to check the value against.
    CK_RV rv = LoadCurve(key.get(), &ecKey, &keyBytes);
    if (rv != CKR_OK) {
        return rv;
    }
    SecureBytes value(kMaxKeyAttrLen);
    // Goes in as the buffer's capacity and comes back as the length of the value, which BN_bin2bn
    // then reads.
    uint32_t len = kMaxKeyAttrLen;
    if (key->GetAttribute(CKA_VALUE, value.data(), &len) != CKR_OK) {
        return CKR_GENERAL_ERROR;
    }
    BnPtr d(BN_secure_new());
    if (!d) {
        return CKR_HOST_MEMORY;
    }
    // Set before the value is read in, so that OpenSSL picks its constant-time routines wherever
    // it has them for this number.
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    if (BN_bin2bn(value.data(), static_cast<int>(len), d.get()) == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    // SetPrivate copies d and refuses anything outside [1, n - 1], so d = n fails here. The local
    // number is wiped on return.
    return ecKey->SetPrivate(d.get()) ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV ECCPrvSoft::SignHash(const uint8_t* hash, uint32_t hashLen, uint8_t* out,
                           uint32_t* pOutLen) {
    // Passed as the capacity of out, so callers must first have checked that out holds 2 x
    // keyBytes (64 for P-256, 48 for P-192). Being a local, it also keeps the 0 that a failed
    // EcdsaSignRaw stores away from *pOutLen.
    uint32_t len = 2 * keyBytes;
    const int used = static_cast<int>(UsedHashLen(hashLen, keyBytes));
    if (!ecKey || EcdsaSignRaw(hash, used, out, &len, ecKey.get()) != 1) {
        return CKR_GENERAL_ERROR;
    }
    *pOutLen = len;
    return CKR_OK;
}

CK_RV ECCECDSAPrvSoftSign::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    const CK_RV rv = ECCPrvSoft::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    // Reading the mechanism relies on the base Init having refused a null one.
    return mechanism->mechanism == CKM_ECDSA ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV ECCECDSAPrvSoftSign::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                   uint32_t* pOutLen) {
    if (pOutLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Input longer than the order is accepted up to the limit and cut in SignHash: 48 bytes on
    // P-192 sign as their first 24. An empty input gets this answer even when its pointer is null.
    if (inLen == 0 || inLen > kMaxEcdsaHashLen) {
        return CKR_DATA_LEN_RANGE;
    }
    if (in == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    bool proceed = false;
    const CK_RV rv = CheckOutputLength(out, pOutLen, 2 * keyBytes, &proceed);
    // proceed, not rv, decides whether to sign; when it is false, rv is already the full answer
    // and goes back unchanged.
    if (!proceed) {
        return rv;
    }
    return SignHash(in, inLen, out, pOutLen);
}

ECCECDSASHA1PrvSoftSign::ECCECDSASHA1PrvSoftSign() = default;
ECCECDSASHA1PrvSoftSign::~ECCECDSASHA1PrvSoftSign() = default;

CK_RV ECCECDSASHA1PrvSoftSign::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    const CK_RV rv = ECCPrvSoft::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    if (mechanism->mechanism != CKM_ECDSA_SHA1) {
        return CKR_MECHANISM_INVALID;
    }
    // A new digest for each Init drops whatever an unfinished earlier message had put into the old
    // one.
    digest.reset(new SHA1Soft);
    digest->Init(mechanism, nullptr);
    return CKR_OK;
}

CK_RV ECCECDSASHA1PrvSoftSign::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*) {
    if (!digest) {
        return CKR_GENERAL_ERROR;
    }
    digest->Update(in, inLen, nullptr, nullptr);
    return CKR_OK;
}

CK_RV ECCECDSASHA1PrvSoftSign::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                       uint32_t* pOutLen) {
    if (pOutLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Checked before the digest takes any input: a call that stops here has hashed nothing, so the
    // caller can repeat it with the same data.
    bool proceed = false;
    const CK_RV rv = CheckOutputLength(out, pOutLen, 2 * keyBytes, &proceed);
    if (!proceed) {
        return rv;
    }
    if (!digest) {
        return CKR_GENERAL_ERROR;
    }
    uint8_t hash[kSha1Len] = {};
    digest->Update(in, inLen, nullptr, nullptr);
    digest->Final(hash, nullptr);
    return SignHash(hash, kSha1Len, out, pOutLen);
}

CK_RV ECCECDSASHA1PrvSoftSign::Final(uint8_t* out, uint32_t* pOutLen) {
    if (pOutLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Must come before digest->Final, which ends the hash. A call that stops here leaves the
    // collected message intact for another Final with a suitable buffer.
    bool proceed = false;
    const CK_RV rv = CheckOutputLength(out, pOutLen, 2 * keyBytes, &proceed);
    if (!proceed) {
        return rv;
    }
    if (!digest) {
        return CKR_GENERAL_ERROR;
    }
    uint8_t hash[kSha1Len] = {};
    digest->Final(hash, nullptr);
    return SignHash(hash, kSha1Len, out, pOutLen);
}

// ---- public key ----

AlgECCPubSoft::AlgECCPubSoft() = default;
AlgECCPubSoft::~AlgECCPubSoft() = default;

CK_RV AlgECCPubSoft::Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV AlgECCPubSoft::Update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV AlgECCPubSoft::Final(uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

// Unlike the private base, this adds no test of CKA_TOKEN before loading.
CK_RV AlgECCPubSoft::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    const CK_RV rv = CheckEcKeyObject(mechanism, key.get(), CKO_PUBLIC_KEY);
    if (rv != CKR_OK) {
        return rv;
    }
    return LoadKey(std::move(key));
}

CK_RV AlgECCPubSoft::LoadKey(std::shared_ptr<IObj> key) {
    // Sets the group that SetPublicRaw needs to check that the point lies on the curve.
    CK_RV rv = LoadCurve(key.get(), &ecKey, &keyBytes);
    if (rv != CKR_OK) {
        return rv;
    }
    uint8_t point[kMaxKeyAttrLen] = {};
    uint32_t len = kMaxKeyAttrLen;
    rv = key->GetAttribute(CKA_EC_POINT, point, &len);
    if (rv != CKR_OK) {
        return rv;
    }
    // The bare x || y: any other form (a format byte, DER around it) does
    // not split into two coordinates of a curve point.
    return ecKey->SetPublicRaw(point, len) ? CKR_OK : CKR_GENERAL_ERROR;
}

// Here *pSigLen is an input, the length of the signature to check, and nothing is written through
// either pointer.
CK_RV AlgECCPubSoft::VerifyHash(const uint8_t* hash, uint32_t hashLen, const uint8_t* sig,
                                const uint32_t* pSigLen) {
    if (pSigLen == nullptr || (hash == nullptr && hashLen != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!ecKey) {
        return CKR_GENERAL_ERROR;
    }
    // r || s at the order's length, nothing before or after.
    if (*pSigLen != 2 * keyBytes) {
        // EcdsaVerifyRaw splits the signature at its middle, so only the exact length puts r and s
        // in their places: 64 bytes on P-256, 48 on P-192.
        return CKR_SIGNATURE_LEN_RANGE;
    }
    if (sig == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const int used = static_cast<int>(UsedHashLen(hashLen, keyBytes));
    const int valid = EcdsaVerifyRaw(hash, used, sig,
                                     static_cast<int>(*pSigLen), ecKey.get());
    if (valid == 1) {
        return CKR_OK;
    }
    // 0 means the check ran and the signature does not match; -1 means it could not run, which
    // must not be reported as a bad signature.
    return valid == 0 ? CKR_SIGNATURE_INVALID : CKR_GENERAL_ERROR;
}

CK_RV ECCECDSAPubSoftVerify::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) {
    const CK_RV rv = AlgECCPubSoft::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    return mechanism->mechanism == CKM_ECDSA ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV ECCECDSAPubSoftVerify::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                     uint32_t* pOutLen) {
    // When verifying, the out pair carries the signature and its length in, so there is no output
    // size step as in signing.
    return VerifyHash(in, inLen, out, pOutLen);
}

ECCECDSASHA1PubSoftVerify::ECCECDSASHA1PubSoftVerify() = default;
ECCECDSASHA1PubSoftVerify::~ECCECDSASHA1PubSoftVerify() = default;

CK_RV ECCECDSASHA1PubSoftVerify::Init(const CK_MECHANISM* mechanism,
                                      std::shared_ptr<IObj> key) {
    const CK_RV rv = AlgECCPubSoft::Init(mechanism, std::move(key));
    if (rv != CKR_OK) {
        return rv;
    }
    if (mechanism->mechanism != CKM_ECDSA_SHA1) {
        return CKR_MECHANISM_INVALID;
    }
    digest.reset(new SHA1Soft);
    digest->Init(mechanism, nullptr);
    return CKR_OK;
}

CK_RV ECCECDSASHA1PubSoftVerify::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*) {
    if (!digest) {
        return CKR_GENERAL_ERROR;
    }
    digest->Update(in, inLen, nullptr, nullptr);
    return CKR_OK;
}

CK_RV ECCECDSASHA1PubSoftVerify::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out,
                                         uint32_t* pOutLen) {
    if (!digest) {
        return CKR_GENERAL_ERROR;
    }
    uint8_t hash[kSha1Len] = {};
    digest->Update(in, inLen, nullptr, nullptr);
    // Completes the hash of this input together with anything Update fed in before; VerifyHash
    // then checks the signature's length and pointer.
    digest->Final(hash, nullptr);
    return VerifyHash(hash, kSha1Len, out, pOutLen);
}

CK_RV ECCECDSASHA1PubSoftVerify::Final(uint8_t* out, uint32_t* pOutLen) {
    if (!digest) {
        return CKR_GENERAL_ERROR;
    }
    uint8_t hash[kSha1Len] = {};
    digest->Final(hash, nullptr);
    return VerifyHash(hash, kSha1Len, out, pOutLen);
}

namespace {

// Gives each class a plain function for the factory to call; the object it returns has no key
// until Init.
template <class T>
Alg* Make() {
    return new T;
}

// Runs during static initialisation, so no explicit call is needed. Each mechanism is registered
// twice, for a signing and a verifying class, and &= rather than && lets the later registrations
// run even if one fails.
const bool kEcdsaRegistered = [] {
    bool ok = AlgFactory::RegisterSoft(CKM_ECDSA, Make<ECCECDSAPrvSoftSign>);
    ok &= AlgFactory::RegisterSoft(CKM_ECDSA_SHA1, Make<ECCECDSASHA1PrvSoftSign>);
    ok &= AlgFactory::RegisterSoft(CKM_ECDSA, Make<ECCECDSAPubSoftVerify>);
    ok &= AlgFactory::RegisterSoft(CKM_ECDSA_SHA1, Make<ECCECDSASHA1PubSoftVerify>);
    return ok;
}();

}  // namespace
