/*
 * Exercises the model of slots and tokens against a fake module. A test describes slots with
 * MakeSlot and MakeObject, adds them to the fake's state, calls Initialize on the model and reads
 * the cached CMgr_Slot records. RemoveToken and InsertToken change the fake alone; the model
 * learns of it through _TokenRemoved and _TokenInserted, or when it next calls the module. Model,
 * binding and p11Func are global, so the fixture takes them down after each test.
 */
#include "mgr/mgr_slot_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_seams.h"
#include "testing/fake_p11/fake_p11_loader.h"

namespace {

using fake_p11::Attribute;
using fake_p11::Bytes;

const char kUserPin[] = "1234";

// The length comes from the string object, so a zero byte in the middle is kept.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// PKCS#11 passes number attributes such as CKA_CLASS as the raw bytes of a CK_ULONG, in the
// machine's own size and byte order.
Bytes Ulong(CK_ULONG value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(p, p + sizeof(value));
}

fake_p11::Object MakeObject(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS cls, const std::string& id,
                            const std::string& label) {
    fake_p11::Object o;
    o.handle = handle;
    o.attributes[CKA_CLASS].value = Ulong(cls);
    o.attributes[CKA_LABEL].value = Text(label);
    // PKCS#11 defines no CKA_ID for data objects, so the id argument is dropped for them.
    if (cls != CKO_DATA) {
        o.attributes[CKA_ID].value = Text(id);
    }
    return o;
}

// The token part is filled in even when withToken is false; tokenPresent alone decides whether the
// token is there. The counts and memory sizes all differ from one another, so a getter that reads
// the wrong field is noticed.
fake_p11::Slot MakeSlot(CK_SLOT_ID id, bool withToken) {
    fake_p11::Slot s;
    s.id = id;
    s.tokenPresent = withToken;
    // The text fields of PKCS#11 records have a fixed width and are filled with blanks, without a
    // terminating zero.
    fake_p11::SetPadded(s.info.slotDescription, "VL SLOT " + std::to_string(id));
    fake_p11::SetPadded(s.info.manufacturerID, "Maker Inc");
    s.info.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    s.info.hardwareVersion = {1, 0};
    s.info.firmwareVersion = {2, 5};
    CK_TOKEN_INFO& t = s.token.info;
    fake_p11::SetPadded(t.label, "Token " + std::to_string(id));
    fake_p11::SetPadded(t.manufacturerID, "Token Maker");
    fake_p11::SetPadded(t.model, "Model W");
    fake_p11::SetPadded(t.serialNumber, "123456789012");
    fake_p11::SetPadded(t.utcTime, "");
    t.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    t.ulMaxSessionCount = 8;
    t.ulSessionCount = 1;
    t.ulMaxRwSessionCount = 6;
    t.ulRwSessionCount = 2;
    t.ulMaxPinLen = 16;
    t.ulMinPinLen = 4;
    t.ulTotalPublicMemory = 64000;
    t.ulFreePublicMemory = 32000;
    // A token may give this special value instead of a size, and the model has to hand it on
    // unchanged.
    t.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    t.ulFreePrivateMemory = 7;
    t.hardwareVersion = {3, 12};
    t.firmwareVersion = {1, 9};
    fake_p11::Mechanism rsa;
    rsa.info = {1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR};
    s.token.mechanisms[CKM_RSA_PKCS_KEY_PAIR_GEN] = rsa;
    s.token.userPin = kUserPin;
    s.token.soPin = "87654321";
    return s;
}

class SlotModel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, fake_.state());
        // The reset comes before the binding, so that no failure or count left by an earlier test
        // affects the calls GetP11Func makes.
        fake_p11::Reset(st());
        mgr::SetModulePath(FAKE_P11_PATH);
        p11Func = GetP11Func();
        ASSERT_NE(nullptr, p11Func);
    }
    void TearDown() override {
        // The model goes before the module, because its slots hold session handles and list
        // pointers that belong to the module.
        GetMgr_SlotMgr()->Finalize();
        GetP11()->Finalize();
        p11Func = nullptr;
        mgr::ResetSeams();
    }
    fake_p11::State& st() { return *fake_.state(); }
    CMgr_SlotMgr& model() { return *GetMgr_SlotMgr(); }
    // For ids the model is known to hold; a test for a missing slot calls model().GetSlot itself.
    CMgr_Slot& slot(CK_SLOT_ID id) {
        CMgr_Slot* s = model().GetSlot(id);
        EXPECT_NE(nullptr, s) << id;
        return *s;
    }
    // Copies the labels out under the model's lock and in list order, so the tests can compare
    // them after the lock is released.
    std::vector<std::string> Labels(CMgr_Slot& s) {
        auto lock = CMgr_SlotMgr::Lock();
        std::vector<std::string> labels;
        for (const MGR_P11_OBJ& o : s.objects) {
            labels.push_back(o.label);
        }
        return labels;
    }
    CK_RV Login(CMgr_Slot& s, const char* pin = kUserPin) {
        // LoginUser takes a writable buffer, so the constant PIN is copied first.
        std::string copy = pin;
        return s.LoginUser(reinterpret_cast<unsigned char*>(&copy[0]), copy.size());
    }

    // As a member the loader lives from before SetUp until after TearDown, which keeps the state
    // behind st() valid while the module is finalised.
    fake_p11::Loader fake_{FAKE_P11_PATH};
};

