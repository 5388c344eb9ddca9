// Two users of one token, each with its own layers over the shared file
// cache: what one adds appears placed for the other, and a container the
// other deletes takes its objects away from the first at its next sync.
#include "common/cont_mgr_with_obj.h"
#include "common/containers/cont_mgr_fs_store.h"
#include "common/obj_mgr_with_cont.h"
#include "common/obj_mgr_with_store.h"
#include "common/obj_store/test/store_bench.h"
#include "common/test/container_objects.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using container_test::CertAndModulus;
using container_test::MakeSelfSigned;
using store_test::Layers;
using store_test::StoreCard;
using store_test::Tmpl;

constexpr const char* kTokenId = "objmgr-procs";
constexpr const char* kReaderName = "Process Test Reader 00";
constexpr uint32_t kPrvFid = 0xA020;
constexpr uint32_t kPubFid = 0x8000;

// The managers a slot builds over its token's layers.
struct SlotManagers {
    explicit SlotManagers(Layers& layers)
        : containers(&layers.fs),
          objects(kTokenHandleCounterStart, kReaderName, &layers.store),
          facade(&objects, &containers, kReaderName),
          containerFacade(&containers, &objects, kReaderName) {}
    ContMgrFsStore containers;
    ObjMgrWithStore objects;
    ObjMgrWithCont facade;
    ContMgrWithObj containerFacade;
};

ObjPtr Key(CK_OBJECT_CLASS cls, const std::vector<uint8_t>& modulus, uint32_t fid) {
    return Tmpl()
        .Ulong(CKA_CLASS, cls)
        .Ulong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_TOKEN, true)
        .Bool(cls == CKO_PRIVATE_KEY ? CKA_DECRYPT : CKA_ENCRYPT, true)
        .Raw(CKA_MODULUS, modulus)
        .Raw(CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01})
        .Ulong(CKA_VENDOR_KEY_FID, fid)
        .Make();
}

// The other user of the token: syncs, finds the three objects in one
// container and deletes that container. 0 when all went as expected.
int SyncAndDeleteTheContainer(SlotManagers& other) {
    std::vector<ObjPtr> found;
    if (other.facade.SyncObjects(&found, nullptr, nullptr) != CKR_OK) return 1;
    if (found.size() != 3) return 2;
    std::vector<uint32_t> indexes;
    other.containerFacade.ListContainers(indexes);
    if (indexes.size() != 1) return 3;
    for (const ObjPtr& obj : found) {
        int index = -1;
        if (other.containerFacade.FindObject(obj, &index, nullptr, nullptr) != CKR_OK ||
            index != static_cast<int>(indexes[0])) {
            return 4;
        }
    }
    if (other.containerFacade.DeleteContainer(indexes[0]) != CKR_OK) return 5;
    std::vector<ObjPtr> left;
    other.facade.ListObjects(left);
    if (!left.empty()) return 6;
    return 0;
}

TEST(ObjMgrTwoUsers, PlacedByOneDeletedByTheOther) {
    REQUIRE_IPC_SANDBOX();
    const CertAndModulus cert = MakeSelfSigned(true);
    StoreCard card;
    store_test::FormatStoreCard(card);
    card.login.userIn = true;
    card.files[kPrvFid] = std::vector<uint8_t>(16, 0);
    card.files[kPubFid] = std::vector<uint8_t>(16, 0);
    {
        // The container files as the token format makes them.
        Layers format(card, kTokenId);
        const uint16_t acl = MakeObjAccessWord(OBJ_ACCESS_OBJECT);
        ASSERT_EQ(CKR_OK, format.fs.CreateDir("mscp", MakeDirAccessWord(), nullptr));
        ASSERT_EQ(CKR_OK, format.fs.CreateDir("internal", MakeDirAccessWord(), nullptr));
        ASSERT_EQ(CKR_OK, format.fs.CreateFile("mscp", "cmapfile", 0, 0xC00, acl, nullptr));
        ASSERT_EQ(CKR_OK, format.fs.CreateFile("internal", "containermap", 0x400, 0x400, acl, nullptr));
    }

    Layers layers(card, kTokenId);
    SlotManagers slot(layers);
    ASSERT_EQ(CKR_OK, slot.facade.SyncObjects(nullptr, nullptr, nullptr));
    ObjPtr crt = Tmpl()
                     .Ulong(CKA_CLASS, CKO_CERTIFICATE)
                     .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                     .Bool(CKA_TOKEN, true)
                     .Raw(CKA_VALUE, cert.der)
                     .Make();
    ObjPtr prv = Key(CKO_PRIVATE_KEY, cert.modulus, kPrvFid);
    ObjPtr pub = Key(CKO_PUBLIC_KEY, cert.modulus, kPubFid);
    ASSERT_TRUE(crt && prv && pub);
    for (const ObjPtr& obj : {prv, pub, crt}) ASSERT_EQ(CKR_OK, slot.facade.AddObject(obj));
    ASSERT_EQ(1u, slot.containers.Containers().size());

    // The other user has its own cache view, file system, store and
    // managers over the same card and shared cache.
    Layers otherLayers(card, kTokenId);
    SlotManagers other(otherLayers);
    ASSERT_EQ(0, SyncAndDeleteTheContainer(other));
    std::vector<ObjPtr> removed;
    ASSERT_EQ(CKR_OK, slot.facade.SyncObjects(nullptr, nullptr, &removed));
    EXPECT_EQ(3u, removed.size());
    std::vector<ObjPtr> left;
    ASSERT_EQ(CKR_OK, slot.facade.ListObjects(left));
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(slot.containers.Containers().empty());
}

}  // namespace
