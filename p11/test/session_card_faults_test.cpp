// A logged-in process meets card resets, a card taken out (and put back
// at once) before the monitor has seen it, and card faults in the middle of
// its calls: it recovers by itself, and every call answers a PKCS#11 code
// that says what happened.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p11/test/session_card_fixture.h"

namespace {

using session_card::kLabel;
using session_card::kReader;
using session_card::kSoPin;
using session_card::kUserPin;
using session_card::Pin;
using session_card::UserSession;
namespace standin = vcard::pcsc_standin;

constexpr auto kBound = std::chrono::seconds(30);
const char kOtherPin[] = "246810";

class CardFaults : public UserSession {
protected:
    void SetUp() override {
        UserSession::SetUp();
        if (!ready_ || HasFatalFailure()) return;
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 1024;
        CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, sizeof(yes)},
                               {CKA_MODULUS_BITS, &bits, sizeof(bits)}};
        CK_ATTRIBUTE prvT[] = {{CKA_TOKEN, &yes, sizeof(yes)}, {CKA_SIGN, &yes, sizeof(yes)}};
        CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h_, &mech, pubT, 2, prvT, 2, &pub_, &prv_));
        ASSERT_EQ(CKR_OK, CreateData(h_, &data_));
    }

    static CK_RV CreateData(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* obj) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        char value[] = "kept on the card";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_TOKEN, &yes, sizeof(yes)},
                            {CKA_VALUE, value, sizeof(value)}};
        return C_CreateObject(h, t, 3, obj);
    }
    static CK_RV CreateAndDestroy(CK_SESSION_HANDLE h) {
        CK_OBJECT_HANDLE obj = CK_INVALID_HANDLE;
        const CK_RV rv = CreateData(h, &obj);
        return rv != CKR_OK ? rv : C_DestroyObject(h, obj);
    }
    static CK_RV Sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_RV rv = C_SignInit(h, &mech, key);
        if (rv != CKR_OK) return rv;
        CK_BYTE msg[] = "signed across resets";
        CK_BYTE sig[256];
        CK_ULONG sigLen = sizeof(sig);
        return C_Sign(h, msg, sizeof(msg), sig, &sigLen);
    }

    // Lets the monitor go on and waits (on slot events) until cond holds.
    bool ReleaseMonitorUntil(const std::function<bool()>& cond) {
        auto waiter = std::async(std::launch::async, [&cond] {
            CK_SLOT_ID s = 0;
            while (!cond()) {
                if (C_WaitForSlotEvent(0, &s, nullptr) == CKR_CRYPTOKI_NOT_INITIALIZED)
                    return false;
            }
            return true;
        });
        standin::ReleaseStatusWaits();
        if (waiter.wait_for(kBound) != std::future_status::ready) {
            GetSlotManager()->CancelWaiters();
            waiter.wait();
            return false;
        }
        return waiter.get();
    }

    CK_OBJECT_HANDLE pub_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE prv_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE data_ = CK_INVALID_HANDLE;
};

// A reset loses the card's secure-messaging session, selection and login;
// the process re-establishes all three and its calls go on as before,
// whether another application reset the card between two calls or the card
// reset itself in the middle of one.
TEST_F(CardFaults, ResetsKeepTheProcessLoggedInAndWorking) {
    struct Case {
        const char* name;
        std::function<void()> reset;
    };
    const Case kCases[] = {
        {"another application resets the card", [] { standin::ResetCard(kReader); }},
        {"the card resets during a command",
         [this] { card_->Knobs().resetOnNextCommand = true; }},
    };
    for (const Case& c : kCases) {
        for (int round = 0; round < 2; ++round) {
            const uint64_t resets = card_->ResetCount();
            c.reset();
            EXPECT_EQ(CKR_OK, Sign(h_, prv_)) << c.name << ", round " << round;
            EXPECT_LT(resets, card_->ResetCount()) << c.name << ": no reset happened";
            EXPECT_EQ(CKS_RW_USER_FUNCTIONS, State(h_)) << c.name << ", round " << round;
            EXPECT_EQ(CKR_OK, CreateAndDestroy(h_)) << c.name << ", round " << round;
        }
    }
}