TEST_F(SlotModel, SlotListOfTheModule) {
    // No slots: an empty model.
    EXPECT_TRUE(model().Initialize());
    EXPECT_TRUE(model().slotMap.empty());

    // A slot list that grows between its two reads fails the start-up.
    fake_p11::AddSlot(st(), MakeSlot(1, true));
    st().slotListCountDelta = 1;
    EXPECT_FALSE(model().Initialize());
    EXPECT_TRUE(model().slotMap.empty());

    // A slot whose information cannot be read is left out.
    st().slotListCountDelta = 0;
    fake_p11::Slot broken = MakeSlot(2, false);
    broken.infoRv = CKR_DEVICE_ERROR;
    fake_p11::AddSlot(st(), broken);
    fake_p11::AddSlot(st(), MakeSlot(5, false));
    // Initialize can be called again after a failure and then builds the model from the module's
    // present list.
    EXPECT_TRUE(model().Initialize());
    std::vector<CK_SLOT_ID> ids;
    for (const auto& entry : model().slotMap) {
        ids.push_back(entry.first);
    }
    EXPECT_EQ((std::vector<CK_SLOT_ID>{1, 5}), ids);
    EXPECT_TRUE(slot(1).tokenPresent);
    EXPECT_FALSE(slot(5).tokenPresent);
    // The vendor list is set for a slot without a token as well.
    EXPECT_NE(nullptr, slot(5).auxList);
    EXPECT_EQ(nullptr, model().GetSlot(2));
}

