#include "common/cache/memory.h"

#include "testing/fork_child.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRange = 0x20000;

uint32_t Rd(const uint8_t* base, uint32_t off) {
    uint32_t v = 0;
    std::memcpy(&v, base + off, 4);
    return v;
}

// Walks the raw layout and checks every invariant of the heap: blocks tile
// the range, both trees are search trees over exactly the free blocks, the
// same-size lists are consistent, the free-byte count is the sum of the free
// payloads, allocated blocks carry no links, and no two free blocks are
// neighbours.
std::string CheckHeap(const uint8_t* base, uint32_t size) {
    std::map<uint32_t, uint32_t> blocks;  // header offset -> payload size
    uint32_t off = 32;
    while (off + 32 <= size) {
        const uint32_t s = Rd(base, off);
        if (s % 8 != 0 && off + 32 + s != size) return "payload not a multiple of 8";
        if (Rd(base, off + 12) != off) return "address key of " + std::to_string(off);
        blocks[off] = s;
        off += 32 + s;
    }
    if (off != size) return "blocks do not end at the range's end";

    std::set<uint32_t> bySize;
    uint64_t freeSum = 0;
    struct Item { uint32_t node; uint64_t lo, hi; };
    std::vector<Item> stack;
    if (Rd(base, 0) != 0) stack.push_back({Rd(base, 0), 0, UINT64_MAX});
    while (!stack.empty()) {
        const Item it = stack.back();
        stack.pop_back();
        if (!blocks.count(it.node)) return "size node is no block";
        const uint32_t s = Rd(base, it.node);
        if (s <= it.lo && it.lo != 0) return "size tree order";
        if (s >= it.hi) return "size tree order";
        if (Rd(base, it.node + 28) != 0) return "tree node has a previous";
        uint32_t prev = it.node;
        for (uint32_t b = it.node; b != 0; b = Rd(base, b + 24)) {
            if (!blocks.count(b) || blocks[b] != s) return "same-size list";
            if (b != it.node && Rd(base, b + 28) != prev) return "list back link";
            if (!bySize.insert(b).second) return "block twice in size structure";
            freeSum += s;
            prev = b;
        }
        if (Rd(base, it.node + 4)) stack.push_back({Rd(base, it.node + 4), s, it.hi});
        if (Rd(base, it.node + 8)) stack.push_back({Rd(base, it.node + 8), it.lo, s});
    }
    std::set<uint32_t> byAddr;
    if (Rd(base, 4) != 0) stack.push_back({Rd(base, 4), 0, UINT64_MAX});
    while (!stack.empty()) {
        const Item it = stack.back();
        stack.pop_back();
        const uint32_t b = it.node - 12;
        if (!blocks.count(b) || Rd(base, it.node) != b) return "address node is no block";
        if ((it.lo != 0 && b <= it.lo) || b >= it.hi) return "address tree order";
        if (!byAddr.insert(b).second) return "block twice in address tree";
        if (Rd(base, it.node + 4)) stack.push_back({Rd(base, it.node + 4), b, it.hi});
        if (Rd(base, it.node + 8)) stack.push_back({Rd(base, it.node + 8), it.lo, b});
    }
    if (bySize != byAddr) return "trees hold different blocks";
    if (freeSum != Rd(base, 8)) return "free-byte count";
    bool prevFree = false;
    for (const auto& b : blocks) {
        const bool isFree = byAddr.count(b.first) != 0;
        if (!isFree) {
            for (uint32_t f : {4u, 8u, 16u, 20u, 24u, 28u}) {
                if (Rd(base, b.first + f) != 0) return "allocated block has links";
            }
        }
        if (isFree && prevFree) return "free neighbours";
        prevFree = isFree;
    }
    return "";
}

std::string DumpOf(CMemory& heap) {
    char text[96];
    return heap.Dump(text, sizeof(text));
}

struct Heap {
    explicit Heap(uint32_t size = kRange) : bytes(size), mem(bytes.data(), size, nullptr, true) {}
    std::string Check() { return CheckHeap(bytes.data(), static_cast<uint32_t>(bytes.size())); }
    uint32_t Off(void* p) { return mem.OffsetOf(p); }
    std::vector<uint8_t> bytes;
    CMemory mem;
};