// After a reset the card refuses the process's re-login (its PIN was changed
// behind the process's back): the process is logged out, and the calls
// that need a login say so.
TEST_F(CardFaults, AReloginTheCardRefusesEndsTheLogin) {
    char saved[] = "/tmp/card-faults-XXXXXX";
    const int fd = mkstemp(saved);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(card_->SaveState(saved));
    // The process now holds the other PIN; the card goes back to the first.
    ASSERT_EQ(CKR_OK, C_SetPIN(h_, Pin(kUserPin), strlen(kUserPin), Pin(kOtherPin),
                               strlen(kOtherPin)));
    ASSERT_EQ(CKR_OK, C_Logout(h_));
    ASSERT_EQ(CKR_OK, Login(h_, CKU_USER, kOtherPin));
    const bool loaded = card_->LoadState(saved);
    unlink(saved);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(standin::ResetCard(kReader));

    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, Sign(h_, prv_));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h_));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, C_Logout(h_));
    // The card's own PIN logs in again.
    ASSERT_EQ(CKR_OK, Login(h_, CKU_USER, kUserPin));
    EXPECT_EQ(CKR_OK, Sign(h_, prv_));
}

// The card leaves its reader and the monitor has not seen it yet: every
// call that needs the card answers CKR_DEVICE_REMOVED. Once the slot is
// empty, the slot says so, the token functions answer
// CKR_TOKEN_NOT_PRESENT and the sessions are gone.
TEST_F(CardFaults, CallsDuringAPullAnswerByPhase) {
    struct Call {
        const char* name;
        std::function<CK_RV()> call;
    };
    CK_SESSION_HANDLE h = h_;
    CK_SLOT_ID slot = slotId_;
    CK_OBJECT_HANDLE prv = prv_, data = data_;
    auto label = [] { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kLabel)); };
    const std::vector<Call> kSessionCalls = {
        {"C_SignInit/C_Sign", [=] { return Sign(h, prv); }},
        {"C_CreateObject", [=] { return CreateAndDestroy(h); }},
        {"C_DestroyObject", [=] { return C_DestroyObject(h, data); }},
        {"C_SetAttributeValue",
         [=] {
             char value[] = "another value, another size";
             CK_ATTRIBUTE t = {CKA_VALUE, value, sizeof(value)};
             return C_SetAttributeValue(h, data, &t, 1);
         }},
        {"C_GenerateKeyPair",
         [=] {
             CK_BBOOL yes = CK_TRUE;
             CK_ULONG bits = 1024;
             CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, sizeof(yes)},
                                    {CKA_MODULUS_BITS, &bits, sizeof(bits)}};
             CK_ATTRIBUTE prvT[] = {{CKA_TOKEN, &yes, sizeof(yes)}};
             CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
             CK_OBJECT_HANDLE a = 0, b = 0;
             return C_GenerateKeyPair(h, &mech, pubT, 2, prvT, 1, &a, &b);
         }},
        {"C_GenerateRandom",
         [=] {
             CK_BYTE buf[16];
             return C_GenerateRandom(h, buf, sizeof(buf));
         }},
        {"C_SetPIN",
         [=] {
             return C_SetPIN(h, Pin(kUserPin), strlen(kUserPin), Pin(kOtherPin),
                             strlen(kOtherPin));
         }},
        {"C_Logout", [=] { return C_Logout(h); }},
    };
    const std::vector<Call> kTokenCalls = {
        {"C_GetTokenInfo",
         [=] {
             CK_TOKEN_INFO info;
             return C_GetTokenInfo(slot, &info);
         }},
        {"C_OpenSession",
         [=] {
             CK_SESSION_HANDLE other = CK_INVALID_HANDLE;
             return C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other);
         }},
        {"C_InitToken",
         [=] { return C_InitToken(slot, Pin(kSoPin), strlen(kSoPin), label()); }},
    };

    ASSERT_TRUE(ParkMonitor());
    ASSERT_TRUE(standin::RemoveCard(kReader));
    for (const Call& c : kTokenCalls) EXPECT_EQ(CKR_DEVICE_REMOVED, c.call()) << c.name;
    for (const Call& c : kSessionCalls) EXPECT_EQ(CKR_DEVICE_REMOVED, c.call()) << c.name;

    ASSERT_TRUE(ReleaseMonitorUntil([this] {
        std::shared_ptr<Slot> s = GetSlotManager()->GetSlot(slotId_);
        return s && !s->HasToken();
    }));
    CK_SLOT_INFO info;
    ASSERT_EQ(CKR_OK, C_GetSlotInfo(slotId_, &info));
    EXPECT_EQ(0u, info.flags & CKF_TOKEN_PRESENT);
    for (const Call& c : kTokenCalls) EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, c.call()) << c.name;
    for (const Call& c : kSessionCalls)
        EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, c.call()) << c.name;
}

