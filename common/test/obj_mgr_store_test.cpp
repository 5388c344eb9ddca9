// The store-backed object manager and the container-aware facade over a
// store held in memory: what reaches the store, the containers, the local
// slot events and the other processes.
#include "common/containers/cont_mgr.h"
#include "common/obj_mgr_with_cont.h"
#include "common/obj_mgr_with_store.h"
#include "common/obj_store/store.h"
#include "common/slot_notify_code.h"
#include "common/test/container_objects.h"
#include "common/test/manager_fakes.h"
#include "p11/slot_manager.h"
#include "testing/fork_child.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace container_test;
using namespace manager_test;

struct Managers : ::testing::Test {
    void SetUp() override {
        REQUIRE_IPC_SANDBOX();
        slots = GetSlotManager();
        ASSERT_TRUE(slots);
        slots->SetObserver(&recorder);
    }
    void TearDown() override {
        // The slot manager was given a plain pointer to a member of this fixture, so it must be
        // cleared before the fixture is destroyed. TearDown also runs when SetUp stopped early,
        // and slots may then be null.
        if (slots) slots->SetObserver(nullptr);
    }
    std::shared_ptr<SlotManager> slots;
    Recorder recorder;
    FakeStore store;
    // The managers hold pointers to members declared above them. Keep this order: members are
    // built from top to bottom and destroyed in reverse, so the store outlives inner, and both
    // inner and containers outlive the facade.
    ObjMgrWithStore inner{kTokenHandleCounterStart, kReader, &store};
    ContMgrImpl containers;
    ObjMgrWithCont facade{&inner, &containers, kReader};
};

TEST_F(Managers, WithoutStoreOrInnerManagers) {
    // Without a store each changing call is refused with the same code, and the object is not kept
    // in memory alone.
    ObjMgrWithStore none(kTokenHandleCounterStart, kReader, nullptr);
    ObjPtr obj = NewObj(CKO_DATA);
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, none.AddObject(obj));
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, none.UpdateObject(obj));
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, none.RemoveObject(obj));
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, none.SyncObjects(nullptr, nullptr, nullptr));

    // The facade needs both managers. With either one null its calls return CKR_GENERAL_ERROR, and
    // GetObject, which has no result code, returns null.
    ObjMgrWithCont noInner(nullptr, &containers, kReader);
    ObjMgrWithCont noContainers(&inner, nullptr, kReader);
    std::vector<ObjPtr> list;
    EXPECT_EQ(CKR_GENERAL_ERROR, noInner.AddObject(obj));
    EXPECT_EQ(CKR_GENERAL_ERROR, noInner.UpdateObject(obj));
    EXPECT_EQ(CKR_GENERAL_ERROR, noInner.ListObjects(list));
    EXPECT_FALSE(noInner.GetObject(2));
    EXPECT_EQ(CKR_GENERAL_ERROR, noContainers.AddObject(obj));
    EXPECT_EQ(CKR_GENERAL_ERROR, noContainers.RemoveObject(obj));
    EXPECT_EQ(CKR_GENERAL_ERROR, noContainers.SyncObjects(nullptr, nullptr, nullptr));
    // noContainers had a working inner manager and store, so this shows that the refusal comes
    // before anything is written.
    EXPECT_TRUE(store.stored.empty());
}

TEST_F(Managers, FailedStoreWritesLeaveTheSetAsItWas) {
    store.failStore = CKR_DEVICE_MEMORY;
    ObjPtr obj = NewObj(CKO_DATA);
    EXPECT_EQ(CKR_DEVICE_MEMORY, inner.AddObject(obj));
    // The handle is assigned before the store is asked, so the failed object keeps 2 although the
    // manager does not hold it. That number is used up: the next object gets 3.
    EXPECT_EQ(2u, obj->GetHandle());
    EXPECT_FALSE(inner.GetObject(2));

    store.failStore = CKR_OK;
    ObjPtr kept = NewObj(CKO_DATA);
    ASSERT_EQ(CKR_OK, inner.AddObject(kept));
    EXPECT_EQ(3u, kept->GetHandle());
    // The store's refusal comes back unchanged and the object stays listed, so memory and store
    // still agree.
    store.failDelete = CKR_USER_NOT_LOGGED_IN;
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, inner.RemoveObject(kept));
    EXPECT_EQ(kept, inner.GetObject(3));

    store.failStore = CKR_DEVICE_ERROR;
    EXPECT_EQ(CKR_DEVICE_ERROR, facade.UpdateObject(kept));
}

