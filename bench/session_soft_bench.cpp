// The module's own cost on software operations: SHA-256 through C_Digest
// and AES-256-CBC through C_Encrypt over 1 MiB, against the bare mbed TLS
// calls over the same data. Each iteration times both, one after the
// other, so the ratio comes from one run under one machine load; the
// counters report the module's overhead in percent (goal: at most 10), for
// the data call alone and with its Init (each call holds one slot
// transaction, whose release pauses).
// The card (in-process) leaves SHA-256 out of its algorithm list, so the
// digest is computed on the host as for any card without it. Run in a
// private IPC namespace:
//   testing/sandbox.sh build/bench/csp11_bench_card --benchmark_filter=Session
#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/session_bench_setup.h"
#include "common/token/module_settings.h"
#include "vcard/card.h"
#include "vcard/card_settings.h"
#include "vcard/transport/pcsc_standin.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// A reader name the module serves.
constexpr const char* kReader = "Orlimar KavelWren 00 00";
constexpr CK_ULONG kMiB = 1u << 20;

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + seed);
    return b;
}

// The module in-process over a virtual card without card SHA-256.
session_bench::BenchSession Setup() {
    setenv(kSettingsPathEnv, CSP11_SOURCE_DIR "/etc/CorvaneNexusCsp11_Wrenauto.conf", 0);
    vcard::pcsc_standin::Reset();
    vcard::CardSettings settings = vcard::CardSettings::ForProfile("aes");
    settings.DropAlgorithms({CKM_SHA256});
    vcard::pcsc_standin::AddReader(kReader);
    vcard::pcsc_standin::InsertCard(kReader, std::make_shared<vcard::Card>(settings));
    return session_bench::OpenLoggedIn(kReader);
}

void TearDown() {
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    vcard::pcsc_standin::Reset();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// overhead_pct: the data call against the bare library; with_init_pct: the
// Init and the data call together.
void Report(benchmark::State& state, Clock::duration init, Clock::duration call,
            Clock::duration bare) {
    const double n = double(state.iterations());
    if (n == 0 || bare.count() == 0) return;
    state.counters["init_ms"] = 1e3 * Seconds(init) / n;
    state.counters["call_ms"] = 1e3 * Seconds(call) / n;
    state.counters["mbedtls_ms"] = 1e3 * Seconds(bare) / n;
    state.counters["overhead_pct"] = 100.0 * (Seconds(call) / Seconds(bare) - 1.0);
    state.counters["with_init_pct"] = 100.0 * (Seconds(init + call) / Seconds(bare) - 1.0);
}

void BM_SessionDigestSha256VsMbedTls(benchmark::State& state) {
    const session_bench::BenchSession s = Setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        TearDown();
        return;
    }
    Bytes in = Pattern(kMiB, 7);
    uint8_t moduleOut[32];
    uint8_t bareOut[32];
    CK_MECHANISM mech = {CKM_SHA256, nullptr, 0};
    Clock::duration init{};
    Clock::duration call{};
    Clock::duration bare{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        CK_ULONG len = sizeof(moduleOut);
        if (C_DigestInit(s.handle, &mech) != CKR_OK) {
            state.SkipWithError("C_DigestInit failed");
            break;
        }
        const auto tInit = Clock::now();
        if (C_Digest(s.handle, in.data(), kMiB, moduleOut, &len) != CKR_OK) {
            state.SkipWithError("C_Digest failed");
            break;
        }
        const auto t1 = Clock::now();
        mbedtls_sha256_ret(in.data(), kMiB, bareOut, 0);
        const auto t2 = Clock::now();
        init += tInit - t0;
        call += t1 - tInit;
        bare += t2 - t1;
        benchmark::DoNotOptimize(moduleOut);
        benchmark::DoNotOptimize(bareOut);
    }
    if (memcmp(moduleOut, bareOut, sizeof(bareOut)) != 0) state.SkipWithError("digests differ");
    Report(state, init, call, bare);
    TearDown();
}
BENCHMARK(BM_SessionDigestSha256VsMbedTls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionEncryptAes256CbcVsMbedTls(benchmark::State& state) {
    const session_bench::BenchSession s = Setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        TearDown();
        return;
    }
    const Bytes key = Pattern(32, 3);
    const Bytes iv = Pattern(16, 5);
    const CK_OBJECT_HANDLE hKey = session_bench::AddSessionSecretKey(CKK_AES, key);
    Bytes in = Pattern(kMiB, 9);
    Bytes moduleOut(kMiB);
    Bytes bareOut(kMiB);
    CK_MECHANISM mech = {CKM_AES_CBC, const_cast<uint8_t*>(iv.data()), iv.size()};
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key.data(), 256);
    Clock::duration init{};
    Clock::duration call{};
    Clock::duration bare{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        CK_ULONG len = moduleOut.size();
        if (C_EncryptInit(s.handle, &mech, hKey) != CKR_OK) {
            state.SkipWithError("C_EncryptInit failed");
            break;
        }
        const auto tInit = Clock::now();
        if (C_Encrypt(s.handle, in.data(), kMiB, moduleOut.data(), &len) != CKR_OK) {
            state.SkipWithError("C_Encrypt failed");
            break;
        }
        const auto t1 = Clock::now();
        init += tInit - t0;
        uint8_t chain[16];
        memcpy(chain, iv.data(), sizeof(chain));
        mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, kMiB, chain, in.data(), bareOut.data());
        const auto t2 = Clock::now();
        call += t1 - tInit;
        bare += t2 - t1;
        benchmark::DoNotOptimize(moduleOut.data());
        benchmark::DoNotOptimize(bareOut.data());
    }
    if (moduleOut != bareOut) state.SkipWithError("ciphertexts differ");
    mbedtls_aes_free(&aes);
    Report(state, init, call, bare);
    TearDown();
}
BENCHMARK(BM_SessionEncryptAes256CbcVsMbedTls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

