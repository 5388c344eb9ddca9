/*
 * Measures the throughput of two random generators at 32 and 256 bytes per call, filling one
 * buffer allocated before the timed loop.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "common/util/random.h"

static void BM_GenRandomBytes(benchmark::State& state) {
    std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(GenRandomBytes(buf.data(), static_cast<int32_t>(buf.size())));
    }
    // For example, 1000 iterations of 32 bytes count as 32000 bytes, from which the library
    // derives the rate.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GenRandomBytes)->Arg(32)->Arg(256);

static void BM_CtrDrbg(benchmark::State& state) {
    std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(CtrDrbgRandom(nullptr, buf.data(), buf.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CtrDrbg)->Arg(32)->Arg(256);
