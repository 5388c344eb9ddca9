/*
 * Generates RSA, EC and Diffie-Hellman key pairs in host memory. For each family Init runs the
 * shared template check and keeps the two key objects, and Execute, which fails without them,
 * reads the parameters, generates the pair and writes the results back as attributes. RSA and
 * Diffie-Hellman use mbedTLS and write their numbers through WriteMpi, while EC works through
 * EcKey and OpenSSL big numbers. Execute writes attributes one after another and stops at the
 * first error, so after a failure the objects may be partly filled. Static initialization
 * registers the four mechanisms with AlgFactory.
 */
#include "alg/keypair_soft.h"

#include "alg/alg_factory.h"
#include "alg/ec_arith.h"
#include "alg/ecc_soft.h"
#include "common/objects/obj_attr.h"
#include "common/util/random.h"
#include "common/util/secure_bytes.h"

#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>
#include <openssl/bn.h>

#include <utility>
#include <vector>

namespace {

constexpr int kRsaPublicExponent = 65537;
// The largest RSA or DH value written; bounds every buffer here.
constexpr size_t kMaxValueLen = 4096;

// Reads CKA_TOKEN of both objects.
CK_RV ReadTokenFlags(const IObj* publicKey, const IObj* privateKey, CK_BBOOL* pubToken,
                     CK_BBOOL* prvToken) {
    CK_RV rv = GetAttrToken(publicKey, pubToken);
    if (rv != CKR_OK) {
        return rv;
    }
    return GetAttrToken(privateKey, prvToken);
}

// x at its minimal length into obj's attribute.
CK_RV WriteMpi(IObj* obj, CK_ATTRIBUTE_TYPE type, const mbedtls_mpi* x) {
    // Leading zero bytes are not counted, so a value whose top byte happens to be zero is stored
    // one byte shorter. Code that needs a fixed width must pad on the left itself.
    const size_t len = mbedtls_mpi_size(x);
    if (len > kMaxValueLen) {
        return CKR_GENERAL_ERROR;
    }
    // Private exponents and primes pass through this buffer too, hence SecureBytes rather than a
    // plain vector.
    SecureBytes value(len);
    if (mbedtls_mpi_write_binary(x, value.data(), len) != 0) {
        return CKR_GENERAL_ERROR;
    }
    return SetAttrBytes(obj, type, value);
}

}  // namespace

// The token-side generators call this as well, so a wrong template gives the same code from both.
// A family with a single mechanism passes it as both mechA and mechB.
CK_RV CheckKeyPairTemplate(const CK_MECHANISM* mechanism, const IObj* publicKey,
                           const IObj* privateKey, CK_MECHANISM_TYPE mechA,
                           CK_MECHANISM_TYPE mechB, CK_KEY_TYPE keyType) {
    if (mechanism == nullptr || publicKey == nullptr || privateKey == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (mechanism->mechanism != mechA && mechanism->mechanism != mechB) {
        return CKR_ARGUMENTS_BAD;
    }
    struct Expected {
        const IObj* obj;
        CK_ULONG cls;
    };
    const Expected kClasses[] = {{publicKey, CKO_PUBLIC_KEY}, {privateKey, CKO_PRIVATE_KEY}};
    // Both classes are checked before either key type, so a wrong class on the private object is
    // reported ahead of a wrong key type on the public one.
    for (const Expected& e : kClasses) {
        CK_ULONG cls = CKO_VENDOR_DEFINED;
        const CK_RV rv = GetAttrClass(e.obj, &cls);
        if (rv != CKR_OK) {
            return rv;
        }
        if (cls != e.cls) {
            return CKR_ARGUMENTS_BAD;
        }
    }
    for (const Expected& e : kClasses) {
        CK_ULONG type = CKK_VENDOR_DEFINED;
        const CK_RV rv = GetAttrKeyType(e.obj, &type);
        if (rv != CKR_OK) {
            return rv;
        }
        if (type != keyType) {
            return CKR_ARGUMENTS_BAD;
        }
    }
    return CKR_OK;
}

// ---- RSA ----

GenerateKeyPairRSASoft::GenerateKeyPairRSASoft() = default;
GenerateKeyPairRSASoft::~GenerateKeyPairRSASoft() = default;
GenerateKeyPairRSAX931Soft::~GenerateKeyPairRSAX931Soft() = default;

CK_RV GenerateKeyPairRSASoft::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> pub,
                                   std::shared_ptr<IObj> prv) {
    const CK_RV rv = CheckKeyPairTemplate(mechanism, pub.get(), prv.get(),
                                          CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_X9_31_KEY_PAIR_GEN,
                                          CKK_RSA);
    if (rv != CKR_OK) {
        return rv;
    }
    // Reached only with both templates accepted, so the two members are replaced together or not
    // at all.
    publicKey = std::move(pub);
    privateKey = std::move(prv);
    return CKR_OK;
}

