// Handles and bookkeeping of the in-memory object manager.
#include "common/objects/obj_mgr.h"
#include "common/test/container_objects.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using container_test::NewObj;

// The manager assigns the handle inside AddObject, so it is read back from the object only
// afterwards. EXPECT is used because the ASSERT macros need a function that returns void.
uint32_t AddNew(ObjMgrImpl& mgr) {
    ObjPtr obj = NewObj(CKO_DATA);
    EXPECT_EQ(CKR_OK, mgr.AddObject(obj));
    return obj->GetHandle();
}

TEST(ObjMgrImpl, HandlesGrowAndAreNeverReused) {
    ObjMgrImpl mgr(kTokenHandleCounterStart);
    ObjPtr a = NewObj(CKO_DATA), b = NewObj(CKO_DATA), c = NewObj(CKO_DATA);
    ASSERT_EQ(CKR_OK, mgr.AddObject(a));
    ASSERT_EQ(CKR_OK, mgr.AddObject(b));
    ASSERT_EQ(CKR_OK, mgr.AddObject(c));
    // The first handle this counter gives out is 2, and each add takes the next number.
    EXPECT_EQ(2u, a->GetHandle());
    EXPECT_EQ(3u, b->GetHandle());
    EXPECT_EQ(4u, c->GetHandle());

    // Removing b frees handle 3, but the counter does not go back: the next new object gets 5.
    ASSERT_EQ(CKR_OK, mgr.RemoveObject(b));
    EXPECT_FALSE(mgr.GetObject(3));
    EXPECT_EQ(5u, AddNew(mgr));

    // A re-added object keeps its handle and is the same object.
    ASSERT_EQ(CKR_OK, mgr.AddObject(b));
    EXPECT_EQ(3u, b->GetHandle());
    EXPECT_EQ(b, mgr.GetObject(3));

    ObjMgrImpl sessions(kSessionHandleCounterStart);
    // Session handles have the top bit set, which keeps them apart from the small token handles.
    EXPECT_EQ(0x80000001u, AddNew(sessions));
    EXPECT_EQ(0x80000002u, AddNew(sessions));
}

TEST(ObjMgrImpl, NewHandleSkipsOneTakenByAnObjectAddedWithIt) {
    ObjMgrImpl mgr(kTokenHandleCounterStart);
    ObjPtr preset = NewObj(CKO_DATA);
    // An object that arrives with a handle keeps it. The counter then gives 2, finds 3 taken and
    // moves on to 4.
    preset->SetHandle(3);
    ASSERT_EQ(CKR_OK, mgr.AddObject(preset));
    EXPECT_EQ(2u, AddNew(mgr));
    EXPECT_EQ(4u, AddNew(mgr));
    EXPECT_EQ(preset, mgr.GetObject(3));
}

TEST(ObjMgrImpl, NullObjectsAndListOrder) {
    ObjMgrImpl mgr(kTokenHandleCounterStart);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, mgr.AddObject(nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, mgr.RemoveObject(nullptr));
    // Removing an absent object is no error.
    EXPECT_EQ(CKR_OK, mgr.RemoveObject(NewObj(CKO_DATA)));

    // Added first but listed last, because the listing goes by handle (2, 3, 9) and not by time of
    // adding.
    ObjPtr late = NewObj(CKO_DATA);
    late->SetHandle(9);
    ASSERT_EQ(CKR_OK, mgr.AddObject(late));
    AddNew(mgr);
    AddNew(mgr);
    std::vector<ObjPtr> all;
    ASSERT_EQ(CKR_OK, mgr.ListObjects(all));
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ(2u, all[0]->GetHandle());
    EXPECT_EQ(3u, all[1]->GetHandle());
    EXPECT_EQ(9u, all[2]->GetHandle());
}

// A manager whose listing fails after appending part of its objects.
class FailingList : public ObjMgrImpl {
public:
    FailingList() : ObjMgrImpl(kTokenHandleCounterStart) {}
    CK_RV ListObjects(std::vector<ObjPtr>& objects) override {
        // The base call fills the vector before the error is returned, so a caller that ignored
        // the result would see objects.
        ObjMgrImpl::ListObjects(objects);
        return CKR_GENERAL_ERROR;
    }
};

TEST(FilterObjects, KeepsAcceptedInHandleOrderAndNothingOnFailure) {
    ObjMgrImpl mgr(kTokenHandleCounterStart);
    // The four objects get handles 2 to 5, which puts the data objects at 2 and 4.
    for (CK_OBJECT_CLASS cls : {CKO_DATA, CKO_CERTIFICATE, CKO_DATA, CKO_PRIVATE_KEY}) {
        mgr.AddObject(NewObj(cls));
    }
    auto isData = [](const ObjPtr& o) {
        CK_ULONG cls = 0;
        return GetAttrClass(o.get(), &cls) == CKR_OK && cls == CKO_DATA;
    };
    std::vector<ObjPtr> out;
    FilterObjects(&mgr, out, isData);
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(2u, out[0]->GetHandle());
    EXPECT_EQ(4u, out[1]->GetHandle());

    // The one object would pass the filter, so an empty result can only come from the failed
    // listing.
    FailingList failing;
    failing.AddObject(NewObj(CKO_DATA));
    std::vector<ObjPtr> none;
    FilterObjects(&failing, none, isData);
    EXPECT_TRUE(none.empty());
}

}  // namespace
