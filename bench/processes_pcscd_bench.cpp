// Eight processes on one card at once, through pcscd: each finds one of 30
// token objects and signs with an on-card RSA-2048 key, round after round,
// while one more thread of the first process keeps asking
// E_QueryLoginTimeout (it takes no card transaction). The iteration time is
// the slowest process's time; the counters give its range over the
// iterations, the calls that failed and the query thread's longest call.
// Needs the test bed:
//   scripts/with-virtual-card -- build/bench/csp11_bench_procs_pcscd
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "bench/session_bench_setup.h"
#include "bench/token_client.h"
#include "common/token/module_settings.h"
#include "p11/aux_function_list.h"

namespace {

using Clock = std::chrono::steady_clock;
using token_client::Client;

constexpr int kProcesses = 8;
constexpr int kRounds = 20;
// A login time-out that never ends the benchmark's logins, so that the
// query thread has a running timer to look at.
constexpr CK_ULONG kLoginTimeoutMs = 3600 * 1000;
constexpr int kExitFailed = 4;

const bool kSettingsPath = [] {
    setenv(kSettingsPathEnv, CSP11_SOURCE_DIR "/etc/CorvaneNexusCsp11_Wrenauto.conf", 0);
    return true;
}();

// What one process reports.
struct Report {
    int64_t us = 0;       // its rounds, from the start signal
    int32_t errors = 0;   // failed finds and signatures
    int32_t queryErrors = 0;
    int64_t queries = 0;
    int64_t queryMaxUs = 0;
};

int64_t Us(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

void FinalizeAll() {
    while (C_Finalize(nullptr) == CKR_OK) {
    }
}

// Formats the card and fills it; run in a process of its own, so that the
// benchmark's own process never starts the module.
int PrepareCard(const char* reader) {
    session_bench::BenchSession s = session_bench::OpenLoggedIn(reader);
    CK_FUNCTION_LIST* list = nullptr;
    E_AUX_FUNCTION_LIST* aux = nullptr;
    bool ok = s.error.empty() && C_GetFunctionList(&list) == CKR_OK &&
              E_GetAuxFunctionList(&aux) == CKR_OK;
    if (ok) {
        Client c(list, s.handle);
        ok = c.Populate() && aux->E_SetLoginTimeout(s.slot, kLoginTimeoutMs) == CKR_OK;
    }
    FinalizeAll();
    return ok ? 0 : kExitFailed;
}

// One process: logs in, says it is ready, waits for the start byte, then
// runs its rounds and writes its report.
int OneProcess(const char* reader, bool withQueries, int ready, int start, int out) {
    if (C_Initialize(nullptr) != CKR_OK) return kExitFailed;
    const CK_SLOT_ID slot = GetSlotManager()->FindSlotIdByReaderName(reader);
    CK_FUNCTION_LIST* list = nullptr;
    E_AUX_FUNCTION_LIST* aux = nullptr;
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    const char* pin = session_bench::kUserPin;
    if (C_GetFunctionList(&list) != CKR_OK || E_GetAuxFunctionList(&aux) != CKR_OK ||
        C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK ||
        C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                std::strlen(pin)) != CKR_OK) {
        FinalizeAll();
        return kExitFailed;
    }
    Client c(list, h);
    const CK_OBJECT_HANDLE key = c.FindPrivateKey(token_client::kRsaLabel);
    const char one = 1;
    char go = 0;
    if (key == CK_INVALID_HANDLE || write(ready, &one, 1) != 1 || read(start, &go, 1) != 1) {
        FinalizeAll();
        return kExitFailed;
    }

    Report report;
    std::atomic<bool> done{false};
    std::thread queries;
    if (withQueries) {
        queries = std::thread([&] {
            while (!done.load()) {
                CK_ULONG answer = 0;
                CK_ULONG length = sizeof(answer);
                const auto t0 = Clock::now();
                const CK_RV rv = aux->E_QueryLoginTimeout(slot, CK_TRUE, &answer, &length);
                report.queryMaxUs = std::max(report.queryMaxUs, Us(Clock::now() - t0));
                ++report.queries;
                if (rv != CKR_OK || answer == 1) ++report.queryErrors;
            }
        });
    }
    const std::vector<uint8_t> in = token_client::RsaInput();
    std::vector<uint8_t> sig;
    const auto t0 = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        if (!c.FindTarget()) ++report.errors;
        if (!c.Sign(CKM_RSA_PKCS, key, in, &sig)) ++report.errors;
    }
    report.us = Us(Clock::now() - t0);
    done = true;
    if (queries.joinable()) queries.join();
    FinalizeAll();
    return write(out, &report, sizeof(report)) == static_cast<ssize_t>(sizeof(report))
               ? 0
               : kExitFailed;
}

int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void BM_EightProcessesFindAndSign(benchmark::State& state) {
    const char* reader = std::getenv("VCARD_READER");
    if (reader == nullptr) {
        state.SkipWithError("run inside scripts/with-virtual-card");
        return;
    }
    static const int prepared = [&] {
        const pid_t pid = fork();
        if (pid == 0) _exit(PrepareCard(reader));
        return WaitExit(pid);
    }();
    if (prepared != 0) {
        state.SkipWithError("the card could not be prepared");
        return;
    }
    double slowestMin = std::numeric_limits<double>::max();
    double slowestMax = 0;
    int64_t errors = 0;
    int64_t queries = 0;
    int64_t queryMaxUs = 0;
    for (auto _ : state) {
        int ready[2], start[2], results[2];
        if (pipe(ready) != 0 || pipe(start) != 0 || pipe(results) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                close(ready[0]);
                close(start[1]);
                close(results[0]);
                _exit(OneProcess(reader, i == 0, ready[1], start[0], results[1]));
            }
            children.push_back(pid);
        }
        close(ready[1]);
        close(start[0]);
        close(results[1]);
        // Everyone logged in first; then all start at once.
        char byte = 0;
        int readyCount = 0;
        while (readyCount < kProcesses && read(ready[0], &byte, 1) == 1) ++readyCount;
        const std::vector<char> go(kProcesses, 1);
        const bool started =
            write(start[1], go.data(), go.size()) == static_cast<ssize_t>(go.size());
        bool ok = started && readyCount == kProcesses;
        for (pid_t pid : children) {
            if (WaitExit(pid) != 0) ok = false;
        }
        int64_t slowestUs = 0;
        int reports = 0;
        Report r;
        while (read(results[0], &r, sizeof(r)) == static_cast<ssize_t>(sizeof(r))) {
            ++reports;
            slowestUs = std::max(slowestUs, r.us);
            errors += r.errors + r.queryErrors;
            queries += r.queries;
            queryMaxUs = std::max(queryMaxUs, r.queryMaxUs);
        }
        close(ready[0]);
        close(start[1]);
        close(results[0]);
        if (!ok || reports != kProcesses) {
            state.SkipWithError("a process failed");
            return;
        }
        const double slowest = static_cast<double>(slowestUs) / 1e6;
        state.SetIterationTime(slowest);
        slowestMin = std::min(slowestMin, slowest * 1e3);
        slowestMax = std::max(slowestMax, slowest * 1e3);
    }
    state.counters["slowest_min_ms"] = slowestMin;
    state.counters["slowest_max_ms"] = slowestMax;
    state.counters["errors"] = static_cast<double>(errors);
    state.counters["queries"] = static_cast<double>(queries);
    state.counters["query_max_us"] = static_cast<double>(queryMaxUs);
}

}  // namespace

BENCHMARK(BM_EightProcessesFindAndSign)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