CK_RV GenerateKeyPairRSASoft::Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    if (!publicKey || !privateKey) {
        return CKR_GENERAL_ERROR;
    }
    CK_BBOOL pubToken = CK_FALSE;
    CK_BBOOL prvToken = CK_FALSE;
    CK_RV rv = ReadTokenFlags(publicKey.get(), privateKey.get(), &pubToken, &prvToken);
    if (rv != CKR_OK) {
        return rv;
    }
    // One token object is enough to refuse the pair, since this class only produces keys in host
    // memory.
    if (pubToken == CK_TRUE || prvToken == CK_TRUE) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    CK_ULONG bits = 0;
    if (GetAttrModulusBits(publicKey.get(), &bits) != CKR_OK) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    // The limit is 4096 * 8 = 32768 bits. It also keeps the later cast to unsigned int from
    // cutting the value.
    if (bits > kMaxValueLen * 8) {
        return CKR_GENERAL_ERROR;
    }

    // The destructor releases the context on every return below, including those in the middle of
    // the attribute writes.
    struct RsaContext {
        RsaContext() { mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0); }
        ~RsaContext() { mbedtls_rsa_free(&ctx); }
        mbedtls_rsa_context ctx;
    } rsa;
    // On success this fills in the primes and the CRT values along with N, E and D, so nothing has
    // to be derived before writing. mbedTLS refuses a bit count of 0 or an odd one.
    if (mbedtls_rsa_gen_key(&rsa.ctx, CtrDrbgRandom, nullptr, static_cast<unsigned int>(bits),
                            kRsaPublicExponent) != 0) {
        return CKR_GENERAL_ERROR;
    }

    struct Write {
        IObj* obj;
        CK_ATTRIBUTE_TYPE type;
        const mbedtls_mpi* value;
    };
    IObj* pub = publicKey.get();
    IObj* prv = privateKey.get();
    // The modulus and public exponent go into both objects; everything that reveals the private
    // key goes into the private object only. The entries point into rsa, which must outlive the
    // loop.
    const Write kWrites[] = {
        {pub, CKA_MODULUS, &rsa.ctx.N},          {prv, CKA_MODULUS, &rsa.ctx.N},
        {pub, CKA_PUBLIC_EXPONENT, &rsa.ctx.E},  {prv, CKA_PUBLIC_EXPONENT, &rsa.ctx.E},
        {prv, CKA_PRIVATE_EXPONENT, &rsa.ctx.D}, {prv, CKA_PRIME_1, &rsa.ctx.P},
        {prv, CKA_PRIME_2, &rsa.ctx.Q},          {prv, CKA_EXPONENT_1, &rsa.ctx.DP},
        {prv, CKA_EXPONENT_2, &rsa.ctx.DQ},      {prv, CKA_COEFFICIENT, &rsa.ctx.QP},
    };
    for (const Write& w : kWrites) {
        rv = WriteMpi(w.obj, w.type, w.value);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    return CKR_OK;
}

// ---- EC ----

GenerateKeyPairECCSoft::GenerateKeyPairECCSoft() = default;
GenerateKeyPairECCSoft::~GenerateKeyPairECCSoft() = default;

