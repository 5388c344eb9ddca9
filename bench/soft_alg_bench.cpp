// Throughput of the software algorithm classes against the bare library
// calls they wrap: AES-CBC and HMAC-SHA-256 over 1 MiB, RSA-2048 PKCS#1
// v1.5 signing and verification.
#include <benchmark/benchmark.h>

#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <mbedtls/rsa.h>

#include <memory>
#include <vector>

#include "alg/alg_factory.h"
#include "alg/cipher_soft.h"
#include "alg/hmac_soft.h"
#include "alg/rsa_prv_soft.h"
#include "alg/rsa_pub_soft.h"
#include "common/objects/obj_attr.h"
#include "common/util/random.h"

namespace {

constexpr uint32_t kMiB = 1u << 20;
// A 19-byte DER prefix and the 32-byte hash. The benchmarks fill this length with random bytes,
// which works because CKM_RSA_PKCS and MBEDTLS_MD_NONE pad the input as given.
constexpr size_t kDigestInfoLen = 51;  // SHA-256 DigestInfo

using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(size_t n) {
    Bytes b(n);
    GenRandomBytes(b.data(), static_cast<int32_t>(n));
    return b;
}

// Makes a session object (CKA_TOKEN false) with just a class and a value. It sets no key type, so
// the same helper serves the AES and the HMAC class.
std::shared_ptr<IObj> SecretKey(const Bytes& value) {
    auto key = std::make_shared<IObj>();
    const CK_ULONG cls = CKO_SECRET_KEY;
    const CK_BBOOL no = CK_FALSE;
    SetAttrUlong(key.get(), CKA_CLASS, &cls);
    SetAttrBool(key.get(), CKA_TOKEN, &no);
    SetAttrValue(key.get(), value);
    return key;
}

// Init runs once before the loop, so only Execute is timed and the key setup done in Init is left
// out. The 16-byte key makes this AES-128, as in BM_AesCbcBare; the two are only comparable while
// key size and data length match.
void BM_AesCbcClass(benchmark::State& state) {
    const Bytes key = RandomBytes(16);
    Bytes iv = RandomBytes(16);
    const Bytes in = RandomBytes(kMiB);
    Bytes out(kMiB);
    AESCBCSoftEnc alg;
    CK_MECHANISM mech{CKM_AES_CBC, iv.data(), iv.size()};
    if (alg.Init(&mech, SecretKey(key)) != CKR_OK) {
        state.SkipWithError("init failed");
        return;
    }
    for (auto _ : state) {
        uint32_t len = kMiB;
        benchmark::DoNotOptimize(alg.Execute(in.data(), kMiB, out.data(), &len));
    }
    // The product is taken in 64 bits: at 4096 iterations of 1 MiB it reaches 2^32, which 32 bits
    // could not hold.
    state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}
BENCHMARK(BM_AesCbcClass);

void BM_AesCbcBare(benchmark::State& state) {
    const Bytes key = RandomBytes(16);
    Bytes iv = RandomBytes(16);
    const Bytes in = RandomBytes(kMiB);
    Bytes out(kMiB);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_enc(&ctx, key.data(), 128);
    for (auto _ : state) {
        // The library writes the last ciphertext block back into iv, so each pass chains on from
        // the one before. The output changes from pass to pass but the amount of work does not.
        benchmark::DoNotOptimize(
            mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, kMiB, iv.data(), in.data(), out.data()));
    }
    mbedtls_aes_free(&ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}
BENCHMARK(BM_AesCbcBare);

void BM_HmacSha256Class(benchmark::State& state) {
    const Bytes key = RandomBytes(32);
    const Bytes in = RandomBytes(kMiB);
    uint8_t mac[32];
    SHA256HmacSignSoft alg;
    CK_MECHANISM mech{CKM_SHA256_HMAC, nullptr, 0};
    if (alg.Init(&mech, SecretKey(key)) != CKR_OK) {
        state.SkipWithError("init failed");
        return;
    }
    for (auto _ : state) {
        uint32_t len = sizeof(mac);
        benchmark::DoNotOptimize(alg.Execute(in.data(), kMiB, mac, &len));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}
BENCHMARK(BM_HmacSha256Class);

// The one-shot call sets up its context and key inside the loop, while BM_HmacSha256Class calls
// Init before its own. Against the 16384 blocks of 64 bytes in 1 MiB, the few extra blocks for the
// key hardly count.
void BM_HmacSha256Bare(benchmark::State& state) {
    const Bytes key = RandomBytes(32);
    const Bytes in = RandomBytes(kMiB);
    uint8_t mac[32];
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    for (auto _ : state) {
        benchmark::DoNotOptimize(mbedtls_md_hmac(info, key.data(), key.size(), in.data(), kMiB, mac));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}
BENCHMARK(BM_HmacSha256Bare);

// One RSA-2048 key as a library context and as key objects.
struct RsaFixture {
    mbedtls_rsa_context ctx;
    std::shared_ptr<IObj> priv;
    std::shared_ptr<IObj> pub;
    // Set last, once the key and both objects are complete. If key generation fails it stays false
    // and priv and pub stay null, so the benchmarks test it before they use either.
    bool ok = false;

    RsaFixture() {
        // Must come before anything that can fail, since the destructor frees ctx even when key
        // generation did not succeed.
        mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
        if (mbedtls_rsa_gen_key(&ctx, CtrDrbgRandom, nullptr, 2048, 65537) != 0) {
            return;
        }
        priv = Object(CKO_PRIVATE_KEY);
        pub = Object(CKO_PUBLIC_KEY);
        // The private object receives all eight parts, the public one just the modulus and the
        // public exponent. The pointers lead into ctx, so the table can only be read after the key
        // has been generated.
        const struct {
            CK_ATTRIBUTE_TYPE type;
            const mbedtls_mpi* x;
            bool isPublic;
        } kParts[] = {
            {CKA_MODULUS, &ctx.N, true},       {CKA_PUBLIC_EXPONENT, &ctx.E, true},
            {CKA_PRIVATE_EXPONENT, &ctx.D, false}, {CKA_PRIME_1, &ctx.P, false},
            {CKA_PRIME_2, &ctx.Q, false},      {CKA_EXPONENT_1, &ctx.DP, false},
            {CKA_EXPONENT_2, &ctx.DQ, false},  {CKA_COEFFICIENT, &ctx.QP, false},
        };
        for (const auto& part : kParts) {
            // The buffer has the number's exact size, so the big-endian value has no leading zero
            // bytes: 65537 becomes the three bytes 01 00 01, and the modulus takes 256.
            Bytes value(mbedtls_mpi_size(part.x));
            mbedtls_mpi_write_binary(part.x, value.data(), value.size());
            SetAttrBytes(priv.get(), part.type, value);
            if (part.isPublic) {
                SetAttrBytes(pub.get(), part.type, value);
            }
        }
        ok = true;
    }
    ~RsaFixture() { mbedtls_rsa_free(&ctx); }

    static std::shared_ptr<IObj> Object(CK_OBJECT_CLASS cls) {
        auto obj = std::make_shared<IObj>();
        const CK_ULONG c = cls;
        const CK_ULONG type = CKK_RSA;
        const CK_BBOOL no = CK_FALSE;
        SetAttrUlong(obj.get(), CKA_CLASS, &c);
        SetAttrUlong(obj.get(), CKA_KEY_TYPE, &type);
        SetAttrBool(obj.get(), CKA_TOKEN, &no);
        return obj;
    }
};

// The key is generated on the first call, which each RSA benchmark makes before its loop, so
// generation is never timed and a run filtered to AES or HMAC does not pay for it. All RSA
// benchmarks share this one key, which keeps their figures comparable. Keep handing it out by
// reference: a copy would share the context's number buffers, and both destructors would free
// them.
RsaFixture& Rsa() {
    static RsaFixture fixture;
    return fixture;
}

void BM_Rsa2048SignClass(benchmark::State& state) {
    RsaFixture& rsa = Rsa();
    const Bytes data = RandomBytes(kDigestInfoLen);
    Bytes sig(256);
    RSAPKCSPrvSoftSign alg;
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    // The order matters: ok is tested first, so Init is not called with the null priv of a failed
    // fixture.
    if (!rsa.ok || alg.Init(&mech, rsa.priv) != CKR_OK) {
        state.SkipWithError("no key");
        return;
    }
    for (auto _ : state) {
        uint32_t len = static_cast<uint32_t>(sig.size());
        benchmark::DoNotOptimize(alg.Execute(data.data(), kDigestInfoLen, sig.data(), &len));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rsa2048SignClass);

// As a session runs it: the factory makes and initialises an object (the
// key loaded from the object's attributes) for each signature.
void BM_Rsa2048SignClassWithInit(benchmark::State& state) {
    RsaFixture& rsa = Rsa();
    const Bytes data = RandomBytes(kDigestInfoLen);
    Bytes sig(256);
    AlgFactory factory(nullptr);
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    if (!rsa.ok) {
        state.SkipWithError("no key");
        return;
    }
    for (auto _ : state) {
        Alg* alg = nullptr;
        factory.CreateSign(&mech, rsa.priv, &alg);
        // Takes ownership of the object CreateSign hands out through the raw pointer, so it is
        // destroyed at the end of each pass. Its destruction is therefore part of the measured
        // time, along with creation and Init.
        std::unique_ptr<Alg> owned(alg);
        uint32_t len = static_cast<uint32_t>(sig.size());
        benchmark::DoNotOptimize(owned->Execute(data.data(), kDigestInfoLen, sig.data(), &len));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rsa2048SignClassWithInit);

// Signs with the shared context throughout, so values the library keeps in it between calls, such
// as those for blinding, are reused. BM_Rsa2048SignBareFreshContext shows the cost without that
// reuse.
void BM_Rsa2048SignBare(benchmark::State& state) {
    RsaFixture& rsa = Rsa();
    const Bytes data = RandomBytes(kDigestInfoLen);
    Bytes sig(256);
    if (!rsa.ok) {
        state.SkipWithError("no key");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(mbedtls_rsa_rsassa_pkcs1_v15_sign(
            &rsa.ctx, CtrDrbgRandom, nullptr, MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE,
            kDigestInfoLen, data.data(), sig.data()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rsa2048SignBare);

// The library alone with a context made for each signature, as the
// classes make one per operation.
void BM_Rsa2048SignBareFreshContext(benchmark::State& state) {
    RsaFixture& rsa = Rsa();
    const Bytes data = RandomBytes(kDigestInfoLen);
    Bytes sig(256);
    if (!rsa.ok) {
        state.SkipWithError("no key");
        return;
    }
    for (auto _ : state) {
        mbedtls_rsa_context ctx;
        mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
        // Import copies the numbers, so freeing this context leaves the fixture's key intact. The
        // CRT values are not passed in; mbedtls_rsa_complete derives them, and that work is timed
        // with the signature.
        mbedtls_rsa_import(&ctx, &rsa.ctx.N, &rsa.ctx.P, &rsa.ctx.Q, &rsa.ctx.D, &rsa.ctx.E);
        mbedtls_rsa_complete(&ctx);
        benchmark::DoNotOptimize(mbedtls_rsa_rsassa_pkcs1_v15_sign(
            &ctx, CtrDrbgRandom, nullptr, MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE, kDigestInfoLen,
            data.data(), sig.data()));
        mbedtls_rsa_free(&ctx);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rsa2048SignBareFreshContext);

void BM_Rsa2048VerifyClass(benchmark::State& state) {
    RsaFixture& rsa = Rsa();
    const Bytes data = RandomBytes(kDigestInfoLen);
    Bytes sig(256);
    RSAPKCSPubSoftVerify alg;
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    // The signature comes from the bare library and is checked by the class, so the loop needs
    // both to agree on the padding. It is made once here, after ok and Init have passed, and stays
    // out of the timing.
    if (!rsa.ok || alg.Init(&mech, rsa.pub) != CKR_OK ||
        mbedtls_rsa_rsassa_pkcs1_v15_sign(&rsa.ctx, CtrDrbgRandom, nullptr, MBEDTLS_RSA_PRIVATE,
                                          MBEDTLS_MD_NONE, kDigestInfoLen, data.data(),
                                          sig.data()) != 0) {
        state.SkipWithError("no key");
        return;
    }
    for (auto _ : state) {
        uint32_t len = static_cast<uint32_t>(sig.size());
        // The result is checked on each pass because a rejected signature would make the figure
        // meaningless.
        if (alg.Execute(data.data(), kDigestInfoLen, sig.data(), &len) != CKR_OK) {
            state.SkipWithError("did not verify");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rsa2048VerifyClass);

void BM_Rsa2048VerifyBare(benchmark::State& state) {
    RsaFixture& rsa = Rsa();
    const Bytes data = RandomBytes(kDigestInfoLen);
    Bytes sig(256);
    if (!rsa.ok || mbedtls_rsa_rsassa_pkcs1_v15_sign(&rsa.ctx, CtrDrbgRandom, nullptr,
                                                     MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE,
                                                     kDigestInfoLen, data.data(), sig.data()) != 0) {
        state.SkipWithError("no key");
        return;
    }
    for (auto _ : state) {
        // The public operation uses no secret and needs no blinding, so the random generator can
        // be null here, unlike in the signing calls.
        benchmark::DoNotOptimize(mbedtls_rsa_rsassa_pkcs1_v15_verify(
            &rsa.ctx, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_NONE, kDigestInfoLen,
            data.data(), sig.data()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rsa2048VerifyBare);

}  // namespace
