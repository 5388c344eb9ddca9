// Calls that send no APDU, timed through the module on the virtual card
// behind pcscd, side by side with the same client on a SoftHSM2 token in the
// same run: finding one of 30 token objects, creating and destroying a
// session object, RSA-2048 and P-256 verification with token public keys
// (C_Verify alone, and with its C_VerifyInit).
// Each call alone is timed; the counters give the System V semaphore calls
// (sem_meter.cpp) and the APDUs (transmit_meter.cpp) per call. Needs the
// test bed:
//   scripts/with-virtual-card -- build/bench/csp11_bench_host_pcscd
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "bench/sem_meter.h"
#include "bench/session_bench_setup.h"
#include "bench/token_client.h"
#include "bench/transmit_meter.h"
#include "common/token/module_settings.h"
#include "testing/softhsm_token/softhsm_token.h"

namespace {

using Clock = std::chrono::steady_clock;
using token_client::Client;

enum class Kind { kCard, kSoftHsm };

const bool kSettingsPath = [] {
    setenv(kSettingsPathEnv, CSP11_SOURCE_DIR "/etc/CorvaneNexusCsp11_Wrenauto.conf", 0);
    return true;
}();

// A populated token and the client on it; error() says why it is not ready.
struct Bed {
    std::unique_ptr<Client> client;
    std::string error;
};

Bed MakeCardBed() {
    Bed bed;
    const char* reader = std::getenv("VCARD_READER");
    if (reader == nullptr) {
        bed.error = "run inside scripts/with-virtual-card";
        return bed;
    }
    session_bench::BenchSession s = session_bench::OpenLoggedIn(reader);
    CK_FUNCTION_LIST* list = nullptr;
    if (s.error.empty() && C_GetFunctionList(&list) != CKR_OK) s.error = "no function list";
    if (!s.error.empty()) {
        bed.error = s.error;
        return bed;
    }
    bed.client = std::make_unique<Client>(list, s.handle);
    if (!bed.client->Populate()) bed.error = "card: " + bed.client->error();
    return bed;
}

Bed MakeSoftBed() {
    static SoftHsmToken token;
    Bed bed;
    if (!token.Ready()) {
        bed.error = "SoftHSM2: " + token.Error();
        return bed;
    }
    bed.client = std::make_unique<Client>(token.Functions(), token.Session());
    if (!bed.client->Populate()) bed.error = "SoftHSM2: " + bed.client->error();
    return bed;
}

Bed& Get(Kind kind) {
    static Bed card = MakeCardBed();
    static Bed soft = MakeSoftBed();
    return kind == Kind::kCard ? card : soft;
}

// Runs `call` once per iteration and times it alone (the manual time);
// `before` and `after` run outside the timed span, uncounted. A call that
// fails ends the benchmark with `what`.
void Measure(benchmark::State& state, Kind kind, const char* what,
             const std::function<bool(Client&)>& call,
             const std::function<bool(Client&)>& before = nullptr,
             const std::function<bool(Client&)>& after = nullptr) {
    Bed& bed = Get(kind);
    if (!bed.error.empty()) {
        state.SkipWithError(bed.error.c_str());
        return;
    }
    Client& c = *bed.client;
    // Once untimed, so that every cache is warm.
    if ((before && !before(c)) || !call(c) || (after && !after(c))) {
        state.SkipWithError(what);
        return;
    }
    int64_t sems = 0;
    int64_t apdus = 0;
    for (auto _ : state) {
        if (before && !before(c)) {
            state.SkipWithError(what);
            break;
        }
        sem_meter::Reset();
        transmit_meter::Reset();
        const auto start = Clock::now();
        const bool ok = call(c);
        const auto stop = Clock::now();
        sems += sem_meter::calls;
        apdus += transmit_meter::count;
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        if (!ok || (after && !after(c))) {
            state.SkipWithError(what);
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["sem_calls_per_op"] = static_cast<double>(sems) / n;
        state.counters["apdus_per_op"] = static_cast<double>(apdus) / n;
    }
}

void BM_FindOneOf30(benchmark::State& state, Kind kind) {
    Measure(state, kind, "the search did not find the target",
            [](Client& c) { return c.FindTarget(); });
}

// The handle that the create benchmark made and the destroy benchmark
// destroys next.
CK_OBJECT_HANDLE g_sessionObject = CK_INVALID_HANDLE;

bool CreateSessionObject(Client& c) {
    g_sessionObject = c.CreateData(CK_FALSE, "session object");
    return g_sessionObject != CK_INVALID_HANDLE;
}

bool DestroySessionObject(Client& c) { return c.Destroy(g_sessionObject); }

void BM_SessionObjectCreate(benchmark::State& state, Kind kind) {
    Measure(state, kind, "session object create failed", CreateSessionObject, nullptr,
            DestroySessionObject);
}

void BM_SessionObjectDestroy(benchmark::State& state, Kind kind) {
    Measure(state, kind, "session object destroy failed", DestroySessionObject,
            CreateSessionObject);
}

// C_Verify alone (its C_VerifyInit untimed), and the pair of calls.
void BM_Rsa2048Verify(benchmark::State& state, Kind kind) {
    const std::vector<uint8_t> in = token_client::RsaInput();
    Measure(
        state, kind, "RSA-2048 verification failed",
        [&](Client& c) { return c.VerifyOnly(c.rsa(), in); },
        [](Client& c) { return c.VerifyInit(CKM_RSA_PKCS, c.rsa()); });
}

void BM_Rsa2048VerifyInitAndVerify(benchmark::State& state, Kind kind) {
    const std::vector<uint8_t> in = token_client::RsaInput();
    Measure(state, kind, "RSA-2048 verification failed",
            [&](Client& c) { return c.Verify(CKM_RSA_PKCS, c.rsa(), in); });
}

void BM_EcdsaP256Verify(benchmark::State& state, Kind kind) {
    const std::vector<uint8_t> in = token_client::EcInput();
    Measure(
        state, kind, "P-256 verification failed",
        [&](Client& c) { return c.VerifyOnly(c.ec(), in); },
        [](Client& c) { return c.VerifyInit(CKM_ECDSA, c.ec()); });
}

void BM_EcdsaP256VerifyInitAndVerify(benchmark::State& state, Kind kind) {
    const std::vector<uint8_t> in = token_client::EcInput();
    Measure(state, kind, "P-256 verification failed",
            [&](Client& c) { return c.Verify(CKM_ECDSA, c.ec(), in); });
}

#define HOST_BENCH(fn)                                                                  \
    BENCHMARK_CAPTURE(fn, card, Kind::kCard)->UseManualTime()->Unit(benchmark::kMicrosecond); \
    BENCHMARK_CAPTURE(fn, softhsm, Kind::kSoftHsm)->UseManualTime()->Unit(benchmark::kMicrosecond)

HOST_BENCH(BM_FindOneOf30);
HOST_BENCH(BM_SessionObjectCreate);
HOST_BENCH(BM_SessionObjectDestroy);
HOST_BENCH(BM_Rsa2048Verify);
HOST_BENCH(BM_Rsa2048VerifyInitAndVerify);
HOST_BENCH(BM_EcdsaP256Verify);
HOST_BENCH(BM_EcdsaP256VerifyInitAndVerify);

}  // namespace