CK_RV GenerateKeyPairECCSoft::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> pub,
                                   std::shared_ptr<IObj> prv) {
    const CK_RV rv = CheckKeyPairTemplate(mechanism, pub.get(), prv.get(), CKM_EC_KEY_PAIR_GEN,
                                          CKM_EC_KEY_PAIR_GEN, CKK_EC);
    if (rv != CKR_OK) {
        return rv;
    }
    publicKey = std::move(pub);
    privateKey = std::move(prv);
    return CKR_OK;
}

CK_RV GenerateKeyPairECCSoft::Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    if (!publicKey || !privateKey) {
        return CKR_GENERAL_ERROR;
    }
    CK_BBOOL pubToken = CK_FALSE;
    CK_BBOOL prvToken = CK_FALSE;
    CK_RV rv = ReadTokenFlags(publicKey.get(), privateKey.get(), &pubToken, &prvToken);
    if (rv != CKR_OK) {
        return rv;
    }
    // Only a pair with both flags TRUE is refused here, unlike RSA above, where one is enough.
    if (pubToken == CK_TRUE && prvToken == CK_TRUE) {
        return CKR_ARGUMENTS_BAD;
    }
    std::vector<uint8_t> params;
    rv = GetAttrEcParams(publicKey.get(), params);
    if (rv != CKR_OK) {
        return rv;
    }
    EcCurve curve{};
    // The curve comes from the public object's parameters; the private object's are not consulted.
    if (!IdentifyEcCurve(params.data(), params.size(), &curve)) {
        return CKR_ARGUMENTS_BAD;
    }
    std::unique_ptr<EcKey> key;
    rv = NewEcKeyOnCurve(curve, &key);
    // Any failure to set up the key is reported as CKR_HOST_MEMORY, whatever code came back.
    if (rv != CKR_OK) {
        return CKR_HOST_MEMORY;
    }
    if (EcGenerateKey(key.get(), nullptr, 0) != 1) {
        return CKR_GENERAL_ERROR;
    }

    const BIGNUM* d = key->Private();
    if (d == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    // The private value is stored at its minimal length. On P-256 it is normally 32 bytes, but a
    // value below 2^248 takes 31 or fewer, so a reader must not assume the field width.
    SecureBytes value(static_cast<size_t>(BN_num_bytes(d)));
    if (BN_bn2bin(d, value.data()) != static_cast<int>(value.size())) {
        return CKR_GENERAL_ERROR;
    }
    rv = SetAttrValue(privateKey.get(), value);
    if (rv != CKR_OK) {
        return rv;
    }

    // x and y each at the field width, so a coordinate with leading zero
    // bytes keeps its place.
    std::vector<uint8_t> point(2 * static_cast<size_t>(curve.keyBytes));
    // The buffer is twice the field width: 64 bytes for P-256, 48 for P-192. Any other answer
    // means the point was not written in full.
    if (key->PublicToRaw(point.data(), point.size()) != point.size()) {
        return CKR_GENERAL_ERROR;
    }
    return SetAttrBytes(publicKey.get(), CKA_EC_POINT, point);
}

// ---- DH ----

GenerateKeyPairDHSoft::GenerateKeyPairDHSoft() {
    // Initialized here so that the destructor can free the context even when Execute never ran.
    mbedtls_dhm_init(&dhContext);
}

GenerateKeyPairDHSoft::~GenerateKeyPairDHSoft() {
    mbedtls_dhm_free(&dhContext);
}

CK_RV GenerateKeyPairDHSoft::Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> pub,
                                  std::shared_ptr<IObj> prv) {
    const CK_RV rv = CheckKeyPairTemplate(mechanism, pub.get(), prv.get(),
                                          CKM_DH_PKCS_KEY_PAIR_GEN, CKM_DH_PKCS_KEY_PAIR_GEN,
                                          CKK_DH);
    if (rv != CKR_OK) {
        return rv;
    }
    publicKey = std::move(pub);
    privateKey = std::move(prv);
    return CKR_OK;
}

