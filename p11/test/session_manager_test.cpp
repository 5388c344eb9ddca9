// The session registry and the parts of a session that need no token:
// handles, counts, session objects, concurrent use, the login helpers, the
// operation bits and context-login flags, the owned contexts and the
// modulus rule.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alg/alg.h"
#include "common/auth_manager.h"
#include "common/objects/obj.h"
#include "p11/p11_session.h"
#include "p11/p11_session_manager.h"

namespace {

ObjPtr DataObject() {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE attrs[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_TOKEN, &no, sizeof(no)}};
    return CreateObjFromTemplate(attrs, 2);
}

TEST(SessionManager, OpensFindsAndClosesByHandle) {
    CP11SessionManager manager;
    CK_SESSION_HANDLE ro = 0, rw = 0;
    ASSERT_EQ(CKR_OK, manager.OpenSession(7, CKF_SERIAL_SESSION, &ro));
    ASSERT_EQ(CKR_OK, manager.OpenSession(7, CKF_SERIAL_SESSION | CKF_RW_SESSION, &rw));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, manager.OpenSession(8, CKF_SERIAL_SESSION, nullptr));
    ASSERT_NE(ro, rw);
    ASSERT_TRUE(manager.FindSession(ro));
    EXPECT_FALSE(manager.FindSession(ro)->IsReadWrite());
    EXPECT_TRUE(manager.FindSession(rw)->IsReadWrite());
    EXPECT_EQ(7u, manager.FindSession(rw)->GetSlotId());
    EXPECT_FALSE(manager.FindSession(ro ^ rw));

    EXPECT_EQ(2u, manager.CountSessions(7));
    EXPECT_EQ(1u, manager.CountRwSessions(7));
    EXPECT_TRUE(manager.HasReadOnlySession(7));
    EXPECT_EQ(0u, manager.CountSessions(8));
    EXPECT_FALSE(manager.HasReadOnlySession(8));

    // A session that a caller still holds stays usable until the call ends.
    std::shared_ptr<P11Session> held = manager.FindSession(ro);
    manager.DropAllSessions();
    EXPECT_FALSE(manager.FindSession(ro));
    EXPECT_EQ(7u, held->GetSlotId());
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, manager.CloseSession(ro));
    EXPECT_EQ(0u, manager.CountSessions(7));
}

// Handles come from a wide random source: no handle is 0 and none comes back
// over many opens, although each session is gone before the next is opened
// (an address-based or time-seeded handle repeats here).
TEST(SessionManager, HandlesAreNeverZeroAndDoNotRepeat) {
    CP11SessionManager manager;
    constexpr int kOpens = 100000;
    std::set<CK_SESSION_HANDLE> seen;
    for (int i = 0; i < kOpens; ++i) {
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        ASSERT_EQ(CKR_OK, manager.OpenSession(1, CKF_SERIAL_SESSION, &h));
        ASSERT_NE(CK_INVALID_HANDLE, h);
        ASSERT_TRUE(seen.insert(h).second) << "handle repeated after " << i << " opens";
        manager.DropAllSessions();
    }
}

TEST(SessionManager, SessionObjectsGoWithTheirSession) {
    CP11SessionManager manager;
    CK_SESSION_HANDLE a = 0, b = 0;
    ASSERT_EQ(CKR_OK, manager.OpenSession(3, CKF_SERIAL_SESSION, &a));
    ASSERT_EQ(CKR_OK, manager.OpenSession(4, CKF_SERIAL_SESSION, &b));
    SessionObjectManager* objects = manager.GetSessionObjectManager();
    const ObjPtr mine = DataObject();
    const ObjPtr other = DataObject();
    ASSERT_EQ(CKR_OK, objects->AddObject(mine));
    ASSERT_EQ(CKR_OK, objects->AddObject(other));
    EXPECT_EQ(0x80000001u, mine->GetHandle());
    EXPECT_EQ(0x80000002u, other->GetHandle());
    manager.FindSession(a)->AddCreatedObject(mine->GetHandle());
    manager.FindSession(b)->AddCreatedObject(other->GetHandle());
    // A handle whose object is already gone is passed over.
    manager.FindSession(a)->AddCreatedObject(0x80000099u);

    // Closing a's slot: no slot manager slot exists for it, so the logout
    // step fails, but the session and its objects are gone all the same.
    manager.CloseAllSessions(3);
    EXPECT_FALSE(objects->GetObject(mine->GetHandle()));
    EXPECT_TRUE(objects->GetObject(other->GetHandle()));
    EXPECT_FALSE(manager.FindSession(a));
    EXPECT_TRUE(manager.FindSession(b));
}

