// Host key generation and ECDSA signing through the algorithm classes, as a
// session runs them: one single-use generator per key, one signer per key.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "alg/ecc_soft.h"
#include "alg/keygen_soft.h"
#include "alg/keypair_soft.h"
#include "common/objects/obj_attr.h"
#include "common/util/random.h"

namespace {

using Key = std::shared_ptr<IObj>;

// EcObj sets these bytes as CKA_EC_PARAMS, the PKCS#11 attribute that names the curve, on both
// halves of each pair.
const std::vector<uint8_t> kP256Params = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                          0xCE, 0x3D, 0x03, 0x01, 0x07};

// Builds the template of a key still to be generated: class, type and storage only. The shared
// object stays with the caller, which is how the ECDSA benchmark can hand the same private object
// to the signer after generation.
Key KeyObj(CK_OBJECT_CLASS cls, CK_KEY_TYPE type) {
    auto obj = std::make_shared<IObj>();
    const CK_ULONG c = cls;
    const CK_ULONG t = type;
    // CKA_TOKEN false means a session object in PKCS#11 terms, not one stored on a token.
    const CK_BBOOL token = CK_FALSE;
    SetAttrUlong(obj.get(), CKA_CLASS, &c);
    SetAttrUlong(obj.get(), CKA_KEY_TYPE, &t);
    SetAttrBool(obj.get(), CKA_TOKEN, &token);
    return obj;
}

Key EcObj(CK_OBJECT_CLASS cls) {
    Key obj = KeyObj(cls, CKK_EC);
    SetAttrBytes(obj.get(), CKA_EC_PARAMS, kP256Params);
    return obj;
}

// Both templates are built anew inside the loop, so each measured time includes that set-up as
// well as the generator's construction and destruction. The modulus size is set on the public half
// alone.
void BM_RsaKeyPair(benchmark::State& state) {
    const CK_ULONG bits = static_cast<CK_ULONG>(state.range(0));
    CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    for (auto _ : state) {
        Key pub = KeyObj(CKO_PUBLIC_KEY, CKK_RSA);
        SetAttrModulusBits(pub.get(), &bits);
        Key prv = KeyObj(CKO_PRIVATE_KEY, CKK_RSA);
        GenerateKeyPairRSASoft alg;
        // Execute runs only if Init succeeded. It gets no buffers, since the key objects were
        // already handed to Init.
        if (alg.Init(&mech, pub, prv) != CKR_OK ||
            alg.Execute(nullptr, 0, nullptr, nullptr) != CKR_OK) {
            state.SkipWithError("RSA generation failed");
            return;
        }
    }
}
BENCHMARK(BM_RsaKeyPair)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_EcKeyPairP256(benchmark::State& state) {
    CK_MECHANISM mech{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    for (auto _ : state) {
        Key pub = EcObj(CKO_PUBLIC_KEY);
        Key prv = EcObj(CKO_PRIVATE_KEY);
        GenerateKeyPairECCSoft alg;
        if (alg.Init(&mech, pub, prv) != CKR_OK ||
            alg.Execute(nullptr, 0, nullptr, nullptr) != CKR_OK) {
            state.SkipWithError("EC generation failed");
            return;
        }
    }
}
BENCHMARK(BM_EcKeyPairP256)->Unit(benchmark::kMicrosecond);

// A P-256 pair generated once; the benchmark signs 20-byte hashes.
void BM_EcdsaSignP256Soft(benchmark::State& state) {
    CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    Key pub = EcObj(CKO_PUBLIC_KEY);
    Key prv = EcObj(CKO_PRIVATE_KEY);
    GenerateKeyPairECCSoft pair;
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    ECCECDSAPrvSoftSign signer;
    // The order matters: the signer takes its key from prv, whose template has no key value until
    // the pair's Execute has run.
    if (pair.Init(&gen, pub, prv) != CKR_OK ||
        pair.Execute(nullptr, 0, nullptr, nullptr) != CKR_OK ||
        signer.Init(&ecdsa, prv) != CKR_OK) {
        state.SkipWithError("no P-256 key");
        return;
    }
    uint8_t hash[20];
    GenRandomBytes(hash, sizeof(hash));
    // A PKCS#11 ECDSA signature is r and s side by side, 2 x 32 = 64 bytes for P-256.
    uint8_t sig[64];
    for (auto _ : state) {
        // The length is passed by address, so it is set to the full 64 bytes again before each
        // signature.
        uint32_t len = sizeof(sig);
        benchmark::DoNotOptimize(signer.Execute(hash, sizeof(hash), sig, &len));
    }
}
BENCHMARK(BM_EcdsaSignP256Soft)->Unit(benchmark::kMicrosecond);

// The template holds no CKA_VALUE_LEN, so the key size is left to the generator.
void BM_AesKeyGen(benchmark::State& state) {
    CK_MECHANISM mech{CKM_AES_KEY_GEN, nullptr, 0};
    for (auto _ : state) {
        Key key = KeyObj(CKO_SECRET_KEY, CKK_AES);
        GenerateKeyAESSoft alg;
        if (alg.Init(&mech, key) != CKR_OK || alg.Execute(nullptr, 0, nullptr, nullptr) != CKR_OK) {
            state.SkipWithError("AES generation failed");
            return;
        }
    }
}
BENCHMARK(BM_AesKeyGen)->Unit(benchmark::kMicrosecond);

}  // namespace
