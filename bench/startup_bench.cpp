// Start-up and finalisation of the module through pcscd with the virtual
// card: `count` fresh processes each run C_Initialize, look for the card and
// run C_Finalize, all at the same moment. The iteration time is the wall
// time until the last of them is done; the counters give the slowest
// C_Initialize and C_Finalize of an iteration (means over the iterations).
// Needs the test bed:
//   scripts/with-virtual-card -- build/bench/csp11_bench --benchmark_filter=Startup
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/p11_types.h"
#include "common/token/module_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitNoCard = 3;
constexpr int kExitFailed = 4;

const bool kSettingsPath = [] {
    setenv(kSettingsPathEnv, CSP11_SOURCE_DIR "/etc/CorvaneNexusCsp11_Wrenauto.conf", 0);
    return true;
}();

// What one process measured, in microseconds.
struct Timing {
    int64_t initUs;
    int64_t finalizeUs;
};

int64_t Us(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// The body of one process: waits for the start byte, then initialises, finds
// the card and finalises; the timing goes to `out`.
int OneProcess(int start, int out) {
    char go = 0;
    if (read(start, &go, 1) != 1) return kExitFailed;
    const Clock::time_point t0 = Clock::now();
    if (C_Initialize(nullptr) != CKR_OK) return kExitFailed;
    const Clock::time_point t1 = Clock::now();
    CK_ULONG slots = 0;
    const bool card = C_GetSlotList(CK_TRUE, nullptr, &slots) == CKR_OK && slots > 0;
    const Clock::time_point t2 = Clock::now();
    if (C_Finalize(nullptr) != CKR_OK) return kExitFailed;
    const Timing timing{Us(t1 - t0), Us(Clock::now() - t2)};
    if (write(out, &timing, sizeof(timing)) != static_cast<ssize_t>(sizeof(timing))) return kExitFailed;
    return card ? 0 : kExitNoCard;
}

void BM_StartupProcesses(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    double initMaxSum = 0;
    double finalizeMaxSum = 0;
    for (auto _ : state) {
        int start[2];
        int results[2];
        if (pipe(start) != 0 || pipe(results) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        std::vector<pid_t> children;
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                close(start[1]);
                close(results[0]);
                _exit(OneProcess(start[0], results[1]));
            }
            children.push_back(pid);
        }
        close(start[0]);
        close(results[1]);
        // All of them go at once.
        const Clock::time_point begin = Clock::now();
        const std::vector<char> go(count, 1);
        if (write(start[1], go.data(), go.size()) != static_cast<ssize_t>(go.size())) {
            state.SkipWithError("start");
        }
        bool ok = true;
        for (pid_t pid : children) {
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
        int64_t initMax = 0;
        int64_t finalizeMax = 0;
        Timing t;
        while (read(results[0], &t, sizeof(t)) == static_cast<ssize_t>(sizeof(t))) {
            initMax = std::max(initMax, t.initUs);
            finalizeMax = std::max(finalizeMax, t.finalizeUs);
        }
        close(start[1]);
        close(results[0]);
        if (!ok) {
            state.SkipWithError("a process failed or found no card (run inside scripts/with-virtual-card)");
            return;
        }
        initMaxSum += static_cast<double>(initMax) / 1000.0;
        finalizeMaxSum += static_cast<double>(finalizeMax) / 1000.0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["init_max_ms"] = initMaxSum / n;
    state.counters["finalize_max_ms"] = finalizeMaxSum / n;
}

}  // namespace

BENCHMARK(BM_StartupProcesses)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