TEST_F(SlotModel, InformationRecordsAsTextsAndNumbers) {
    fake_p11::Slot s = MakeSlot(1, true);
    fake_p11::SetPadded(s.token.info.label, "");  // 32 blanks
    fake_p11::SetPadded(s.token.info.utcTime, "2026121723595900");
    fake_p11::AddSlot(st(), s);
    ASSERT_TRUE(model().Initialize());
    CMgr_Slot& one = slot(1);

    // The blanks at the end are cut off, so a label of 32 blanks becomes an empty text; the token
    // still counts as recognised.
    EXPECT_EQ("VL SLOT 1", one.slotDesc);
    EXPECT_EQ("", one.label);
    EXPECT_TRUE(one.tokenRecognised);
    // MakeSlot does not set CKF_TOKEN_PRESENT; the fake adds it while the slot has a token.
    EXPECT_EQ(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, one.GetSlotFlags());
    EXPECT_EQ("1.00", one.SlotHardwareVersion());
    EXPECT_EQ("2.05", one.SlotFirmwareVersion());
    EXPECT_EQ(1024u, one.rsaMinKeyBits);
    EXPECT_EQ(2048u, one.rsaMaxKeyBits);

    // Both getters share one numbering of the types: 1 is the total public memory, here 64000, and
    // 12 is the model text. Type 11 is a text, so the number getter answers 0 for it.
    const struct LongCase {
        unsigned int type;
        CK_ULONG value;
    } kLongs[] = {
        {0, CK_UNAVAILABLE_INFORMATION}, {1, 64000}, {2, 7},  {3, 32000}, {4, 16}, {5, 4},
        {6, 6},                          {7, 2},     {8, 8},  {9, 1},     {10, s.token.info.flags},
        {11, 0},
    };
    for (const LongCase& c : kLongs) {
        EXPECT_EQ(c.value, one.GetTokenRetLongInfo(c.type)) << c.type;
    }
    const struct StrCase {
        unsigned int type;
        const char* text;
    } kStrings[] = {
        {0, ""},
        {11, "Maker Inc"},
        {12, "Model W"},
        {13, "123456789012    "},  // the serial number keeps its blanks
        {14, ""},
        {15, "2026121723595900"},
        {16, "3.12"},
        {17, "1.09"},
        {18, ""},
    };
    for (const StrCase& c : kStrings) {
        EXPECT_EQ(c.text, one.GetTokenRetStrInfo(c.type)) << c.type;
    }
}

// The minor number of a CK_VERSION counts hundredths, so it is padded to two digits: {2, 5} reads
// 2.05, which cannot be taken for 2.50. Two digits are a minimum, so 255 is not shortened.
TEST_F(SlotModel, VersionTexts) {
    const struct Case {
        CK_VERSION version;
        const char* text;
    } kCases[] = {
        {{1, 0}, "1.00"}, {{2, 5}, "2.05"}, {{1, 9}, "1.09"}, {{1, 10}, "1.10"}, {{3, 12}, "3.12"}, {{255, 255}, "255.255"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.text, VersionText(c.version)) << c.text;
    }
}

// Token information and key sizes are read independently. In the second case the token is not
// recognised but keeps the range 1024 to 2048 from its mechanism; in the third it is recognised,
// and the range falls back to 512 to 2048 because the mechanism could not be read.
TEST_F(SlotModel, TokenThatCannotBeReadIsPresentButNotRecognised) {
    const struct Case {
        CK_RV tokenInfoRv;
        CK_RV mechanismRv;
        bool recognised;
        CK_ULONG minBits;
        CK_ULONG maxBits;
    } kCases[] = {
        {CKR_OK, CKR_OK, true, 1024, 2048},
        {CKR_TOKEN_NOT_RECOGNIZED, CKR_OK, false, 1024, 2048},
        {CKR_OK, CKR_MECHANISM_INVALID, true, 512, 2048},
        {CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, false, 512, 2048},
    };
    // The ids follow the order of the cases from 1 on, and the checking loop counts the same way
    // to find the slot of each case.
    CK_SLOT_ID id = 1;
    for (const Case& c : kCases) {
        fake_p11::Slot s = MakeSlot(id, true);
        s.token.infoRv = c.tokenInfoRv;
        s.token.mechanisms[CKM_RSA_PKCS_KEY_PAIR_GEN].rv = c.mechanismRv;
        fake_p11::AddSlot(st(), s);
        ++id;
    }
    ASSERT_TRUE(model().Initialize());
    id = 1;
    for (const Case& c : kCases) {
        CMgr_Slot& s = slot(id++);
        EXPECT_TRUE(s.tokenPresent) << s.slotID;
        EXPECT_EQ(c.recognised, s.tokenRecognised) << s.slotID;
        EXPECT_EQ(c.minBits, s.rsaMinKeyBits) << s.slotID;
        EXPECT_EQ(c.maxBits, s.rsaMaxKeyBits) << s.slotID;
    }
}