// The card is taken out and put back before the monitor looks: to the
// process that is a removal and an arrival. The old sessions never send to
// the card again (which has forgotten their login) and end; a new session
// starts logged out and works.
TEST_F(CardFaults, AQuickPullIsARemovalAndAnArrival) {
    const std::shared_ptr<Slot> before = GetSlotManager()->GetSlot(slotId_);
    ASSERT_TRUE(ParkMonitor());
    ASSERT_TRUE(standin::RemoveCard(kReader));
    ASSERT_TRUE(standin::InsertCard(kReader, card_));
    card_->ClearApduLog();
    EXPECT_EQ(CKR_DEVICE_REMOVED, Sign(h_, prv_));
    EXPECT_EQ(CKR_DEVICE_REMOVED, CreateAndDestroy(h_));
    EXPECT_TRUE(card_->ApduLog().empty()) << "the old token sent to the card put back";

    ASSERT_TRUE(ReleaseMonitorUntil([&] {
        std::shared_ptr<Slot> s = GetSlotManager()->GetSlot(slotId_);
        return s && s != before && s->HasToken();
    }));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, Sign(h_, prv_));
    const CK_SESSION_HANDLE fresh = Open();
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(fresh));
    CK_TOKEN_INFO info;
    EXPECT_EQ(CKR_OK, C_GetTokenInfo(slotId_, &info));
    ASSERT_EQ(CKR_OK, Login(fresh, CKU_USER, kUserPin));
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof(cls)};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(fresh, &t, 1));
    ASSERT_EQ(CKR_OK, C_FindObjects(fresh, &key, 1, &n));
    ASSERT_EQ(CKR_OK, C_FindObjectsFinal(fresh));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(CKR_OK, Sign(fresh, key));
    EXPECT_EQ(CKR_OK, CreateAndDestroy(fresh));
}

// The PC/SC service stops for a while under a thread that loops on a
// blocking C_WaitForSlotEvent: that thread hears of the loss once and then
// waits for the service to come back; threads that start waiting later
// never hear of it.
TEST_F(CardFaults, AServiceOutageIsToldOnceToTheThreadsThatWaitedThroughIt) {
    std::promise<void> drained;
    std::mutex answersMutex;
    std::vector<CK_RV> answers;
    auto waiter = std::async(std::launch::async, [&] {
        CK_SLOT_ID s = 0;
        while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr) == CKR_OK) {
        }
        drained.set_value();
        for (;;) {
            const CK_RV rv = C_WaitForSlotEvent(0, &s, nullptr);
            std::lock_guard<std::mutex> hold(answersMutex);
            answers.push_back(rv);
            if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return;
        }
    });
    drained.get_future().wait();
    auto told = [&] {
        std::lock_guard<std::mutex> hold(answersMutex);
        return std::count(answers.begin(), answers.end(), CKR_GENERAL_ERROR);
    };

    standin::StopService();
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (told() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1, told()) << "the loss was not told";

    // Threads that start waiting now.
    for (int t = 0; t < 3; ++t) {
        const CK_RV first = std::async(std::launch::async, [] {
                                CK_SLOT_ID s = 0;
                                CK_RV rv;
                                while ((rv = C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr)) ==
                                       CKR_OK) {
                                }
                                return rv;
                            }).get();
        EXPECT_EQ(CKR_NO_EVENT, first) << "new waiter " << t;
    }

    standin::StartService();
    EXPECT_TRUE(ReleaseMonitorUntil([this] {
        std::shared_ptr<Slot> s = GetSlotManager()->GetSlot(slotId_);
        return s && s->HasToken();
    })) << "the card did not come back with the service";
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kBound));
    std::lock_guard<std::mutex> hold(answersMutex);
    EXPECT_EQ(1, std::count(answers.begin(), answers.end(), CKR_GENERAL_ERROR));
    // The removal, the loss, the arrival and the end by C_Finalize.
    EXPECT_LE(answers.size(), 6u);
}

// A sign call that cannot get at the card (its card transaction fails)
// ends the signing operation, so that the session can begin another.
TEST_F(CardFaults, ASignThatCannotReachTheCardEndsItsOperation) {
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_SignInit(h_, &mech, prv_));
    standin::InjectResult(standin::Fn::kBeginTransaction, SCARD_E_SHARING_VIOLATION);
    CK_BYTE msg[] = "not signed";
    CK_BYTE sig[256];
    CK_ULONG sigLen = sizeof(sig);
    EXPECT_NE(CKR_OK, C_Sign(h_, msg, sizeof(msg), sig, &sigLen));
    standin::ClearInjections();
    EXPECT_EQ(CKR_OK, Sign(h_, prv_));
}

}  // namespace