TEST_F(Managers, FacadePlacesKeysAndCertificatesOnly) {
    // The key and the certificate share one modulus, which is what brings them into the same
    // container.
    const CertAndModulus cert = MakeSelfSigned(true);
    ObjPtr data = NewObj(CKO_DATA);
    ObjPtr prv = RsaKey(CKO_PRIVATE_KEY, cert.modulus, true);
    ObjPtr crt = Certificate(cert.der);
    ASSERT_EQ(CKR_OK, facade.AddObject(data));
    ASSERT_EQ(CKR_OK, facade.AddObject(prv));
    ASSERT_EQ(CKR_OK, facade.AddObject(crt));
    // A data object is stored like the others but belongs to no container.
    EXPECT_EQ(static_cast<CK_RV>(FS_ERR_NO_CONTAINER), containers.FindObject(data, nullptr, nullptr, nullptr));
    int a = -1, b = -1;
    ASSERT_EQ(CKR_OK, containers.FindObject(prv, &a, nullptr, nullptr));
    ASSERT_EQ(CKR_OK, containers.FindObject(crt, &b, nullptr, nullptr));
    EXPECT_EQ(a, b);

    std::vector<ObjPtr> list;
    ASSERT_EQ(CKR_OK, facade.ListObjects(list));
    ASSERT_EQ(3u, list.size());
    // The list follows the handles: data 2, private key 3, certificate 4.
    EXPECT_EQ(data, list[0]);
    EXPECT_EQ(crt, list[2]);

    // Removing the key drops the container although the certificate stays.
    ASSERT_EQ(CKR_OK, facade.RemoveObject(prv));
    EXPECT_FALSE(facade.GetObject(prv->GetHandle()));
    std::vector<uint32_t> indexes;
    containers.ListContainers(indexes);
    EXPECT_TRUE(indexes.empty());
    // No local events: the facade's own changes are announced to the others.
    EXPECT_TRUE(recorder.posted.empty()) << Show(recorder.posted);
}

