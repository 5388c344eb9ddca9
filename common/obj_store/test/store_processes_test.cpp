#include "common/obj_store/test/store_bench.h"

#include "common/result_codes.h"
#include "testing/fork_child.h"
#include "testing/ipc_sandbox.h"

#include "common/util/share_mem.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace store_test;
using testing_support::StartChild;
using testing_support::SyncPipe;

constexpr const char* kTokenId = "store-procs";

// What an object manager does with the store's answers: hands out handles
// to added objects and forgets removed ones.
struct Manager {
    explicit Manager(IStore& s, uint32_t firstHandle) : store(s), next(firstHandle) {}
    CK_RV Look() {
        added.clear(), removed.clear(), changed.clear();
        const CK_RV rv = store.GetChanges(held, added, removed, changed);
        for (const ObjPtr& o : added) {
            o->SetHandle(next++);
            held.push_back(o);
        }
        for (const ObjPtr& o : removed) held.erase(std::find(held.begin(), held.end(), o));
        return rv;
    }
    bool Quiet() const { return added.empty() && removed.empty() && changed.empty(); }
    IStore& store;
    uint32_t next;
    std::vector<ObjPtr> held, added, removed, changed;
};

TEST(StoreProcesses, ChangesOfOneProcessReachTheOtherUnderStableHandles) {
    REQUIRE_IPC_SANDBOX();
    StoreCard card;
    FormatStoreCard(card);
    SyncPipe toChild, toParent;

    auto child = StartChild([&]() -> int {
        Layers layers(card, kTokenId);
        Manager m(layers.store, 100);
        if (!toChild.WaitSignal()) return 10;
        // The parent stored "A".
        if (m.Look() != CKR_OK || m.added.size() != 1 || !m.removed.empty() ||
            !m.changed.empty() || Label(m.added[0]) != "A") {
            return 1;
        }
        const ObjPtr a = m.added[0];
        toParent.Signal();

        if (!toChild.WaitSignal()) return 11;
        // The parent relabelled it: the same object, the same handle.
        if (m.Look() != CKR_OK || m.changed.size() != 1 || m.changed[0] != a ||
            !m.added.empty() || !m.removed.empty() || a->GetHandle() != 100 ||
            Label(a) != "A-relabelled") {
            return 2;
        }
        // A write of this process is not reported back to it.
        ObjPtr b = DataObj("B", 500);
        if (layers.store.StoreObj(b) != CKR_OK) return 3;
        m.held.push_back(b);
        if (m.Look() != CKR_OK || !m.Quiet()) return 4;
        toParent.Signal();

        if (!toChild.WaitSignal()) return 12;
        // The parent deleted "A".
        if (m.Look() != CKR_OK || m.removed.size() != 1 || m.removed[0] != a ||
            !m.added.empty() || !m.changed.empty()) {
            return 5;
        }
        return 0;
    });

    Layers layers(card, kTokenId);
    Manager m(layers.store, 1);
    ObjPtr a = DataObj("A", m.next++);
    m.held.push_back(a);
    ASSERT_EQ(CKR_OK, layers.store.StoreObj(a));
    ASSERT_EQ(CKR_OK, m.Look());
    EXPECT_TRUE(m.Quiet());
    toChild.Signal();
    ASSERT_TRUE(toParent.WaitSignal());

    ASSERT_EQ(CKR_OK, a->SetAttribute(CKA_LABEL, "A-relabelled", 12));
    ASSERT_EQ(CKR_OK, layers.store.StoreObj(a));
    toChild.Signal();
    ASSERT_TRUE(toParent.WaitSignal());

    // The child's "B" arrives once, as a new object.
    ASSERT_EQ(CKR_OK, m.Look());
    ASSERT_EQ(1u, m.added.size());
    EXPECT_EQ("B", Label(m.added[0]));
    EXPECT_TRUE(m.removed.empty() && m.changed.empty());
    ASSERT_EQ(CKR_OK, m.Look());
    EXPECT_TRUE(m.Quiet());

    ASSERT_EQ(CKR_OK, layers.store.DeleteObj(a));
    toChild.Signal();
    EXPECT_EQ(0, child.Wait());
}

// The figures of the shared cache's heap: its free bytes and the payload
// bytes of its allocated blocks that no cache entry holds.
struct HeapFigures {
    uint32_t freeBytes = 0;
    int64_t unheld = 0;
};

HeapFigures ReadHeap(const std::string& tokenId) {
    constexpr size_t kEntrySize = 39;
    constexpr size_t kEntryDataOffset = 31;
    constexpr size_t kTable = 8;
    constexpr size_t kData = kTable + kEntrySize * kFileCacheEntryCount;
    CMutexShareMem mem(CFileCacheShm::SegmentName(tokenId), CFileCacheShm::MutexName(tokenId),
                       static_cast<int32_t>(CFileCacheShm::SegmentSize(kFileCacheEntryCount,
                                                                         kFileCacheHeapSize)));
    MutexShareMemHolder hold(mem);
    const auto* base = static_cast<const uint8_t*>(hold.Get());
    HeapFigures f;
    if (base == nullptr) return f;
    const auto u32 = [base](size_t off) {
        uint32_t v = 0;
        std::memcpy(&v, base + off, sizeof(v));
        return v;
    };
    f.freeBytes = u32(kData + 8);
    f.unheld = u32(kData + 12);  // payload bytes in use
    for (size_t i = 0; i < kFileCacheEntryCount; ++i) {
        const uint32_t offset = u32(kTable + i * kEntrySize + kEntryDataOffset);
        if (offset != 0) f.unheld -= u32(kData + offset - 32);
    }
    return f;
}