TEST_F(SlotModel, ObjectListingSkipsUnreadableObjects) {
    fake_p11::Slot s = MakeSlot(1, true);
    s.token.objects.push_back(MakeObject(10, CKO_CERTIFICATE, "id-a", "cert A"));
    fake_p11::Object priv = MakeObject(11, CKO_PRIVATE_KEY, "id-a", "key A");
    priv.isPrivate = true;
    s.token.objects.push_back(priv);
    fake_p11::Object sensitive = MakeObject(12, CKO_SECRET_KEY, "id-s", "secret");
    // The token refuses to give this label, so the object stays out of the list even after login.
    sensitive.attributes[CKA_LABEL] = Attribute{{}, CKR_ATTRIBUTE_SENSITIVE, false, 0};
    s.token.objects.push_back(sensitive);
    fake_p11::Object noLength = MakeObject(13, CKO_PUBLIC_KEY, "id-u", "unavailable");
    // This length is how PKCS#11 marks an attribute whose value cannot be given. Taken as a size
    // it would ask for an enormous buffer, so the object is skipped.
    noLength.attributes[CKA_ID] = Attribute{Text("id-u"), CKR_OK, true, CK_UNAVAILABLE_INFORMATION};
    s.token.objects.push_back(noLength);
    fake_p11::Object huge = MakeObject(14, CKO_PUBLIC_KEY, "id-h", "huge");
    // A label of four bytes that claims 2 MiB; the listing leaves the object out instead of
    // reading that much.
    huge.attributes[CKA_LABEL] = Attribute{Text("huge"), CKR_OK, true, 2 * 1024 * 1024};
    s.token.objects.push_back(huge);
    fake_p11::Object data = MakeObject(15, CKO_DATA, "", "data object");
    // The data object is given an id after all, to show that the listing does not take it over.
    data.attributes[CKA_ID].value = Text("ignored");
    s.token.objects.push_back(data);
    // The explicit lengths keep the zero bytes. The id is binary and must come back with all three
    // bytes, while the label is a text that ends at the zero: "cut\0off" is listed as "cut".
    fake_p11::Object zeroInLabel = MakeObject(16, CKO_CERTIFICATE, std::string("b\0c", 3), std::string("cut\0off", 7));
    s.token.objects.push_back(zeroInLabel);
    fake_p11::AddSlot(st(), s);
    fake_p11::AddSlot(st(), MakeSlot(2, true));
    ASSERT_TRUE(model().Initialize());

    CMgr_Slot& one = slot(1);
    EXPECT_TRUE(one.LoadTokenData());
    // Without login the private key is not listed.
    EXPECT_EQ((std::vector<std::string>{"cert A", "data object", "cut"}), Labels(one));

    EXPECT_EQ(CKR_OK, Login(one));
    EXPECT_TRUE(one.IsLoginAsUser());
    EXPECT_TRUE(one.LoadTokenData());
    // A second listing replaces the first one, so the objects read before the login do not appear
    // twice.
    EXPECT_EQ((std::vector<std::string>{"cert A", "key A", "data object", "cut"}), Labels(one));
    {
        // The lock is held as long as the iterator is in use, and the block gives it back before
        // the next listing.
        auto lock = CMgr_SlotMgr::Lock();
        auto it = one.objects.begin();
        EXPECT_EQ(10u, it->handle);
        EXPECT_EQ(static_cast<CK_OBJECT_CLASS>(CKO_CERTIFICATE), it->objClass);
        EXPECT_EQ(Text("id-a"), Bytes(it->id.begin(), it->id.end()));
        // Two steps on from "cert A", past "key A", lies the data object.
        std::advance(it, 2);
        EXPECT_TRUE(it->id.empty());  // a data object has no identifier
        ++it;
        EXPECT_EQ(Text(std::string("b\0c", 3)), Bytes(it->id.begin(), it->id.end()));
    }

    // A token without objects: an empty list, and the listing succeeds.
    EXPECT_TRUE(slot(2).LoadTokenData());
    EXPECT_TRUE(slot(2).objects.empty());

    // A failing listing keeps what was read before it.
    fake_p11::FailCall(st(), "C_FindObjects", fake_p11::CallCount(st(), "C_FindObjects") + 2, CKR_DEVICE_ERROR);
    // The second C_FindObjects call from here fails. The first had delivered "cert A" alone, so
    // the objects are fetched one at a time and the listing breaks off after it.
    EXPECT_FALSE(one.LoadTokenData());
    EXPECT_EQ((std::vector<std::string>{"cert A"}), Labels(one));
}