// Two threads open and close sessions on two slots while a third looks them
// up and counts them: the map and the session-object manager stay whole
// (an unguarded map corrupts or crashes here, visibly under ASan).
TEST(SessionManager, ConcurrentOpenCloseOnTwoSlots) {
    CP11SessionManager manager;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    auto worker = [&](CK_SLOT_ID slot) {
        for (int i = 0; i < 3000; ++i) {
            CK_SESSION_HANDLE h = 0;
            if (manager.OpenSession(slot, CKF_SERIAL_SESSION, &h) != CKR_OK) ++failures;
            const ObjPtr obj = DataObject();
            manager.GetSessionObjectManager()->AddObject(obj);
            const std::shared_ptr<P11Session> s = manager.FindSession(h);
            if (!s || s->GetSlotId() != slot) ++failures;
            if (s) s->AddCreatedObject(obj->GetHandle());
            std::vector<ObjPtr> all;
            manager.GetSessionObjectManager()->ListObjects(all);
            if (manager.CloseAllSessions(slot) == CKR_SESSION_HANDLE_INVALID) ++failures;
            if (manager.GetSessionObjectManager()->GetObject(obj->GetHandle())) ++failures;
        }
    };
    std::thread reader([&] {
        while (!stop) {
            manager.CountSessions(10);
            manager.CountRwSessions(11);
            manager.HasReadOnlySession(10);
            manager.FindSession(1);
        }
    });
    std::thread one(worker, 10);
    std::thread two(worker, 11);
    one.join();
    two.join();
    stop = true;
    reader.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0u, manager.CountSessions(10) + manager.CountSessions(11));
}

// An authentication manager that only keeps who is logged in.
class LoginStateAuth : public IAuthManager {
public:
    CK_RV GetPinId(CK_USER_TYPE type, uint32_t* id) override {
        if (type > CKU_CONTEXT_SPECIFIC) return CKR_VENDOR_NOT_SUPPORTED;
        *id = type == CKU_SO ? SO_PIN_ID : USER_PIN_ID;
        return CKR_OK;
    }
    CK_RV GetPinIdByRef(int32_t, uint32_t*) override { return CKR_GENERAL_ERROR; }
    CK_RV GetChallenge(uint8_t*, uint32_t) override { return CKR_GENERAL_ERROR; }
    CK_RV DiscardChallenge() override { return CKR_OK; }
    CK_RV Login(uint32_t id, const uint8_t*, uint32_t len) override {
        loginIds.push_back(id);
        lastLen = len;
        return CKR_OK;
    }
    CK_RV VerifyResponse(uint32_t, const uint8_t*, uint32_t) override { return CKR_GENERAL_ERROR; }
    void Logout(uint32_t id) override {
        loggedOut.push_back(id);
        (id == SO_PIN_ID ? so : user) = false;
    }
    CK_RV ChangePin(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) override {
        return CKR_GENERAL_ERROR;
    }
    CK_RV InitPin(uint32_t, const uint8_t*, uint32_t) override { return CKR_GENERAL_ERROR; }
    CK_RV GetPinInfo(uint32_t id, PinInfo* out) override {
        if (failInfo) return CKR_DEVICE_ERROR;
        *out = {2, (id == SO_PIN_ID ? so : user) ? 1u : 0u, 4, 16};
        return CKR_OK;
    }
    CK_RV GetMaxTries(uint32_t, int32_t*) override { return CKR_GENERAL_ERROR; }
    CK_RV GetTriesLeft(uint32_t, int32_t*) override { return CKR_GENERAL_ERROR; }
    CK_RV GetCachedPinKey(uint8_t*, int32_t*) override { return CKR_GENERAL_ERROR; }
    CK_RV RewritePin(uint32_t, uint32_t, uint32_t) override { return CKR_GENERAL_ERROR; }

