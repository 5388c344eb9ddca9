// One on-card RSA-2048 signature through the module's C_SignInit and
// C_Sign, through pcscd and vpcd to the virtual card, against the time its
// APDU round trips take: every SCardTransmit of the module passes through
// the wrapper of transmit_meter.cpp, which adds up the time spent in it and
// counts the commands. The host share is the signature's time outside the round trips
// (goal: at most 20 % of the whole). Needs the test bed:
//   scripts/with-virtual-card -- build/bench/csp11_bench_pcscd
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/session_bench_setup.h"
#include "bench/transmit_meter.h"

namespace {

using Clock = std::chrono::steady_clock;

// SHA-256 DigestInfo of 32 zero bytes' hash position: what CKM_RSA_PKCS signs.
std::vector<uint8_t> DigestInfo() {
    std::vector<uint8_t> info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    for (int i = 0; i < 32; ++i) info.push_back(static_cast<uint8_t>(i));
    return info;
}

void BM_SessionOnCardRsa2048Sign(benchmark::State& state) {
    const char* env = std::getenv("VCARD_READER");
    if (env == nullptr) {
        state.SkipWithError("run inside scripts/with-virtual-card");
        return;
    }
    session_bench::BenchSession s = session_bench::OpenLoggedIn(env);
    const CK_OBJECT_HANDLE key =
        s.error.empty() ? session_bench::AddTokenRsaKey(s.slot) : CK_INVALID_HANDLE;
    if (key == CK_INVALID_HANDLE) {
        state.SkipWithError(s.error.empty() ? "no card key pair" : s.error.c_str());
        while (C_Finalize(nullptr) == CKR_OK) {
        }
        return;
    }
    std::vector<uint8_t> info = DigestInfo();
    uint8_t sig[256];
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    int64_t total = 0;
    int64_t inTransmit = 0;
    int64_t commands = 0;
    for (auto _ : state) {
        transmit_meter::Reset();
        const auto start = Clock::now();
        CK_ULONG len = sizeof(sig);
        if (C_SignInit(s.handle, &mech, key) != CKR_OK ||
            C_Sign(s.handle, info.data(), info.size(), sig, &len) != CKR_OK) {
            state.SkipWithError("signing failed");
            break;
        }
        total += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        inTransmit += transmit_meter::nanos;
        commands += transmit_meter::count;
        benchmark::DoNotOptimize(sig);
    }
    const double n = double(state.iterations());
    if (n > 0 && total > 0) {
        state.counters["apdus_per_sig"] = double(commands) / n;
        state.counters["sign_ms"] = double(total) / n / 1e6;
        state.counters["apdu_ms"] = double(inTransmit) / n / 1e6;
        state.counters["host_share_pct"] = 100.0 * double(total - inTransmit) / double(total);
    }
    while (C_Finalize(nullptr) == CKR_OK) {
    }
}
BENCHMARK(BM_SessionOnCardRsa2048Sign)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