TEST_F(SlotModel, CachedSessionAndLogin) {
    fake_p11::AddSlot(st(), MakeSlot(1, true));
    fake_p11::AddSlot(st(), MakeSlot(2, false));
    ASSERT_TRUE(model().Initialize());
    CMgr_Slot& one = slot(1);
    CMgr_Slot& empty = slot(2);

    EXPECT_EQ(CKR_ARGUMENTS_BAD, one.GetSessionHandle(nullptr));
    CK_SESSION_HANDLE first = 0;
    ASSERT_EQ(CKR_OK, one.GetSessionHandle(&first));
    CK_SESSION_HANDLE again = 0;
    ASSERT_EQ(CKR_OK, one.GetSessionHandle(&again));
    // The same handle twice shows that the session is cached in the slot and not opened anew for
    // each caller.
    EXPECT_EQ(first, again);
    EXPECT_FALSE(one.IsLoginAsUser());

    EXPECT_EQ(CKR_PIN_INCORRECT, Login(one, "9999"));
    EXPECT_FALSE(one.IsLoginAsUser());
    EXPECT_EQ(CKR_OK, Login(one));
    EXPECT_TRUE(one.IsLoginAsUser());
    EXPECT_EQ(CKR_OK, one.LogoutUser());
    // A logout closes the cached session as well; 0 stands for no session, and the next use opens
    // another.
    EXPECT_EQ(0u, one.cachedSession);
    EXPECT_FALSE(one.IsLoginAsUser());

    // Without token: no module call at all.
    const int logins = fake_p11::CallCount(st(), "C_Login");
    // The counts are taken here so that only calls made on behalf of the empty slot could change
    // them.
    const int opens = fake_p11::CallCount(st(), "C_OpenSession");
    EXPECT_EQ(CKR_DEVICE_REMOVED, Login(empty));
    EXPECT_EQ(CKR_DEVICE_REMOVED, empty.LogoutUser());
    EXPECT_EQ(logins, fake_p11::CallCount(st(), "C_Login"));
    EXPECT_EQ(opens, fake_p11::CallCount(st(), "C_OpenSession"));
    // An empty slot gets the module's answer for a session.
    CK_SESSION_HANDLE none = 1;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, empty.GetSessionHandle(&none));
    // The handle started as 1, so this shows that a failed request writes 0 into the caller's
    // variable.
    EXPECT_EQ(0u, none);

    // Logout without a cached session still asks the module, with handle 0.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, one.LogoutUser());
    const auto log = fake_p11::Log(st());
    EXPECT_EQ("C_CloseSession session=0", log.back());
    // Read from the end, the log gives the order of a logout: C_Logout first, then C_CloseSession
    // on the same handle.
    EXPECT_EQ("C_Logout session=0", log[log.size() - 2]);
}