    bool user = false;
    bool so = false;
    bool failInfo = false;
    std::vector<uint32_t> loggedOut;
    std::vector<uint32_t> loginIds;
    uint32_t lastLen = 0;
};

TEST(SessionManager, LogoutIfLoggedInTakesOneRoleUserFirst) {
    struct Case {
        bool user, so, failInfo;
        std::vector<uint32_t> loggedOut;
    };
    const Case kCases[] = {
        {false, false, false, {}},
        {true, false, false, {USER_PIN_ID}},
        {false, true, false, {SO_PIN_ID}},
        {true, true, false, {USER_PIN_ID}},
        // Unreadable PIN information counts as nobody logged in.
        {true, true, true, {}},
    };
    CP11SessionManager manager;
    for (const Case& c : kCases) {
        LoginStateAuth auth;
        auth.user = c.user;
        auth.so = c.so;
        auth.failInfo = c.failInfo;
        EXPECT_EQ(CKR_OK, manager.LogoutIfLoggedIn(&auth));
        EXPECT_EQ(c.loggedOut, auth.loggedOut) << c.user << c.so << c.failInfo;
    }
}

TEST(SessionManager, LoginUsesThePinOfTheUserType) {
    CP11SessionManager manager;
    LoginStateAuth auth;
    const uint8_t key[24] = {};
    EXPECT_EQ(CKR_OK, manager.Login(&auth, CKU_SO, key, sizeof(key)));
    EXPECT_EQ(CKR_OK, manager.Login(&auth, CKU_USER, key, sizeof(key)));
    EXPECT_EQ(CKR_OK, manager.Login(&auth, CKU_CONTEXT_SPECIFIC, key, sizeof(key)));
    EXPECT_EQ(CKR_VENDOR_NOT_SUPPORTED, manager.Login(&auth, 3, key, sizeof(key)));
    EXPECT_EQ((std::vector<uint32_t>{SO_PIN_ID, USER_PIN_ID, USER_PIN_ID}), auth.loginIds);
    EXPECT_EQ(24u, auth.lastLen);
}

TEST(Session, SignOrDecryptMustRunAlone) {
    struct Case {
        CK_ULONG ops;
        bool alone;
    };
    const Case kCases[] = {
        {0, false},
        {SESSION_OP_DECRYPT, true},
        {SESSION_OP_SIGN, true},
        {SESSION_OP_SIGN | SESSION_OP_ENCRYPT, false},
        {SESSION_OP_DECRYPT | SESSION_OP_DIGEST, false},
        {SESSION_OP_SIGN | SESSION_OP_DECRYPT, false},
        {SESSION_OP_VERIFY, false},
        {SESSION_OP_FIND, false},
    };
    for (const Case& c : kCases) {
        P11Session s(1);
        s.SetActive(c.ops);
        EXPECT_EQ(c.alone, s.IsSignOrDecryptActive()) << c.ops;
    }
}

// Ending a sign or decrypt operation drops the context-login flags, so the
// next such operation needs a new context-specific login; other operations
// leave them.
TEST(Session, EndingSignOrDecryptClearsTheContextLogin) {
    const CK_ULONG kEnding[] = {SESSION_OP_SIGN, SESSION_OP_DECRYPT};
    for (CK_ULONG op : kEnding) {
        P11Session s(1);
        s.SetActive(op | SESSION_OP_DIGEST);
        s.SetOpKeyAlwaysAuth(true);
        s.SetOpKeyOnToken(true);
        s.SetContextLoginDone();
        s.ClearActive(SESSION_OP_DIGEST);
        EXPECT_TRUE(s.HasAuthKey());
        EXPECT_TRUE(s.IsContextLoginDone());
        s.ClearActive(op);
        EXPECT_FALSE(s.HasAuthKey()) << op;
        EXPECT_FALSE(s.IsContextLoginDone()) << op;
        EXPECT_EQ(0u, s.GetActiveOps());
    }
}