TEST_F(Managers, SyncPlacesPrivateKeysFirstAndPostsEachChange) {
    const CertAndModulus cert = MakeSelfSigned(true);
    ObjPtr data = NewObj(CKO_DATA);
    ObjPtr crt = Certificate(cert.der);
    ObjPtr pub = RsaKey(CKO_PUBLIC_KEY, cert.modulus);
    ObjPtr prv = RsaKey(CKO_PRIVATE_KEY, cert.modulus, true);
    // The store lists them in file order: certificate first.
    store.nextAdded = {crt, data, pub, prv};
    std::vector<ObjPtr> added;
    ASSERT_EQ(CKR_OK, facade.SyncObjects(&added, nullptr, nullptr));
    ASSERT_EQ(4u, added.size());
    // Handles follow the order in which the store lists the objects: crt 2, data 3, pub 4, prv 5.
    EXPECT_EQ(2u, crt->GetHandle());
    EXPECT_EQ(5u, prv->GetHandle());

    // Events follow the order of placing instead: private key 5, public key 4, certificate 2. The
    // data object with handle 3 gets no event.
    const std::vector<Event> expectAdded = {{ObjectAdded, 5}, {ObjectAdded, 4}, {ObjectAdded, 2}};
    EXPECT_EQ(expectAdded, recorder.posted) << Show(recorder.posted);
    int ip = -1, ik = -1, ic = -1, spec = -1;
    ASSERT_EQ(CKR_OK, containers.FindObject(prv, &ip, &spec, nullptr));
    ASSERT_EQ(CKR_OK, containers.FindObject(pub, &ik, nullptr, nullptr));
    ASSERT_EQ(CKR_OK, containers.FindObject(crt, &ic, nullptr, nullptr));
    EXPECT_EQ(ip, ik);
    EXPECT_EQ(ip, ic);
    EXPECT_EQ(kKeySpecExchange, spec);

    // Another process changes the public key and deletes the private key:
    // the same objects come back, under their handles.
    recorder.posted.clear();
    store.nextChanged = {pub};
    store.nextRemoved = {prv};
    std::vector<ObjPtr> changed, removed;
    ASSERT_EQ(CKR_OK, facade.SyncObjects(nullptr, &changed, &removed));
    // The store was shown all four objects, that is, the set as it stood before the private key
    // was dropped.
    EXPECT_EQ(4u, store.lastCurrent.size());
    EXPECT_EQ(std::vector<ObjPtr>{pub}, changed);
    EXPECT_EQ(std::vector<ObjPtr>{prv}, removed);
    EXPECT_EQ(pub, facade.GetObject(4));
    EXPECT_FALSE(facade.GetObject(5));
    // The removal is posted before the change, although the store reports both in the same sync.
    const std::vector<Event> expectChanges = {{ObjectRemoved, 5}, {ObjectChanged, 4}};
    EXPECT_EQ(expectChanges, recorder.posted) << Show(recorder.posted);
    // The public key keeps the container.
    EXPECT_EQ(CKR_OK, containers.FindObject(pub, nullptr, nullptr, nullptr));

    // A failing store: nothing appended, nothing posted.
    recorder.posted.clear();
    // An object is waiting in the store as well, so the empty list and the missing events show
    // that the error stops the sync before any result is passed on.
    store.failChanges = CKR_CANT_LOCK;
    store.nextAdded = {NewObj(CKO_DATA)};
    added.clear();
    EXPECT_EQ(CKR_CANT_LOCK, facade.SyncObjects(&added, nullptr, nullptr));
    EXPECT_TRUE(added.empty());
    EXPECT_TRUE(recorder.posted.empty());
}

// Another process hears the writes and the facade's announcements, in order.
TEST(ObjMgrNotify, OtherProcessHearsWritesAndAdds) {
    REQUIRE_IPC_SANDBOX();
    // Write events carry the object class, while the facade's announcements carry 0 and not a
    // handle. The failed add ends with ObjectWriteFailed and has no ObjectAdded after it. The last
    // entry belongs to the update, which is announced although the store refuses it.
    const std::vector<Event> expected = {
        {ObjectWriteBegin, CKO_PRIVATE_KEY}, {ObjectWriteDone, CKO_PRIVATE_KEY}, {ObjectAdded, 0},
        {ObjectWriteBegin, CKO_DATA},        {ObjectWriteFailed, CKO_DATA},
        {ObjectChanged, 0},
    };
    // The listener has to be started before the first write below, or it could miss the opening
    // events.
    testing_support::ChildProcess child = ListenInChild(expected);

    FakeStore store;
    ObjMgrWithStore inner(kTokenHandleCounterStart, kReader, &store);
    ContMgrImpl containers;
    ObjMgrWithCont facade(&inner, &containers, kReader);
    // This key becomes handle 2, which the update below looks up.
    ASSERT_EQ(CKR_OK, facade.AddObject(RsaKey(CKO_PRIVATE_KEY, Bytes(128, 3))));
    store.failStore = CKR_DEVICE_MEMORY;
    ObjPtr lost = NewObj(CKO_DATA);
    EXPECT_EQ(CKR_DEVICE_MEMORY, facade.AddObject(lost));
    EXPECT_FALSE(facade.GetObject(lost->GetHandle()));
    EXPECT_EQ(CKR_DEVICE_MEMORY, facade.UpdateObject(inner.GetObject(2)));
    // The parent checks only return codes; the order of events is judged in the child and arrives
    // here as its result.
    EXPECT_EQ(0, child.Wait());
}

}  // namespace