TEST_F(SlotModel, TokenComingBackWithoutItsRemovalStillWorks) {
    fake_p11::Slot s = MakeSlot(1, true);
    fake_p11::Object priv = MakeObject(11, CKO_PRIVATE_KEY, "id", "key");
    // A private object is listed only while a login holds, so finding it later proves that the new
    // session is really logged in.
    priv.isPrivate = true;
    s.token.objects.push_back(priv);
    fake_p11::AddSlot(st(), s);
    ASSERT_TRUE(model().Initialize());
    CMgr_Slot& one = slot(1);

    // Pulled and put back so quickly that only the insertion is reported:
    // the module closed the sessions of the token that went.
    ASSERT_EQ(CKR_OK, Login(one));
    fake_p11::RemoveToken(st(), 1);
    fake_p11::InsertToken(st(), 1);
    EXPECT_TRUE(model()._TokenInserted(1));
    // The insertion event alone has to drop the cached handle, because the session behind it ended
    // with the token that was pulled.
    EXPECT_EQ(0u, one.cachedSession);
    EXPECT_FALSE(one.IsLoginAsUser());
    EXPECT_EQ(CKR_OK, Login(one));
    EXPECT_TRUE(one.IsLoginAsUser());
    EXPECT_TRUE(one.LoadTokenData());
    EXPECT_EQ((std::vector<std::string>{"key"}), Labels(one));

    // No event at all (the PC/SC service restarted): the stale session is
    // replaced on its next use.
    fake_p11::RemoveToken(st(), 1);
    fake_p11::InsertToken(st(), 1);
    // The model was told nothing this time, so it still caches a handle the module has closed. The
    // login has to get over that and open a new session, and the private key in the list below
    // shows that it did.
    EXPECT_EQ(CKR_OK, Login(one));
    EXPECT_TRUE(one.LoadTokenData());
    EXPECT_EQ((std::vector<std::string>{"key"}), Labels(one));
}

TEST_F(SlotModel, InsertionAndRemovalEvents) {
    fake_p11::AddSlot(st(), MakeSlot(1, true));
    ASSERT_TRUE(model().Initialize());
    // This reference is used across all the events below: a slot's record is updated in place and
    // not replaced by a new one.
    CMgr_Slot& one = slot(1);
    ASSERT_EQ(CKR_OK, Login(one));
    ASSERT_TRUE(one.LoadTokenData());

    fake_p11::RemoveToken(st(), 1);
    // The token is already gone from the fake at this point; the call only brings the model into
    // line.
    model()._TokenRemoved(1);
    EXPECT_FALSE(one.tokenPresent);
    EXPECT_FALSE(one.tokenRecognised);
    EXPECT_EQ("", one.label);
    EXPECT_EQ(0u, one.cachedSession);
    EXPECT_EQ("VL SLOT 1", one.slotDesc);  // the slot part stays
    // The slot's flags are read again, not kept from the token's time.
    EXPECT_EQ(0u, one.GetSlotFlags() & CKF_TOKEN_PRESENT);
    model()._TokenRemoved(77);              // unknown: ignored

    fake_p11::InsertToken(st(), 1);
    EXPECT_TRUE(model()._TokenInserted(1));
    EXPECT_TRUE(one.tokenPresent);
    EXPECT_EQ("Token 1", one.label);

    // A removal handled when the card is already back clears the token part
    // all the same; the card's own insertion event reads it again.
    model()._TokenRemoved(1);
    EXPECT_FALSE(one.tokenPresent);
    // Until the insertion event arrives the two views differ: the model shows no token while the
    // module's flags report one.
    EXPECT_NE(0u, one.GetSlotFlags() & CKF_TOKEN_PRESENT);
    EXPECT_TRUE(model()._TokenInserted(1));
    EXPECT_TRUE(one.tokenPresent);
    EXPECT_EQ("Token 1", one.label);

    // A slot the model did not hold yet is added by its first event.
    fake_p11::AddSlot(st(), MakeSlot(9, true));
    EXPECT_TRUE(model()._TokenInserted(9));
    EXPECT_EQ("Token 9", slot(9).label);
    // The module has no slot 10, so there is nothing to read and the event reports failure.
    EXPECT_FALSE(model()._TokenInserted(10));
}

