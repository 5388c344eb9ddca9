// On-card key-pair generation through the module's C_GenerateKeyPair
// (RSA-2048 and P-256), through pcscd and vpcd to the virtual card, against
// the time of its APDU round trips in the same run (transmit_meter.cpp). The
// host share is the generation's time outside the round trips. Each pair is
// destroyed again outside the timed span, so the card never fills. Needs the
// test bed:
//   scripts/with-virtual-card -- build/bench/csp11_bench_keypair_pcscd
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "bench/session_bench_setup.h"
#include "bench/transmit_meter.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<uint8_t> kP256Params = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                          0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr CK_ULONG kRsaBits = 2048;

void BM_OnCardKeyPairGeneration(benchmark::State& state) {
    const bool rsa = state.range(0) == 0;
    const char* reader = std::getenv("VCARD_READER");
    if (reader == nullptr) {
        state.SkipWithError("run inside scripts/with-virtual-card");
        return;
    }
    session_bench::BenchSession s = session_bench::OpenLoggedIn(reader);
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        while (C_Finalize(nullptr) == CKR_OK) {
        }
        return;
    }
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = kRsaBits;
    CK_ATTRIBUTE rsaPub[] = {{CKA_TOKEN, &yes, sizeof(yes)},
                             {CKA_MODULUS_BITS, &bits, sizeof(bits)}};
    CK_ATTRIBUTE ecPub[] = {{CKA_TOKEN, &yes, sizeof(yes)},
                            {CKA_EC_PARAMS, const_cast<uint8_t*>(kP256Params.data()),
                             kP256Params.size()}};
    CK_ATTRIBUTE prvT[] = {{CKA_TOKEN, &yes, sizeof(yes)}, {CKA_SIGN, &yes, sizeof(yes)}};
    CK_MECHANISM mech = {rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    int64_t total = 0;
    int64_t inTransmit = 0;
    int64_t commands = 0;
    for (auto _ : state) {
        transmit_meter::Reset();
        const auto start = Clock::now();
        CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, prv = CK_INVALID_HANDLE;
        const CK_RV rv = C_GenerateKeyPair(s.handle, &mech, rsa ? rsaPub : ecPub, 2, prvT, 2,
                                           &pub, &prv);
        total += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        inTransmit += transmit_meter::nanos;
        commands += transmit_meter::count;
        if (rv != CKR_OK) {
            state.SkipWithError("key-pair generation failed");
            break;
        }
        state.PauseTiming();
        C_DestroyObject(s.handle, pub);
        C_DestroyObject(s.handle, prv);
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    if (n > 0 && total > 0) {
        state.counters["apdus_per_pair"] = double(commands) / n;
        state.counters["gen_ms"] = double(total) / n / 1e6;
        state.counters["apdu_ms"] = double(inTransmit) / n / 1e6;
        state.counters["host_share_pct"] = 100.0 * double(total - inTransmit) / double(total);
    }
    while (C_Finalize(nullptr) == CKR_OK) {
    }
}
BENCHMARK(BM_OnCardKeyPairGeneration)
    ->ArgName("p256")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace
