// Reading a 3 KB logical file through the shared file cache: served from the
// segment (no card command) against re-read from the card (stale entry:
// SELECT for the size, then READ BINARY). The card is the in-memory fake
// token, so the card path measures the cache's own work around the card
// calls, not a reader's transfer time.
#include <benchmark/benchmark.h>

#include "common/cache/file_cache_shm.h"
#include "common/result_codes.h"
#include "common/util/process_mutex.h"
#include "common/util/share_mem.h"
#include "testing/fake_file_token.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kFid = 0x1002;
constexpr uint16_t kFileSize = 3072;

struct Bench {
    Bench() : id("bench_" + std::to_string(getpid())) {
        std::vector<uint8_t> dir(kFileCacheEntryCount * kDirRecordSize, 0);
        dir[0] = static_cast<uint8_t>(kFid);
        dir[1] = static_cast<uint8_t>(kFid >> 8);
        std::memcpy(&dir[2], "pkcs11", 6);
        std::memcpy(&dir[12], "obj", 3);
        dir[26] = dir[28] = static_cast<uint8_t>(kFileSize);
        dir[27] = dir[29] = static_cast<uint8_t>(kFileSize >> 8);
        card.files[DIR_FILE_FID] = dir;
        card.files[kFid] = std::vector<uint8_t>(kFileSize, 0x5C);
        cache = new CFileCacheShm(&card, id);
    }
    // The segment and its mutex are removed: the benchmark runs outside a
    // private IPC namespace.
    ~Bench() {
        delete cache;
        CShareMem shm;
        if (shm.Open(CFileCacheShm::SegmentName(id), 0) == IPC_OK) shm.Destroy();
        CProcessMutex mutex;
        mutex.Remove(CFileCacheShm::MutexName(id));
    }
    testing_support::FakeFileToken card;
    std::string id;
    CFileCacheShm* cache = nullptr;
};

void BM_ReadCached3K(benchmark::State& state) {
    Bench b;
    std::vector<uint8_t> out;
    uint32_t counter = 0;
    b.cache->ReadFile(kFid, 0, out, &counter);
    const int calls = b.card.calls.Total();
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.cache->ReadFile(kFid, 0, out, &counter));
    }
    if (b.card.calls.Total() != calls) state.SkipWithError("card called on a cached read");
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_ReadCached3K);

void BM_ReadFromCard3K(benchmark::State& state) {
    Bench b;
    std::vector<uint8_t> out;
    uint32_t counter = 0;
    for (auto _ : state) {
        b.cache->Invalidate(kFid);
        benchmark::DoNotOptimize(b.cache->ReadFile(kFid, 0, out, &counter));
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_ReadFromCard3K);

}  // namespace
