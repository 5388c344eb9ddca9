// One on-card RSA-2048 signature through the module's C_SignInit and
// C_Sign, through pcscd and vpcd to the virtual card, against the time its
// APDU round trips take: every SCardTransmit of the module passes through
// the wrapper below, which adds up the time spent in it and counts the
// commands. The host share is the signature's time outside the round trips
// (goal: at most 20 % of the whole); pcsc_transaction_ms is the part of it
// spent beginning and ending the PC/SC transactions. Needs the test bed:
//   scripts/with-virtual-card -- build/bench/csp11_bench_pcscd
#include <PCSC/winscard.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/session_bench_setup.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_transmitNanos{0};
std::atomic<int64_t> g_transmitCount{0};
// Time in SCardBeginTransaction and SCardEndTransaction: the slot
// transaction's share of the host time.
std::atomic<int64_t> g_transactionNanos{0};

int64_t NanosSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

using TransmitFn = LONG (*)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD,
                            SCARD_IO_REQUEST*, LPBYTE, LPDWORD);

TransmitFn RealTransmit() {
    static const TransmitFn real = reinterpret_cast<TransmitFn>(dlsym(RTLD_NEXT, "SCardTransmit"));
    return real;
}

using BeginFn = LONG (*)(SCARDHANDLE);
using EndFn = LONG (*)(SCARDHANDLE, DWORD);

}  // namespace

// The module's PC/SC calls come here first (these definitions take the
// place of the library's for every caller in this program).
extern "C" LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send,
                              DWORD sendLen, SCARD_IO_REQUEST* recvPci, LPBYTE recv,
                              LPDWORD recvLen) {
    const TransmitFn real = RealTransmit();
    if (real == nullptr) return SCARD_F_INTERNAL_ERROR;
    const auto start = Clock::now();
    const LONG rv = real(card, sendPci, send, sendLen, recvPci, recv, recvLen);
    g_transmitNanos += NanosSince(start);
    ++g_transmitCount;
    return rv;
}

extern "C" LONG SCardBeginTransaction(SCARDHANDLE card) {
    static const BeginFn real = reinterpret_cast<BeginFn>(dlsym(RTLD_NEXT, "SCardBeginTransaction"));
    if (real == nullptr) return SCARD_F_INTERNAL_ERROR;
    const auto start = Clock::now();
    const LONG rv = real(card);
    g_transactionNanos += NanosSince(start);
    return rv;
}

extern "C" LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
    static const EndFn real = reinterpret_cast<EndFn>(dlsym(RTLD_NEXT, "SCardEndTransaction"));
    if (real == nullptr) return SCARD_F_INTERNAL_ERROR;
    const auto start = Clock::now();
    const LONG rv = real(card, disposition);
    g_transactionNanos += NanosSince(start);
    return rv;
}

namespace {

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
    int64_t inTransaction = 0;
    for (auto _ : state) {
        g_transmitNanos = 0;
        g_transmitCount = 0;
        g_transactionNanos = 0;
        const auto start = Clock::now();
        CK_ULONG len = sizeof(sig);
        if (C_SignInit(s.handle, &mech, key) != CKR_OK ||
            C_Sign(s.handle, info.data(), info.size(), sig, &len) != CKR_OK) {
            state.SkipWithError("signing failed");
            break;
        }
        total += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        inTransmit += g_transmitNanos;
        commands += g_transmitCount;
        inTransaction += g_transactionNanos;
        benchmark::DoNotOptimize(sig);
    }
    const double n = double(state.iterations());
    if (n > 0 && total > 0) {
        state.counters["apdus_per_sig"] = double(commands) / n;
        state.counters["sign_ms"] = double(total) / n / 1e6;
        state.counters["apdu_ms"] = double(inTransmit) / n / 1e6;
        state.counters["host_share_pct"] = 100.0 * double(total - inTransmit) / double(total);
        state.counters["pcsc_transaction_ms"] = double(inTransaction) / n / 1e6;
    }
    while (C_Finalize(nullptr) == CKR_OK) {
    }
}
BENCHMARK(BM_SessionOnCardRsa2048Sign)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