TEST(Memory, FormatAndRejectedSizes) {
    Heap h;
    EXPECT_EQ("T=131008,F=131008,L=1,P=1", DumpOf(h.mem));
    EXPECT_EQ("", h.Check());
    EXPECT_EQ(nullptr, h.mem.Alloc(0));
    EXPECT_EQ(nullptr, h.mem.Alloc(-8));
    EXPECT_EQ(nullptr, h.mem.Alloc(131008 - 32));  // rounds above free - 32
    EXPECT_EQ("T=131008,F=131008,L=1,P=1", DumpOf(h.mem));
    void* all = h.mem.Alloc(131008 - 40);
    ASSERT_NE(nullptr, all);
    EXPECT_EQ("T=131008,F=0,L=0,P=0", DumpOf(h.mem));
    EXPECT_EQ(nullptr, h.mem.Alloc(1));
    h.mem.Free(all);
    EXPECT_EQ("T=131008,F=131008,L=1,P=1", DumpOf(h.mem));
    EXPECT_EQ("", h.Check());
}

// A hole of a given payload size in front of a separator and the free rest
// of the range; the request is served from the hole (best fit).
TEST(Memory, RoundingAndSplit) {
    struct Case {
        int holeRequest;  // makes a hole of the payload size below
        uint32_t hole;
        int request;
        uint32_t taken;   // free bytes used: the whole hole, or payload + header
    };
    const Case kCases[] = {
        {33, 40, 10, 40},       // 10 rounds to 16; rest of -8: the whole hole
        {49, 56, 10, 16 + 32},  // rest of 8: split off
        {49, 56, 8, 16 + 32},   // 8 rounds to 16
        {41, 48, 7, 8 + 32},    // 7 rounds to 8; rest of 8: split off
        {41, 48, 9, 48},        // rest of 0: the whole hole
    };
    for (const Case& c : kCases) {
        Heap h;
        void* hole = h.mem.Alloc(c.holeRequest);
        ASSERT_NE(nullptr, h.mem.Alloc(1));
        uint32_t size = 0;
        std::memcpy(&size, static_cast<uint8_t*>(hole) - 32, 4);
        ASSERT_EQ(c.hole, size);
        h.mem.Free(hole);
        uint32_t before = 0;
        std::memcpy(&before, h.bytes.data() + 8, 4);
        EXPECT_EQ(hole, h.mem.Alloc(c.request)) << c.hole << "/" << c.request;
        uint32_t after = 0;
        std::memcpy(&after, h.bytes.data() + 8, 4);
        EXPECT_EQ(c.taken, before - after) << c.hole << "/" << c.request;
        EXPECT_EQ("", h.Check()) << c.hole << "/" << c.request;
    }
    // Free bytes - 32 below the request: refused without searching.
    Heap small(64 + 40);
    EXPECT_EQ(nullptr, small.mem.Alloc(10));
    EXPECT_NE(nullptr, small.mem.Alloc(7));
}

TEST(Memory, BestFitAndMergeInEitherOrder) {
    Heap h;
    void* a = h.mem.Alloc(60);   // 64
    void* s1 = h.mem.Alloc(1);
    void* b = h.mem.Alloc(199);  // 200
    void* s2 = h.mem.Alloc(1);
    ASSERT_TRUE(a && s1 && b && s2);
    h.mem.Free(a);
    h.mem.Free(b);
    EXPECT_EQ("", h.Check());
    EXPECT_EQ(a, h.mem.Alloc(50));  // 56 fits best in 64
    EXPECT_EQ("", h.Check());

    for (int order = 0; order < 2; ++order) {
        Heap g;
        void* x = g.mem.Alloc(100);
        void* y = g.mem.Alloc(300);
        ASSERT_TRUE(x && y);
        g.mem.Free(order == 0 ? x : y);
        g.mem.Free(order == 0 ? y : x);
        EXPECT_EQ("T=131008,F=131008,L=1,P=1", DumpOf(g.mem)) << order;
        EXPECT_EQ("", g.Check()) << order;
    }
}

