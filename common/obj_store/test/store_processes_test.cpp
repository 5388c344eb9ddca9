#include "common/obj_store/test/store_bench.h"

#include "common/result_codes.h"
#include "testing/fork_child.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