TEST_F(SlotModel, TokenNameGoesThroughTheSlotsVendorList) {
    fake_p11::AddSlot(st(), MakeSlot(3, true));
    ASSERT_TRUE(model().Initialize());
    std::string label = "New name";
    label.resize(32, ' ');
    EXPECT_EQ(CKR_OK, slot(3).SetTokenName(label.c_str()));
    {
        // The fake guards its state with a mutex of its own, separate from the model's lock. The
        // block releases it before the log is read.
        std::lock_guard<std::mutex> lock(st().mutex);
        ASSERT_EQ(1u, st().vendor.labelsSet.size());
        EXPECT_EQ(Text(label), st().vendor.labelsSet[0]);
    }
    const auto log = fake_p11::Log(st());
    // A find result of 0 means that the entry begins with this text; the label itself follows it
    // in the log.
    EXPECT_EQ(0u, log.back().find("E_SetTokenLabel slot=3 1 0 0 label="));
    // The model's cache is left to the caller.
    EXPECT_EQ("Token 3", slot(3).label);

    st().vendor.setTokenLabelRv = CKR_DEVICE_ERROR;
    // The module's error code reaches the caller unchanged, so the interface can tell the user
    // about it.
    EXPECT_EQ(CKR_DEVICE_ERROR, slot(3).SetTokenName(label.c_str()));
}

// While both threads run, the token may be there or not at any moment, so the loop makes no claim
// about it. The firm checks come after the join, when the last event for slot 1 was an insertion.
TEST_F(SlotModel, UpdatesRacingReads) {
    fake_p11::Slot s = MakeSlot(1, true);
    for (CK_OBJECT_HANDLE h = 10; h < 20; ++h) {
        s.token.objects.push_back(MakeObject(h, CKO_CERTIFICATE, "id", "object " + std::to_string(h)));
    }
    fake_p11::AddSlot(st(), s);
    ASSERT_TRUE(model().Initialize());
    constexpr int kRounds = 300;

    // The monitor's side: the token goes and comes, slots get added.
    std::thread monitor([&] {
        for (int i = 0; i < kRounds; ++i) {
            fake_p11::RemoveToken(st(), 1);
            model()._TokenRemoved(1);
            fake_p11::InsertToken(st(), 1);
            model()._TokenInserted(1);
            // Rounds 0, 50 and so on up to 250 add the slots 100, 150 and so on up to 350, so the
            // map grows while the other thread walks through it. Only 100, 200 and 300 have a
            // token.
            if (i % 50 == 0) {
                fake_p11::AddSlot(st(), MakeSlot(100 + i, i % 100 == 0));
                model()._TokenInserted(100 + i);
            }
        }
    });
    // The interface's side: reads under the lock, copies out, lists.
    size_t seen = 0;
    for (int i = 0; i < kRounds; ++i) {
        // The pointer is used after GetSlot has returned; this works because events change the
        // record of slot 1 in place.
        CMgr_Slot* one = model().GetSlot(1);
        ASSERT_NE(nullptr, one);
        // The result is ignored, since the token may just have been pulled.
        one->LoadTokenData();
        one->IsLoginAsUser();
        // Taken after the two calls above and held to the end of the round, so that label, object
        // list and map cannot change while they are copied.
        auto lock = CMgr_SlotMgr::Lock();
        std::string copy = one->label + one->slotDesc;
        for (const MGR_P11_OBJ& o : one->objects) {
            copy += o.label;
        }
        for (const auto& entry : model().slotMap) {
            copy += entry.second->slotDesc;
        }
        seen += copy.size();
    }
    monitor.join();
    EXPECT_GT(seen, 0u);
    EXPECT_TRUE(slot(1).tokenPresent);
    EXPECT_NE(nullptr, model().GetSlot(100));
}

}  // namespace