TEST(Memory, BadFreesAreIgnored) {
    Heap h;
    void* a = h.mem.Alloc(100);
    void* b = h.mem.Alloc(100);
    const std::string before = DumpOf(h.mem);
    h.mem.Free(nullptr);
    h.mem.Free(h.bytes.data() + 5);                       // inside the control header
    h.mem.Free(static_cast<uint8_t*>(a) + 8);             // not a payload start
    int outside = 0;
    h.mem.Free(&outside);
    EXPECT_EQ(before, DumpOf(h.mem));
    h.mem.Free(a);
    const std::string afterOne = DumpOf(h.mem);
    h.mem.Free(a);                                        // twice
    EXPECT_EQ(afterOne, DumpOf(h.mem));
    h.mem.Free(b);
    h.mem.Free(b);                                        // merged into its neighbour
    EXPECT_EQ("T=131008,F=131008,L=1,P=1", DumpOf(h.mem));
    EXPECT_EQ("", h.Check());
}

// Blocks that nobody holds are freed as Free would free them: the heap ends
// as if their owners had freed them, and held blocks keep their bytes.
TEST(Memory, FreeUnheldFreesExactlyTheUnlisted) {
    struct Case {
        const char* name;
        std::vector<int> sizes;      // allocated back to back
        std::vector<size_t> freed;   // freed before, by index
        std::vector<size_t> held;    // listed as held, by index
    };
    const Case kCases[] = {
        {"fresh heap", {}, {}, {}},
        {"all held", {100, 200, 300}, {}, {0, 1, 2}},
        {"none held", {100, 200, 300}, {}, {}},
        {"around a held one", {100, 200, 300, 400}, {}, {1}},
        {"beside free holes", {64, 100, 64, 200, 64}, {0, 2}, {4}},
        {"the last before the rest", {100, 6000}, {}, {0}},
    };
    for (const Case& c : kCases) {
        Heap h, expected;
        std::vector<uint8_t*> mine, theirs;
        for (int n : c.sizes) {
            mine.push_back(static_cast<uint8_t*>(h.mem.Alloc(n)));
            theirs.push_back(static_cast<uint8_t*>(expected.mem.Alloc(n)));
            ASSERT_NE(nullptr, mine.back()) << c.name;
            std::memset(mine.back(), 0xA5, static_cast<size_t>(n));
        }
        for (size_t i : c.freed) {
            h.mem.Free(mine[i]);
            expected.mem.Free(theirs[i]);
        }
        std::vector<uint32_t> held;
        for (size_t i : c.held) held.push_back(h.Off(mine[i]));
        uint32_t unheld = 0;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            const bool listed = std::find(c.held.begin(), c.held.end(), i) != c.held.end();
            const bool gone = std::find(c.freed.begin(), c.freed.end(), i) != c.freed.end();
            if (listed || gone) continue;
            expected.mem.Free(theirs[i]);
            ++unheld;
        }
        EXPECT_EQ(unheld, h.mem.FreeUnheld(held)) << c.name;
        EXPECT_EQ(DumpOf(expected.mem), DumpOf(h.mem)) << c.name;
        EXPECT_EQ(expected.mem.UsedBytes(), h.mem.UsedBytes()) << c.name;
        EXPECT_EQ("", h.Check()) << c.name;
        for (size_t i : c.held) {
            for (int k = 0; k < c.sizes[i]; ++k) ASSERT_EQ(0xA5, mine[i][k]) << c.name;
        }
        EXPECT_EQ(0u, h.mem.FreeUnheld(held)) << c.name << ": twice";
    }

    // A count of bytes in use left wrong (its owner died in the middle of
    // an operation) is set right by the walk.
    Heap h;
    void* a = h.mem.Alloc(100);
    void* b = h.mem.Alloc(200);
    const uint32_t used = h.mem.UsedBytes();
    EXPECT_EQ(104u + 208u, used);
    const uint32_t wrong = used + 4096;
    std::memcpy(h.bytes.data() + 12, &wrong, sizeof(wrong));
    EXPECT_EQ(0u, h.mem.FreeUnheld({h.Off(a), h.Off(b)}));
    EXPECT_EQ(used, h.mem.UsedBytes());
    EXPECT_EQ("", h.Check());
}

