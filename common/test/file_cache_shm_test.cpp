#include "common/cache/file_cache_shm.h"

#include "common/cache/memory.h"
#include "common/obj_access_word.h"
#include "common/result_codes.h"
#include "common/util/share_mem.h"
#include "testing/fake_file_token.h"
#include "testing/fork_child.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using testing_support::FakeFileToken;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kDirFid = DIR_FILE_FID;
constexpr uint16_t kSmall = 0x1001;  // 16 bytes
constexpr uint16_t kBig = 0x1002;    // 3072 bytes
constexpr uint32_t kEntries = 50;
constexpr uint64_t kSegmentSize = 133030;
constexpr size_t kEntrySize = 39;
constexpr size_t kDataArea = 8 + kEntrySize * kEntries;

struct Rec {
    uint16_t fid;
    const char* dir;
    const char* name;
    uint16_t acl;
    uint16_t used;
    uint16_t allocated;
};

void PutRecord(Bytes& dir, size_t i, const Rec& r) {
    uint8_t* p = dir.data() + i * kDirRecordSize;
    std::memset(p, 0, kDirRecordSize);
    p[0] = static_cast<uint8_t>(r.fid);
    p[1] = static_cast<uint8_t>(r.fid >> 8);
    std::strncpy(reinterpret_cast<char*>(p + 2), r.dir, 10);
    std::strncpy(reinterpret_cast<char*>(p + 12), r.name, 12);
    p[24] = static_cast<uint8_t>(r.acl);
    p[25] = static_cast<uint8_t>(r.acl >> 8);
    p[26] = static_cast<uint8_t>(r.used);
    p[27] = static_cast<uint8_t>(r.used >> 8);
    p[28] = static_cast<uint8_t>(r.allocated);
    p[29] = static_cast<uint8_t>(r.allocated >> 8);
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// A card with a directory "pkcs11", two object files and a file without
// storage.
void MakeCard(FakeFileToken& card) {
    Bytes dir(kEntries * kDirRecordSize, 0);
    PutRecord(dir, 0, {0xFFFF, "pkcs11", "", 0, 0, 0});
    PutRecord(dir, 1, {kSmall, "pkcs11", "obj1", 0xD000, 16, 16});
    PutRecord(dir, 2, {kBig, "pkcs11", "obj2", 0xD000, 3072, 3072});
    PutRecord(dir, 3, {0xFFFE, "pkcs11", "nostore", 0xD000, 0, 0});
    card.files[kDirFid] = dir;
    card.files[kSmall] = Pattern(16, 1);
    card.files[kBig] = Pattern(3072, 2);
}

// The raw segment of a token id, mapped for checks.
class RawSegment {
public:
    explicit RawSegment(const std::string& id)
        : mem_(CFileCacheShm::SegmentName(id), CFileCacheShm::MutexName(id),
               static_cast<int32_t>(kSegmentSize)),
          base_(static_cast<uint8_t*>(mem_.Lock())) {
        // The mapping stays; the lock is not held, so that the cache of this
        // thread can take it.
        mem_.Unlock();
    }
    uint8_t* base() const { return base_; }
    uint32_t U32(size_t off) const {
        uint32_t v = 0;
        std::memcpy(&v, base_ + off, 4);
        return v;
    }
    uint16_t U16(size_t off) const {
        uint16_t v = 0;
        std::memcpy(&v, base_ + off, 2);
        return v;
    }
    size_t Entry(size_t i) const { return 8 + kEntrySize * i; }
    std::string HeapDump() {
        CMemory heap(base_ + kDataArea, 0x20000, nullptr, false);
        char text[96];
        return heap.Dump(text, sizeof(text));
    }
    uint32_t HeapFree() const { return U32(kDataArea + 8); }
    // Payload bytes of the heap's allocated blocks that no entry holds.
    int64_t UnheldBytes() const {
        int64_t unheld = U32(kDataArea + 12);
        std::vector<uint32_t> seen;
        for (size_t i = 0; i < kEntries; ++i) {
            const uint32_t offset = U32(Entry(i) + 31);
            if (offset == 0 || std::find(seen.begin(), seen.end(), offset) != seen.end()) continue;
            seen.push_back(offset);
            unheld -= U32(kDataArea + offset - 32);
        }
        return unheld;
    }

private:
    CMutexShareMem mem_;
    uint8_t* base_;
};

// A card whose process is killed (SIGKILL) right after the card ran the
// chosen command, as a writer killed at that moment leaves card and cache.
class KilledAfter : public FakeFileToken {
public:
    enum class Command { kCreate, kRead };
    explicit KilledAfter(Command at) : at_(at) {}
    CK_RV CreateBinaryFile(uint16_t fid, uint16_t size, uint8_t ac0, uint8_t ac1,
                           uint8_t ac3) override {
        const CK_RV rv = FakeFileToken::CreateBinaryFile(fid, size, ac0, ac1, ac3);
        if (at_ == Command::kCreate) raise(SIGKILL);
        return rv;
    }
    CK_RV ReadBinary(uint16_t fid, uint8_t* buf, uint32_t offset, uint32_t len) override {
        const CK_RV rv = FakeFileToken::ReadBinary(fid, buf, offset, len);
        if (at_ == Command::kRead && fid != kDirFid) raise(SIGKILL);
        return rv;
    }

private:
    Command at_;
};

struct Cache : ::testing::Test {
    void SetUp() override { MakeCard(card); }
    FakeFileToken card;
};

TEST_F(Cache, LayoutAndNames) {
    REQUIRE_IPC_SANDBOX();
    EXPECT_EQ(kSegmentSize, CFileCacheShm::SegmentSize(50, 0x10000));
    const std::string guid = CFileCacheShm::SegmentName("").substr(0, 36);
    EXPECT_EQ(guid + "_dev_shm_T1", CFileCacheShm::SegmentName("T1"));
    EXPECT_EQ(guid + "_dev_mtx_T1", CFileCacheShm::MutexName("T1"));

    CFileCacheShm cache(&card, "T1");
    Bytes out;
    uint32_t counter = 0;
    ASSERT_EQ(CKR_OK, cache.ReadFile(kSmall, 0, out, &counter));
    RawSegment raw("T1");
    ASSERT_NE(nullptr, raw.base());
    EXPECT_EQ(1u, raw.U32(0));
    EXPECT_EQ(0u, raw.U32(4));
    const size_t e1 = raw.Entry(1);
    EXPECT_EQ(kSmall, raw.U16(e1));
    EXPECT_EQ(0, std::memcmp("pkcs11", raw.base() + e1 + 2, 6));
    EXPECT_EQ(0, std::memcmp("obj1", raw.base() + e1 + 12, 4));
    EXPECT_EQ(0xD000, raw.U16(e1 + 24));
    EXPECT_EQ(1u, raw.U32(e1 + 26));
    EXPECT_EQ(0, raw.base()[e1 + 30]);  // read: fresh
    EXPECT_EQ(1, raw.base()[raw.Entry(2) + 30]);
    const uint32_t dataOffset = raw.U32(e1 + 31);
    EXPECT_EQ(16, raw.U16(e1 + 35));
    EXPECT_EQ(16, raw.U16(e1 + 37));
    EXPECT_EQ(0, std::memcmp(card.files[kSmall].data(), raw.base() + kDataArea + dataOffset, 16));
    EXPECT_EQ(0u, raw.U32(raw.Entry(3) + 31));  // no storage, no block
    EXPECT_EQ(0u, raw.U32(raw.Entry(0) + 31));
}

TEST_F(Cache, NoTokenIdNoCache) {
    REQUIRE_IPC_SANDBOX();
    CFileCacheShm cache(&card, "");
    Bytes out;
    uint32_t counter = 0;
    EXPECT_EQ(CKR_GENERAL_ERROR, cache.ReadFile(kSmall, 0, out, &counter));
    EXPECT_EQ(CKR_GENERAL_ERROR, cache.Reset());
    EXPECT_FALSE(cache.IsModified(kSmall, 0));
    EXPECT_EQ(0, card.calls.Total());
}

// Process A attaches and loads; process B adopts the segment without a card
// read, and each sees the other's writes and counters.
TEST_F(Cache, TwoProcessesShareContentAndCounters) {
    REQUIRE_IPC_SANDBOX();
    CFileCacheShm a(&card, "T2");
    Bytes small, big;
    uint32_t cSmall = 0, cBig = 0;
    ASSERT_EQ(CKR_OK, a.ReadFile(kSmall, 0, small, &cSmall));
    ASSERT_EQ(CKR_OK, a.ReadFile(kBig, 0, big, &cBig));
    EXPECT_EQ(1u, cSmall);
    const Bytes newSmall = Pattern(16, 50);
    const Bytes newBig = Pattern(3072, 60);

    testing_support::SyncPipe toParent, toChild;
    testing_support::ChildProcess b = testing_support::StartChild([&] {
        FakeFileToken other;
        other.files[kSmall] = small;  // the card, for B's write
        CFileCacheShm cache(&other, "T2");
        Bytes out;
        uint32_t c = 0;
        if (cache.ReadFile(kSmall, 0, out, &c) != CKR_OK || out != small || c != cSmall) return 1;
        if (other.calls.Total() != 0) return 2;  // adopted, not re-read
        uint32_t written = 0;
        if (cache.UpdateBinary(kSmall, 0, newSmall.data(), 16, &written) != CKR_OK) return 3;
        if (written != cSmall + 1 || other.calls.update != 1) return 4;
        toParent.Signal();
        if (!toChild.WaitSignal()) return 5;
        if (!cache.IsModified(kBig, cBig)) return 6;
        if (cache.ReadFile(kBig, 0, out, &c) != CKR_OK || out != newBig || c != cBig + 1) return 7;
        return other.calls.read == 0 && other.calls.select == 0 ? 0 : 8;
    });
    ASSERT_TRUE(toParent.WaitSignal());
    const int readsBefore = card.calls.Total();
    EXPECT_TRUE(a.IsModified(kSmall, cSmall));
    uint32_t c = 0;
    ASSERT_EQ(CKR_OK, a.ReadFile(kSmall, 0, small, &c));
    EXPECT_EQ(newSmall, small);
    EXPECT_EQ(cSmall + 1, c);
    EXPECT_FALSE(a.IsModified(kSmall, c));
    EXPECT_EQ(readsBefore, card.calls.Total());
    ASSERT_EQ(CKR_OK, a.UpdateBinary(kBig, 0, newBig.data(), 3072, &c));
    toChild.Signal();
    EXPECT_EQ(0, b.Wait());
    RawSegment raw("T2");
    EXPECT_EQ(2u, raw.U32(4));  // one write by each process
}

// What a write sends to the card, against fresh and stale entries.
TEST_F(Cache, WriteSendsOnlyTheChangedSpan) {
    REQUIRE_IPC_SANDBOX();
    struct Case {
        const char* name;
        bool stale;
        uint32_t offset;
        Bytes changeAt;         // positions (within the write) to change
        uint32_t len;
        int updates;            // card commands sent
        uint32_t sentOffset, sentLen;
    };
    const Case kCases[] = {
        {"identical, fresh", false, 0, {}, 16, 0, 0, 0},
        {"identical tail, fresh", false, 4, {}, 12, 0, 0, 0},
        {"middle byte", false, 0, {7}, 16, 1, 7, 1},
        {"first and last", false, 2, {0, 9}, 10, 1, 2, 10},
        {"two inside", false, 0, {3, 5}, 16, 1, 3, 3},
        {"identical, stale", true, 0, {}, 16, 1, 0, 16},
        {"middle byte, stale", true, 4, {3}, 8, 1, 4, 8},
    };
    int n = 0;
    for (const Case& c : kCases) {
        FakeFileToken tok;
        MakeCard(tok);
        CFileCacheShm cache(&tok, "T3_" + std::to_string(n++));
        Bytes out;
        uint32_t readCounter = 0;
        ASSERT_EQ(CKR_OK, cache.ReadFile(kSmall, 0, out, &readCounter)) << c.name;
        if (c.stale) {
            ASSERT_EQ(CKR_OK, cache.Invalidate(kSmall)) << c.name;
        }
        Bytes data(out.begin() + c.offset, out.begin() + c.offset + c.len);
        for (uint8_t pos : c.changeAt) data[pos] ^= 0xFF;
        const int before = tok.calls.update;
        uint32_t counter = 0xABCD;
        ASSERT_EQ(CKR_OK, cache.UpdateBinary(kSmall, c.offset, data.data(), c.len, &counter))
            << c.name;
        EXPECT_EQ(c.updates, tok.calls.update - before) << c.name;
        const uint32_t expectCounter = c.stale ? 1 : readCounter;
        if (c.updates == 0) {
            EXPECT_EQ(0xABCDu, counter) << c.name;
            EXPECT_FALSE(cache.IsModified(kSmall, expectCounter)) << c.name;
            continue;
        }
        EXPECT_EQ(expectCounter + 1, counter) << c.name;
        EXPECT_EQ(c.sentOffset, tok.lastUpdate.offset) << c.name;
        EXPECT_EQ(c.sentLen, tok.lastUpdate.data.size()) << c.name;
        // The cache holds the whole write; the card got the same bytes.
        uint32_t readBack = 0;
        ASSERT_EQ(CKR_OK, cache.ReadFile(kSmall, 0, out, &readBack)) << c.name;
        EXPECT_EQ(tok.files[kSmall], out) << c.name;
        EXPECT_EQ(counter, readBack) << c.name;
    }
}

TEST_F(Cache, WriteBoundsAndFailures) {
    REQUIRE_IPC_SANDBOX();
    CFileCacheShm cache(&card, "T4");
    const Bytes data(17, 0x5A);
    uint32_t counter = 0;
    EXPECT_EQ(CKR_OK, cache.UpdateBinary(kSmall, 0, data.data(), 16, &counter));
    EXPECT_EQ(CKR_DEVICE_MEMORY, cache.UpdateBinary(kSmall, 1, data.data(), 16, &counter));
    EXPECT_EQ(CKR_DEVICE_MEMORY, cache.UpdateBinary(kSmall, 0, data.data(), 17, &counter));
    EXPECT_EQ(CKR_DEVICE_MEMORY,
              cache.UpdateBinary(kSmall, 0xFFFFFFF0u, data.data(), 16, &counter));
    EXPECT_EQ(CKR_VENDOR_NOT_FOUND, cache.UpdateBinary(0x2222, 0, data.data(), 1, &counter));
    EXPECT_EQ(CKR_VENDOR_NOT_FOUND, cache.UpdateBinary(0, 0, data.data(), 1, &counter));

    // A failed card write leaves the entry stale: the next read takes the
    // card's content. It also moves the file's counter, so that every holder
    // of the file reads it again.
    const Bytes other(16, 0x11);
    card.failUpdate = CKR_DEVICE_ERROR;
    const uint32_t before = counter;
    EXPECT_EQ(CKR_DEVICE_ERROR, cache.UpdateBinary(kSmall, 0, other.data(), 16, &counter));
    EXPECT_TRUE(cache.IsModified(kSmall, before));
    card.failUpdate = CKR_OK;
    Bytes out;
    const int reads = card.calls.read;
    ASSERT_EQ(CKR_OK, cache.ReadFile(kSmall, 0, out, &counter));
    EXPECT_EQ(reads + 1, card.calls.read);
    EXPECT_EQ(Bytes(16, 0x5A), out);

    // A new file takes writes within its size at once, so that its content
    // is in place before a directory record names it.
    uint32_t created = 0;
    ASSERT_EQ(CKR_OK, cache.CreateFile(0x1003, 32, MakeObjAccessWord(1), &created));
    EXPECT_EQ(2u + 1u, created);  // global counter (a write, a failed one) + 1
    EXPECT_EQ(0x90, card.lastAccess[0]);
    EXPECT_EQ(0x96, card.lastAccess[1]);
    EXPECT_EQ(0x96, card.lastAccess[2]);
    EXPECT_EQ(CKR_DEVICE_MEMORY, cache.UpdateBinary(0x1003, 32, data.data(), 1, &counter));
    EXPECT_EQ(CKR_OK, cache.UpdateBinary(0x1003, 0, data.data(), 1, &counter));
    Bytes rec(kDirRecordSize);
    PutRecord(rec, 0, {0x1003, "pkcs11", "obj3", 0xD000, 32, 32});
    // The new file took the first free entry, 4.
    ASSERT_EQ(CKR_OK, cache.UpdateBinary(kDirFid, 4 * 30, rec.data(), 30, nullptr));
    EXPECT_EQ(CKR_OK, cache.UpdateBinary(0x1003, 16, data.data(), 16, &counter));
    EXPECT_EQ(CKR_VENDOR_ALREADY_EXISTS, cache.CreateFile(0x1003, 32, 0, &counter));
    ASSERT_EQ(CKR_OK, cache.DeleteFile(0x1003));
    EXPECT_EQ(0u, card.files.count(0x1003));
    EXPECT_EQ(CKR_VENDOR_NOT_FOUND, cache.DeleteFile(0x1003));
    EXPECT_TRUE(cache.IsModified(0x1003, counter));
}

TEST_F(Cache, DirectoryFile) {
    REQUIRE_IPC_SANDBOX();
    CFileCacheShm cache(&card, "T5");
    Bytes all, tail;
    uint32_t counter = 0x77;
    ASSERT_EQ(CKR_OK, cache.ReadFile(kDirFid, 0, all, &counter));
    EXPECT_EQ(card.files[kDirFid], all);
    EXPECT_EQ(0x77u, counter);
    ASSERT_EQ(CKR_OK, cache.ReadFile(kDirFid, 30, tail, nullptr));
    EXPECT_EQ(Bytes(all.begin() + 30, all.end()), tail);
    ASSERT_EQ(CKR_OK, cache.ReadFile(kDirFid, 50 * 30, tail, nullptr));
    EXPECT_TRUE(tail.empty());

    struct Case {
        const char* name;
        bool write;
        uint32_t offset, len;
    };
    const Case kBad[] = {
        {"read misaligned", false, 29, 0},      {"read past the table", false, 51 * 30, 0},
        {"write misaligned", true, 31, 30},     {"write odd length", true, 30, 29},
        {"write past the table", true, 49 * 30, 60},
        {"write far past", true, 0xFFFFFFF0u - 0xFFFFFFF0u % 30, 30},
    };
    const Bytes zeros(60, 0);
    for (const Case& c : kBad) {
        const CK_RV rv = c.write ? cache.UpdateBinary(kDirFid, c.offset, zeros.data(), c.len, nullptr)
                                 : cache.ReadFile(kDirFid, c.offset, tail, nullptr);
        EXPECT_EQ(CKR_ARGUMENTS_BAD, rv) << c.name;
    }
    // A record write refreshes the entry (sizes, names); counters stay.
    Bytes rec(30);
    PutRecord(rec, 0, {kSmall, "pkcs11", "renamed", 0xD000, 8, 16});
    ASSERT_EQ(CKR_OK, cache.UpdateBinary(kDirFid, 30, rec.data(), 30, &counter));
    uint32_t size = 0;
    ASSERT_EQ(CKR_OK, cache.GetFileSize(kSmall, &size));
    EXPECT_EQ(8u, size);
    EXPECT_FALSE(cache.IsModified(kSmall, 1));
    ASSERT_EQ(CKR_OK, cache.ReadFile(kDirFid, 30, tail, nullptr));
    EXPECT_EQ(0, std::memcmp(rec.data(), tail.data(), 30));
}

TEST_F(Cache, ResetRebuildsFromTheCard) {
    REQUIRE_IPC_SANDBOX();
    CFileCacheShm cache(&card, "T6");
    const Bytes data(16, 0x42);
    uint32_t counter = 0;
    ASSERT_EQ(CKR_OK, cache.UpdateBinary(kSmall, 0, data.data(), 16, &counter));
    RawSegment raw("T6");
    const uint32_t global = raw.U32(4);
    ASSERT_EQ(CKR_OK, cache.Reset());
    EXPECT_EQ(global + 4096, raw.U32(4));
    EXPECT_FALSE(cache.IsModified(kSmall, 0));
    EXPECT_FALSE(cache.IsModified(kBig, 0));
    Bytes out;
    ASSERT_EQ(CKR_OK, cache.ReadFile(kSmall, 0, out, &counter));
    EXPECT_EQ(data, out);  // re-read from the card
    EXPECT_EQ(0u, counter);
    ASSERT_EQ(CKR_OK, cache.CreateFile(0x1003, 8, 0, &counter));
    EXPECT_EQ(global + 4096 + 1, counter);
}

TEST_F(Cache, HeapExhaustionLeavesTheHeapIntact) {
    REQUIRE_IPC_SANDBOX();
    CFileCacheShm cache(&card, "T7");
    RawSegment raw("T7");
    uint32_t counter = 0;
    // Fill the heap, then one more.
    uint16_t fid = 0x2000;
    CK_RV rv = CKR_OK;
    while ((rv = cache.CreateFile(fid, 0xF000, 0, &counter)) == CKR_OK) ++fid;
    EXPECT_EQ(CKR_HOST_MEMORY, rv);
    EXPECT_EQ(0u, card.files.count(fid));  // no card file made
    const std::string full = raw.HeapDump();
    EXPECT_EQ(CKR_HOST_MEMORY, cache.CreateFile(0x3000, 0xF000, 0, &counter));
    EXPECT_EQ(full, raw.HeapDump());
    ASSERT_EQ(CKR_OK, cache.DeleteFile(0x2000));
    // A refused card create gives its block back.
    const std::string before = raw.HeapDump();
    card.failCreate = CKR_DEVICE_ERROR;
    EXPECT_EQ(CKR_DEVICE_ERROR, cache.CreateFile(0x3000, 0xF000, 0, &counter));
    card.failCreate = CKR_OK;
    EXPECT_EQ(before, raw.HeapDump());
    EXPECT_EQ(CKR_OK, cache.CreateFile(0x3000, 0xF000, 0, &counter));
    Bytes out;
    EXPECT_EQ(CKR_OK, cache.ReadFile(kBig, 0, out, &counter));
    EXPECT_EQ(card.files[kBig], out);
}

// A stale re-read takes the card file's size; the block must still hold
// every later copy (card record larger than its allocation, card file
// smaller than the record says).
TEST_F(Cache, BlockCapacityBoundsEveryCopy) {
    REQUIRE_IPC_SANDBOX();
    Bytes& dir = card.files[kDirFid];
    PutRecord(dir, 1, {kSmall, "pkcs11", "obj1", 0xD000, 200, 16});  // used > allocated
    card.files[kSmall] = Pattern(200, 9);
    CFileCacheShm cache(&card, "T8");
    Bytes big, out;
    uint32_t counter = 0;
    ASSERT_EQ(CKR_OK, cache.ReadFile(kBig, 0, big, &counter));  // fresh neighbour
    ASSERT_EQ(CKR_OK, cache.ReadFile(kSmall, 0, out, &counter));
    EXPECT_EQ(card.files[kSmall], out);
    const int calls = card.calls.Total();
    ASSERT_EQ(CKR_OK, cache.ReadFile(kBig, 0, out, &counter));
    EXPECT_EQ(card.files[kBig], out) << "neighbouring block overwritten";
    EXPECT_EQ(calls, card.calls.Total());

    // The card file is shorter than its record: the block shrinks with the
    // re-read, and writes past it are refused even inside the allocation.
    card.files[kBig].resize(40);
    ASSERT_EQ(CKR_OK, cache.Invalidate(kBig));
    ASSERT_EQ(CKR_OK, cache.ReadFile(kBig, 0, out, &counter));
    EXPECT_EQ(40u, out.size());
    const Bytes data(100, 0x33);
    EXPECT_EQ(CKR_DEVICE_MEMORY, cache.UpdateBinary(kBig, 60, data.data(), 100, &counter));
    EXPECT_EQ(CKR_OK, cache.UpdateBinary(kBig, 0, data.data(), 40, &counter));
    RawSegment raw("T8");
    char text[96];
    CMemory heap(raw.base() + kDataArea, 0x20000, nullptr, false);
    EXPECT_NE(nullptr, heap.Alloc(16)) << heap.Dump(text, sizeof(text));
}

// Writers killed right after the card ran a command of an operation that
// takes a heap block, 30 times, while another process keeps the segment: no
// block stays taken that no entry holds, and a 6000-byte file still fits.
TEST_F(Cache, KilledTakersLeaveNoBlockBehind) {
    REQUIRE_IPC_SANDBOX();
    constexpr int kRounds = 30;
    constexpr uint32_t kFileSize = 6000;
    struct Case {
        const char* name;
        KilledAfter::Command at;
        // The writer's operation; its answer is the child's exit code.
        std::function<CK_RV(CFileCacheShm&, KilledAfter&)> write;
        // Whether the holder's entries end as they were, and so the heap.
        bool sameEntries;
    };
    const Case kCases[] = {
        {"create", KilledAfter::Command::kCreate,
         [](CFileCacheShm& cache, KilledAfter&) {
             uint32_t counter = 0;
             return cache.CreateFile(0x2400, kFileSize, 0, &counter);
         },
         true},
        // A stale file whose card size changed moves to a new block.
        {"re-read of a resized file", KilledAfter::Command::kRead,
         [](CFileCacheShm& cache, KilledAfter& card) {
             card.files[kBig].resize(kFileSize, 0x5A);
             CK_RV rv = cache.Invalidate(kBig);
             Bytes out;
             uint32_t counter = 0;
             return rv != CKR_OK ? rv : cache.ReadFile(kBig, 0, out, &counter);
         },
         false},
    };
    int n = 0;
    for (const Case& c : kCases) {
        const std::string id = "T10_" + std::to_string(n++);
        FakeFileToken holderCard;
        MakeCard(holderCard);
        CFileCacheShm holder(&holderCard, id);
        RawSegment raw(id);
        uint32_t size = 0;
        ASSERT_EQ(CKR_OK, holder.GetFileSize(kSmall, &size)) << c.name;
        const uint32_t freeBefore = raw.HeapFree();
        int killed = 0;
        std::string answers;
        for (int round = 0; round < kRounds; ++round) {
            auto writer = testing_support::StartChild([&] {
                KilledAfter other(c.at);
                other.files = holderCard.files;
                CFileCacheShm cache(&other, id);
                return static_cast<int>(c.write(cache, other));
            });
            const int rc = writer.Wait();
            if (rc == -1) {
                ++killed;
            } else {
                answers += " round " + std::to_string(round) + ": " + std::to_string(rc);
            }
        }
        EXPECT_EQ(kRounds, killed) << c.name << ": answered before the kill:" << answers;
        // The holder's next operation finds every block held.
        ASSERT_EQ(CKR_OK, holder.GetFileSize(kSmall, &size)) << c.name;
        EXPECT_EQ(0, raw.UnheldBytes()) << c.name;
        if (c.sameEntries) {
            EXPECT_EQ(freeBefore, raw.HeapFree()) << c.name;
        }
        uint32_t counter = 0;
        EXPECT_EQ(CKR_OK, holder.CreateFile(0x2420, kFileSize, 0, &counter)) << c.name;
        EXPECT_EQ(0, raw.UnheldBytes()) << c.name;
    }
}

// A creation whose record never followed (its writer died) keeps its entry
// and heap block until DropUnfinished: the card's record then decides. A
// free record gives entry and block back and leaves the card file; a
// record the card did write names the entry; a card that cannot be read
// leaves the entry. Named files keep their counters, and without such an
// entry no card command is sent.
TEST_F(Cache, UnfinishedCreationsTakeTheCardsRecord) {
    REQUIRE_IPC_SANDBOX();
    constexpr uint16_t kNew = 0x2400;
    constexpr size_t kNewIndex = 4;  // the first free record of MakeCard
    enum class Card { kRecordFree, kRecordWritten, kUnreadable };
    struct Case {
        const char* name;
        Card card;
        CK_RV rv;
        bool entryKept;
    };
    const Case kCases[] = {
        {"record never written", Card::kRecordFree, CKR_OK, false},
        {"record written, answer lost", Card::kRecordWritten, CKR_OK, true},
        {"card unreadable", Card::kUnreadable, CKR_DEVICE_ERROR, true},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string id = "T11_" + std::to_string(n++);
        FakeFileToken holderCard;
        MakeCard(holderCard);
        CFileCacheShm cache(&holderCard, id);
        RawSegment raw(id);
        Bytes out;
        uint32_t smallCounter = 0;
        ASSERT_EQ(CKR_OK, cache.ReadFile(kSmall, 0, out, &smallCounter));
        const uint32_t freeBefore = raw.HeapFree();
        int reads = holderCard.calls.read;
        ASSERT_EQ(CKR_OK, cache.DropUnfinished());
        EXPECT_EQ(reads, holderCard.calls.read) << "a card command without a leftover";

        uint32_t counter = 0;
        ASSERT_EQ(CKR_OK, cache.CreateFile(kNew, 6000, 0xD000, &counter));
        if (c.card == Card::kRecordWritten) {
            PutRecord(holderCard.files[kDirFid], kNewIndex,
                      {kNew, "pkcs11", "obj3", 0xD000, 6000, 6000});
        }
        holderCard.failRead = c.card == Card::kUnreadable ? CKR_DEVICE_ERROR : CKR_OK;
        EXPECT_EQ(c.rv, cache.DropUnfinished());
        holderCard.failRead = CKR_OK;

        uint32_t size = 0;
        const CK_RV lookup = c.entryKept ? CK_RV{CKR_OK} : CK_RV{CKR_VENDOR_NOT_FOUND};
        EXPECT_EQ(lookup, cache.GetFileSize(kNew, &size));
        EXPECT_EQ(0, raw.UnheldBytes());
        if (!c.entryKept) {
            EXPECT_EQ(freeBefore, raw.HeapFree());
        }
        EXPECT_EQ(1u, holderCard.files.count(kNew)) << "the card file is the tidy's";
        ASSERT_EQ(CKR_OK, cache.ReadFile(kDirFid, kNewIndex * kDirRecordSize, out, nullptr));
        const bool named =
            out.size() >= kDirRecordSize && std::memcmp(out.data() + 12, "obj3", 4) == 0;
        EXPECT_EQ(c.card == Card::kRecordWritten, named);
        EXPECT_FALSE(cache.IsModified(kSmall, smallCounter));
    }
}

// A first process that cannot read the directory does not leave an empty
// table for everyone: the next process loads it.
TEST_F(Cache, FailedFirstLoadIsRetriedByTheNextProcess) {
    REQUIRE_IPC_SANDBOX();
    FakeFileToken broken;
    MakeCard(broken);
    broken.failRead = CKR_DEVICE_ERROR;
    CFileCacheShm first(&broken, "T9");  // keeps the segment mapped
    Bytes out;
    uint32_t counter = 0;
    EXPECT_EQ(CKR_DEVICE_ERROR, first.ReadFile(kSmall, 0, out, &counter));
    const int rc = testing_support::RunInChild([&] {
        FakeFileToken good;
        MakeCard(good);
        CFileCacheShm cache(&good, "T9");
        Bytes data;
        uint32_t c = 0;
        if (cache.ReadFile(kSmall, 0, data, &c) != CKR_OK) return 1;
        return data == good.files[kSmall] ? 0 : 2;
    });
    EXPECT_EQ(0, rc);
    broken.failRead = CKR_OK;
    // The failed process now adopts the loaded segment.
    const int reads = broken.calls.read;
    ASSERT_EQ(CKR_OK, first.GetFileSize(kBig, &counter));
    EXPECT_EQ(3072u, counter);
    EXPECT_EQ(reads, broken.calls.read);
}

}  // namespace