CK_RV GenerateKeyPairDHSoft::Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    if (!publicKey || !privateKey) {
        return CKR_GENERAL_ERROR;
    }
    std::vector<uint8_t> prime;
    std::vector<uint8_t> base;
    // An unreadable prime or base gives CKR_GENERAL_ERROR, while one that is present but empty
    // counts as a template error.
    if (GetAttrPrime(publicKey.get(), prime) != CKR_OK) {
        return CKR_GENERAL_ERROR;
    }
    if (prime.empty()) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (GetAttrBase(publicKey.get(), base) != CKR_OK) {
        return CKR_GENERAL_ERROR;
    }
    if (base.empty()) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    CK_ULONG valueBits = 0;
    // The attribute must be readable even to ask for the default length, which is requested with
    // the value 0.
    if (GetAttrValueBits(privateKey.get(), &valueBits) != CKR_OK) {
        return CKR_GENERAL_ERROR;
    }
    if (prime.size() > kMaxValueLen || base.size() > kMaxValueLen) {
        return CKR_GENERAL_ERROR;
    }

    // The context is a member, so a second Execute would otherwise start with the earlier run's
    // private value and parameters still in it.
    mbedtls_dhm_free(&dhContext);
    mbedtls_dhm_init(&dhContext);
    if (mbedtls_mpi_read_binary(&dhContext.P, prime.data(), prime.size()) != 0 ||
        mbedtls_mpi_read_binary(&dhContext.G, base.data(), base.size()) != 0) {
        return CKR_GENERAL_ERROR;
    }
    // The length is taken from the number, not from the attribute: a 129-byte prime that starts
    // with one zero byte and a non-zero second byte gives 128.
    dhContext.len = mbedtls_mpi_size(&dhContext.P);
    // A prime made up only of zero bytes passes the earlier empty test and is caught here.
    if (dhContext.len == 0) {
        return CKR_GENERAL_ERROR;
    }
    // The bit count is rounded down to whole bytes: 160 gives 20, and so does 165.
    const size_t privateLen = valueBits == 0 ? dhContext.len : valueBits / 8;
    std::vector<uint8_t> publicValue(dhContext.len);
    // mbedTLS requires an output buffer no longer than dhContext.len. The bytes written to
    // publicValue are not used further; the attributes below come from GX and X in the context.
    if (mbedtls_dhm_make_public(&dhContext, static_cast<int>(privateLen), publicValue.data(),
                                publicValue.size(), CtrDrbgRandom, nullptr) != 0) {
        return CKR_GENERAL_ERROR;
    }

    // The private object gets its own copy of the prime and base, byte for byte as the caller gave
    // them. Each later write runs only while rv is still CKR_OK, so the first error is the one
    // returned.
    CK_RV rv = SetAttrBytes(privateKey.get(), CKA_PRIME, prime);
    if (rv == CKR_OK) {
        rv = SetAttrBytes(privateKey.get(), CKA_BASE, base);
    }
    if (rv == CKR_OK) {
        rv = WriteMpi(publicKey.get(), CKA_VALUE, &dhContext.GX);
    }
    if (rv == CKR_OK) {
        rv = WriteMpi(privateKey.get(), CKA_VALUE, &dhContext.X);
    }
    return rv;
}

namespace {

template <class T>
Alg* Make() {
    return new T;
}

// Both RSA mechanisms are listed because each has its own class, although the two share Init and
// Execute.
const bool kKeyPairRegistered = [] {
    bool ok = AlgFactory::RegisterSoft(CKM_RSA_PKCS_KEY_PAIR_GEN, Make<GenerateKeyPairRSASoft>);
    ok &= AlgFactory::RegisterSoft(CKM_RSA_X9_31_KEY_PAIR_GEN, Make<GenerateKeyPairRSAX931Soft>);
    ok &= AlgFactory::RegisterSoft(CKM_EC_KEY_PAIR_GEN, Make<GenerateKeyPairECCSoft>);
    ok &= AlgFactory::RegisterSoft(CKM_DH_PKCS_KEY_PAIR_GEN, Make<GenerateKeyPairDHSoft>);
    return ok;
}();

}  // namespace