// Random allocations and frees against a model of what each payload holds.
TEST(Memory, RandomAgainstModel) {
    Heap h;
    std::mt19937 rng(20261217);
    std::map<uint8_t*, std::pair<int, uint8_t>> live;
    for (int step = 0; step < 4000; ++step) {
        const bool alloc = live.empty() || rng() % 100 < 55;
        if (alloc) {
            const int n = rng() % 8 == 0 ? static_cast<int>(rng() % 20000) + 1
                                         : static_cast<int>(rng() % 300) + 1;
            auto* p = static_cast<uint8_t*>(h.mem.Alloc(n));
            if (p == nullptr) continue;
            ASSERT_NE(CMemory::kNoOffset, h.Off(p));
            ASSERT_LE(h.Off(p) + static_cast<uint32_t>(n), kRange);
            const uint8_t fill = static_cast<uint8_t>(rng());
            std::memset(p, fill, n);
            live[p] = {n, fill};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            for (int i = 0; i < it->second.first; ++i) {
                ASSERT_EQ(it->second.second, it->first[i]) << "payload changed at step " << step;
            }
            h.mem.Free(it->first);
            live.erase(it);
        }
        const std::string err = h.Check();
        ASSERT_EQ("", err) << "step " << step;
    }
    for (auto& e : live) h.mem.Free(e.first);
    EXPECT_EQ("T=131008,F=131008,L=1,P=1", DumpOf(h.mem));
}

// Damaged bookkeeping (the range is shared with other processes) must not
// make the heap touch memory outside its range; the sanitizers watch.
TEST(Memory, DamagedHeaderStaysInsideRange) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        Heap h(4096);
        std::vector<void*> ptrs;
        for (int i = 0; i < 20; ++i) ptrs.push_back(h.mem.Alloc(static_cast<int>(rng() % 100) + 1));
        for (int i = 0; i < 20; i += 3) h.mem.Free(ptrs[i]);
        for (int i = 0; i < 6; ++i) {
            const uint32_t off = rng() % 4092;
            const uint32_t v = rng() % 3 == 0 ? rng() : rng() % 4200;
            std::memcpy(&h.bytes[off], &v, 4);
        }
        for (int i = 0; i < 40; ++i) {
            void* p = h.mem.Alloc(static_cast<int>(rng() % 200) + 1);
            if (p != nullptr) {
                ASSERT_NE(CMemory::kNoOffset, h.Off(p));
            }
            h.mem.Free(ptrs[rng() % ptrs.size()]);
        }
        DumpOf(h.mem);
    }
}

// A second heap object over the same shared pages, mapped at another
// address in another process, adopts the heap without formatting it.
TEST(Memory, SecondProcessAdoptsTheHeap) {
    const int fd = memfd_create("heap", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, kRange));
    void* view = mmap(nullptr, kRange, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(MAP_FAILED, view);
    auto* base = static_cast<uint8_t*>(view);
    CMemory first(view, kRange, nullptr, true);
    auto* mine = static_cast<uint8_t*>(first.Alloc(100));
    ASSERT_NE(nullptr, mine);
    std::memset(mine, 0xAB, 100);
    const std::string dump = DumpOf(first);

    const int rc = testing_support::RunInChild([&] {
        // Occupy the parent's address so the second view lands elsewhere.
        void* other = mmap(nullptr, kRange, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (other == MAP_FAILED || other == view) return 1;
        CMemory second(other, kRange, nullptr, false);
        if (DumpOf(second) != dump) return 2;
        auto* theirs = static_cast<uint8_t*>(second.Alloc(200));
        if (theirs == nullptr) return 3;
        std::memset(theirs, 0xCD, 200);
        // The parent's block, by offset, still holds its bytes.
        const uint8_t* same = static_cast<uint8_t*>(other) + first.OffsetOf(mine);
        for (int i = 0; i < 100; ++i) {
            if (same[i] != 0xAB) return 4;
        }
        return 0;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ("", CheckHeap(base, kRange));
    EXPECT_EQ("T=131008,F=130632,L=1,P=1", DumpOf(first));  // 104+32 and 208+32 taken
    CMemory again(view, kRange, nullptr, false);
    void* third = again.Alloc(8);
    ASSERT_NE(nullptr, third);
    EXPECT_EQ("", CheckHeap(base, kRange));
    munmap(view, kRange);
    close(fd);
}

}  // namespace
