/*
 * Times P-256 signing, verification and key generation through the EC arithmetic layer with Google
 * Benchmark. Each benchmark makes its own key before its timed loop and skips with an error if
 * that fails, so nothing is shared between them. Signing and verifying work on a random 20-byte
 * hash that stays the same for the whole run.
 */
#include <benchmark/benchmark.h>
#include <openssl/obj_mac.h>

#include <vector>

#include "alg/ec_arith.h"
#include "common/util/random.h"

namespace {

// A P-256 key with a fresh private value.
bool MakeP256Key(EcKey* key) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    // The && chain stops at the first failure, so a key is not generated without a curve group.
    const bool ok = group != nullptr && key->SetGroup(group) && EcGenerateKey(key, nullptr, 0) == 1;
    // EC_GROUP_free accepts null, so this one call serves both the success and the failure path.
    EC_GROUP_free(group);
    return ok;
}

void BM_EcdsaSignP256(benchmark::State& state) {
    EcKey key;
    if (!MakeP256Key(&key)) {
        state.SkipWithError("no P-256 key");
        return;
    }
    uint8_t hash[20];
    GenRandomBytes(hash, sizeof(hash));
    // Room for r and s, each as long as the group order: 2 * 32 = 64 bytes on P-256.
    std::vector<uint8_t> sig(2 * key.OrderBytes());
    for (auto _ : state) {
        // The length goes in by pointer, so it is set back to the full buffer size before every
        // signature.
        uint32_t len = static_cast<uint32_t>(sig.size());
        benchmark::DoNotOptimize(EcdsaSignRaw(hash, sizeof(hash), sig.data(), &len, &key));
    }
}
BENCHMARK(BM_EcdsaSignP256);

void BM_EcdsaVerifyP256(benchmark::State& state) {
    EcKey key;
    if (!MakeP256Key(&key)) {
        state.SkipWithError("no P-256 key");
        return;
    }
    uint8_t hash[20];
    GenRandomBytes(hash, sizeof(hash));
    std::vector<uint8_t> sig(2 * key.OrderBytes());
    uint32_t len = static_cast<uint32_t>(sig.size());
    // Signed once outside the loop, so that the timed part is verification alone.
    if (EcdsaSignRaw(hash, sizeof(hash), sig.data(), &len, &key) != 1) {
        state.SkipWithError("signing failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            EcdsaVerifyRaw(hash, sizeof(hash), sig.data(), static_cast<int>(len), &key));
    }
}
BENCHMARK(BM_EcdsaVerifyP256);

void BM_EcGenerateKeyP256(benchmark::State& state) {
    EcKey key;
    if (!MakeP256Key(&key)) {
        state.SkipWithError("no P-256 key");
        return;
    }
    for (auto _ : state) {
        // The same key object is reused, so its private value changes while the curve group set
        // above stays.
        benchmark::DoNotOptimize(EcGenerateKey(&key, nullptr, 0));
    }
}
BENCHMARK(BM_EcGenerateKeyP256);

}  // namespace
