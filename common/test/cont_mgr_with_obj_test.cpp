// The container facade: placing and removing objects also stores or
// deletes them, and deleting a container deletes what it holds.
#include "common/cont_mgr_with_obj.h"
#include "common/containers/cont_mgr.h"
#include "common/obj_mgr_with_store.h"
#include "common/slot_notify_code.h"
#include "common/test/container_objects.h"
#include "common/test/manager_fakes.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace container_test;
using namespace manager_test;

// The tests run ContMgrWithObj over a real container manager and object manager with a fake store
// beneath, and check that one facade call keeps all three in step. Adding stores the object, and
// deleting a container deletes its objects one by one and then the container, even if an object
// refuses. A child process listens for the removal notifications. The second test leaves managers
// out to see which calls still work.
TEST(ContMgrWithObj, DeletingAContainerDeletesItsObjects) {
    REQUIRE_IPC_SANDBOX();
    FakeStore store;
    ObjMgrWithStore objects(kTokenHandleCounterStart, kReader, &store);
    ContMgrImpl inner;
    ContMgrWithObj facade(&inner, &objects, kReader);

    // Forked before the first notification starts this process's threads.
    testing_support::ChildProcess child =
        ListenInChild({{ObjectRemoved, 0}, {ObjectRemoved, 0}}, true);
    const CertAndModulus cert = MakeSelfSigned(true);
    ObjPtr prv = RsaKey(CKO_PRIVATE_KEY, cert.modulus);
    ObjPtr pub = RsaKey(CKO_PUBLIC_KEY, cert.modulus);
    ObjPtr crt = Certificate(cert.der);
    unsigned index = 0;
    ASSERT_EQ(CKR_OK, facade.CreateContainer(L"pair", index));
    // Index and key-spec are given but the slot is left null, so each object's slot follows from
    // what it is.
    const int spec = kKeySpecSignature;
    for (const ObjPtr& obj : {prv, pub, crt}) {
        ASSERT_EQ(CKR_OK, facade.AddObject(obj, &index, &spec, nullptr));
    }
    EXPECT_EQ(3u, store.stored.size());

    // The public key cannot be deleted: it stays, and the container goes.
    store.refuseDelete = pub;
    ASSERT_EQ(CKR_OK, facade.DeleteContainer(index));
    // The refused public key is missing from this list, yet the deletion still went on to the
    // certificate after it.
    EXPECT_EQ((std::vector<ObjPtr>{prv, crt}), store.deleted);
    EXPECT_FALSE(objects.GetObject(prv->GetHandle()));
    EXPECT_EQ(pub, objects.GetObject(pub->GetHandle()));
    std::vector<uint32_t> indexes;
    ASSERT_EQ(CKR_OK, facade.ListContainers(indexes));
    EXPECT_TRUE(indexes.empty());
    // The child was given two ObjectRemoved events to expect, matching the two deletions, so it
    // can be waited for only after DeleteContainer.
    EXPECT_EQ(0, child.Wait());
}

TEST(ContMgrWithObj, WithoutManagers) {
    ContMgrImpl inner;
    ContMgrWithObj noInner(nullptr, nullptr, kReader);
    ContMgrWithObj noObjects(&inner, nullptr, kReader);
    ObjPtr key = RsaKey(CKO_PRIVATE_KEY, Bytes(128, 1));
    std::vector<uint32_t> indexes;
    unsigned index = 0;
    EXPECT_EQ(CKR_GENERAL_ERROR, noInner.ListContainers(indexes));
    EXPECT_EQ(CKR_GENERAL_ERROR, noInner.CreateContainer(L"x", index));
    EXPECT_EQ(CKR_GENERAL_ERROR, noInner.DeleteContainer(0));
    // Without an inner manager this call still answers true, and it accepts a null output pointer.
    EXPECT_TRUE(noInner.FindCounterpartContainer(key, nullptr));
    EXPECT_EQ(CKR_GENERAL_ERROR, noObjects.AddObject(key, nullptr, nullptr, nullptr));
    EXPECT_EQ(CKR_GENERAL_ERROR, noObjects.RemoveObject(key, 1));
    // Creating a container touches no object, so it needs only the inner manager.
    EXPECT_EQ(CKR_OK, noObjects.CreateContainer(L"x", index));
}

}  // namespace