// Counts live contexts, to see that the session owns and frees them.
class CountedAlg : public Alg {
public:
    explicit CountedAlg(int* live) : live_(live) { ++*live_; }
    ~CountedAlg() override { --*live_; }
    AlgOpKind GetOpKind() override { return AlgOpKind::Digest; }
    CK_RV Execute(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return CKR_OK; }

private:
    int* live_;
};

TEST(Session, OwnsOneContextPerKind) {
    int live = 0;
    {
        P11Session s(1);
        for (size_t k = 0; k < static_cast<size_t>(SessionCtx::Count); ++k)
            s.SetContext(static_cast<SessionCtx>(k), new CountedAlg(&live));
        EXPECT_EQ(13, live);
        // Replacing a context frees the old one; the same pointer is kept.
        Alg* sign = s.GetContext(SessionCtx::Sign);
        s.SetContext(SessionCtx::Sign, sign);
        EXPECT_EQ(13, live);
        s.SetContext(SessionCtx::Sign, new CountedAlg(&live));
        EXPECT_EQ(13, live);
        s.ResetContext(SessionCtx::Digest);
        EXPECT_EQ(12, live);
        EXPECT_EQ(nullptr, s.GetContext(SessionCtx::Digest));
    }
    EXPECT_EQ(0, live);
}

TEST(Session, ModulusLengthsOfKeyTemplates) {
    std::vector<uint8_t> modulus(600, 0xC5);
    struct Case {
        CK_OBJECT_CLASS cls;
        size_t classLen;
        CK_ULONG modulusLen;
        bool accepted;
    };
    const Case kCases[] = {
        {CKO_PRIVATE_KEY, sizeof(CK_ULONG), 64, false},
        {CKO_PRIVATE_KEY, sizeof(CK_ULONG), 65, true},
        {CKO_PRIVATE_KEY, sizeof(CK_ULONG), 511, true},
        {CKO_PRIVATE_KEY, sizeof(CK_ULONG), 512, false},
        {CKO_PUBLIC_KEY, sizeof(CK_ULONG), 32, false},
        {CKO_PUBLIC_KEY, 4, 512, false},  // a class value narrowed to 4 bytes
        {CKO_PUBLIC_KEY, sizeof(CK_ULONG), 256, true},
        {CKO_DATA, sizeof(CK_ULONG), 16, true},
        {CKO_SECRET_KEY, sizeof(CK_ULONG), 16, true},
    };
    for (const Case& c : kCases) {
        CK_ULONG cls = c.cls;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, c.classLen},
                            {CKA_MODULUS, modulus.data(), c.modulusLen}};
        EXPECT_EQ(c.accepted, P11Session::IsModulusSizeAcceptable(t, 2))
            << c.cls << " " << c.modulusLen;
    }
    // No class, or a class entry without a readable value: nothing to judge.
    CK_ATTRIBUTE onlyModulus[] = {{CKA_MODULUS, modulus.data(), 16}};
    EXPECT_TRUE(P11Session::IsModulusSizeAcceptable(onlyModulus, 1));
    CK_ATTRIBUTE noValue[] = {{CKA_CLASS, nullptr, sizeof(CK_ULONG)},
                              {CKA_MODULUS, modulus.data(), 16}};
    EXPECT_TRUE(P11Session::IsModulusSizeAcceptable(noValue, 2));
    CK_ULONG big[2] = {CKO_PRIVATE_KEY, 0};
    CK_ATTRIBUTE tooLong[] = {{CKA_CLASS, big, sizeof(big)}, {CKA_MODULUS, modulus.data(), 16}};
    EXPECT_TRUE(P11Session::IsModulusSizeAcceptable(tooLong, 2));
}

}  // namespace