// A card of transactions (so that a process's first sync tidies) that is
// killed (SIGKILL) right after it ran the chosen command.
class KilledCard : public StoreCard {
public:
    enum class Command { kCreate, kContentWrite };
    explicit KilledCard(Command at) : at_(at) {}
    CK_RV BeginTransaction() override { return CKR_OK; }
    CK_RV EndTransaction() override { return CKR_OK; }
    CK_RV CreateBinaryFile(uint16_t fid, uint16_t size, uint8_t ac0, uint8_t ac1,
                           uint8_t ac3) override {
        const CK_RV rv = StoreCard::CreateBinaryFile(fid, size, ac0, ac1, ac3);
        if (armed && at_ == Command::kCreate) raise(SIGKILL);
        return rv;
    }
    CK_RV UpdateBinary(uint16_t fid, uint32_t offset, const uint8_t* data,
                       uint32_t len) override {
        const CK_RV rv = StoreCard::UpdateBinary(fid, offset, data, len);
        if (armed && at_ == Command::kContentWrite && fid != DIR_FILE_FID) raise(SIGKILL);
        return rv;
    }
    bool armed = false;

private:
    Command at_;
};

constexpr size_t kBigValue = 6000;

ObjPtr ValueObj(const std::string& label, size_t size, uint32_t handle) {
    ObjPtr o = Tmpl()
                   .Ulong(CKA_CLASS, CKO_DATA)
                   .Bool(CKA_TOKEN, true)
                   .Text(CKA_LABEL, label)
                   .Raw(CKA_VALUE, Bytes(size, 0x3C))
                   .Make();
    if (o) o->SetHandle(handle);
    return o;
}

// Writers of 6000-byte object files killed right after the card ran a
// command of the creation, 30 times each, while this process keeps the
// token's cache: once a fresh process has synced, the cache's heap has
// every block back, nothing written shows, and a 6000-byte object fits.
// The same whether the writers were logged in (their first sync tidies)
// or not.
TEST(StoreProcesses, KilledWritersLeaveTheCacheWhole) {
    REQUIRE_IPC_SANDBOX();
    constexpr int kRounds = 30;
    struct Case {
        const char* name;
        KilledCard::Command at;
        bool rewrite;  // the object "R" grows to 6000 bytes, else a new one
        bool loggedIn;
    };
    const Case kCases[] = {
        {"create, after CREATE FILE", KilledCard::Command::kCreate, false, false},
        {"create, after the content", KilledCard::Command::kContentWrite, false, false},
        {"growing rewrite, after CREATE FILE", KilledCard::Command::kCreate, true, false},
        {"growing rewrite, after the content", KilledCard::Command::kContentWrite, true, false},
        {"logged in: create, after the content", KilledCard::Command::kContentWrite, false,
         true},
        {"logged in: growing rewrite, after the content", KilledCard::Command::kContentWrite,
         true, true},
    };
    int n = 0;
    for (const Case& c : kCases) {
        const std::string id = "store-killed-" + std::to_string(n++);
        StoreCard card;
        FormatStoreCard(card);
        Layers holder(card, id);
        Manager m(holder.store, 1);
        ObjPtr r = ValueObj("R", 100, m.next++);
        m.held.push_back(r);
        ASSERT_EQ(CKR_OK, holder.store.StoreObj(r)) << c.name;
        ASSERT_EQ(CKR_OK, m.Look()) << c.name;
        const HeapFigures before = ReadHeap(id);
        ASSERT_NE(0u, before.freeBytes) << c.name;

        // The writers (and the fresh process after them) work on copies
        // of this card: what they leave on theirs, a tidy would remove.
        const auto inFreshProcess = [&](bool kill) {
            return StartChild([&]() -> int {
                KilledCard other(c.at);
                other.files = card.files;
                other.login.userIn = c.loggedIn;
                Layers layers(other, id);
                Manager mine(layers.store, 100);
                if (mine.Look() != CKR_OK) return 100;
                if (!kill) return 0;
                other.armed = true;
                if (!c.rewrite) {
                    return static_cast<int>(layers.store.StoreObj(ValueObj("new", kBigValue, 50)));
                }
                if (mine.held.size() != 1) return 101;
                const Bytes value(kBigValue, 0x77);
                ObjPtr grown = mine.held[0];
                if (grown->SetAttribute(CKA_VALUE, value.data(),
                                        static_cast<uint32_t>(value.size())) != CKR_OK) {
                    return 102;
                }
                return static_cast<int>(layers.store.StoreObj(grown));
            });
        };
        int killed = 0;
        std::string answers;
        for (int round = 0; round < kRounds; ++round) {
            const int rc = inFreshProcess(true).Wait();
            if (rc == -1) {
                ++killed;
            } else {
                answers += " round " + std::to_string(round) + ": " + std::to_string(rc);
            }
        }
        EXPECT_EQ(kRounds, killed) << c.name << ": answered before the kill:" << answers;
        EXPECT_EQ(0, inFreshProcess(false).Wait()) << c.name;

        ASSERT_EQ(CKR_OK, m.Look()) << c.name;
        EXPECT_TRUE(m.Quiet()) << c.name;
        const HeapFigures after = ReadHeap(id);
        EXPECT_EQ(0, after.unheld) << c.name;
        EXPECT_EQ(before.freeBytes, after.freeBytes) << c.name;
        ObjPtr big = ValueObj("kept", kBigValue, m.next++);
        m.held.push_back(big);
        EXPECT_EQ(CKR_OK, holder.store.StoreObj(big)) << c.name;
    }
}

}  // namespace
