// The slot transaction, the login timer and the answers of an empty slot.
#include <chrono>
#include <ctime>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "common/auth_manager.h"
#include "common/result_codes.h"
#include "common/slot.h"
#include "testing/fake_token.h"

namespace {

// File-wide clock value in seconds. Tests move it forward by hand, and SetUp puts it back to
// 1000000 so that no test inherits the time of another.
time_t g_now = 1000000;
time_t FakeNow() { return g_now; }

// Answers the PIN id lookup and DiscardChallenge; Logout notes the id in call order and clears the
// linked login flag. The remaining calls return CKR_GENERAL_ERROR, so a slot that began to depend
// on one of them would notice.
class RecordingAuth : public IAuthManager {
public:
    CK_RV GetPinId(CK_USER_TYPE type, uint32_t* id) override {
        *id = type == CKU_SO ? SO_PIN_ID : USER_PIN_ID;
        return CKR_OK;
    }
    CK_RV GetPinIdByRef(int32_t, uint32_t*) override { return CKR_GENERAL_ERROR; }
    CK_RV GetChallenge(uint8_t*, uint32_t) override { return CKR_GENERAL_ERROR; }
    CK_RV DiscardChallenge() override { return CKR_OK; }
    CK_RV Login(uint32_t, const uint8_t*, uint32_t) override { return CKR_GENERAL_ERROR; }
    CK_RV VerifyResponse(uint32_t, const uint8_t*, uint32_t) override { return CKR_GENERAL_ERROR; }
    void Logout(uint32_t pinId) override {
        loggedOut.push_back(pinId);
        if (loggedIn != nullptr) *loggedIn = false;
    }
    CK_RV ChangePin(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) override {
        return CKR_GENERAL_ERROR;
    }
    CK_RV InitPin(uint32_t, const uint8_t*, uint32_t) override { return CKR_GENERAL_ERROR; }
    CK_RV GetPinInfo(uint32_t, PinInfo*) override { return CKR_GENERAL_ERROR; }
    CK_RV GetMaxTries(uint32_t, int32_t*) override { return CKR_GENERAL_ERROR; }
    CK_RV GetTriesLeft(uint32_t, int32_t*) override { return CKR_GENERAL_ERROR; }
    CK_RV GetCachedPinKey(uint8_t*, int32_t*) override { return CKR_GENERAL_ERROR; }
    CK_RV RewritePin(uint32_t, uint32_t, uint32_t) override { return CKR_GENERAL_ERROR; }

    std::vector<uint32_t> loggedOut;
    // Set by TimerToken to its own flag, so a Logout made by the slot is seen by the next
    // IsLoggedIn. While null, Logout just records.
    bool* loggedIn = nullptr;
};

// A token whose login state and time-out the test sets; counts its card
// transactions.
class TimerToken : public testing_support::FakeToken {
public:
    TimerToken() { auth.loggedIn = &loggedIn; }
    CK_RV BeginTransaction() override {
        // Only a successful begin is counted, so open returns to 0 exactly when each granted
        // transaction has been ended once.
        if (beginAnswer == CKR_OK) ++open;
        return beginAnswer;
    }
    CK_RV EndTransaction() override {
        --open;
        return CKR_OK;
    }
    CK_RV GetLoginTimeout(uint32_t* ms) override {
        ++timeoutReads;
        if (open == 0) ++readsOutsideTransaction;
        *ms = timeoutMs;
        return CKR_OK;
    }
    bool IsLoggedIn() override { return loggedIn; }
    IAuthManager* GetAuthManager() override { return &auth; }

    RecordingAuth auth;
    bool loggedIn = true;
    uint32_t timeoutMs = 0;
    int timeoutReads = 0;
    int readsOutsideTransaction = 0;
    int open = 0;
    CK_RV beginAnswer = CKR_OK;
};

class SlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000000;
        // SetSlotClock hands back the clock it replaces; TearDown needs it to leave the process as
        // it was.
        previous_ = SetSlotClock(&FakeNow);
    }
    void TearDown() override { SetSlotClock(previous_); }

private:
    SlotClock previous_ = nullptr;
};

// Whole seconds are compared with a limit in milliseconds, and the limit itself still counts as in
// time. With 3500 ms, 3 s (3000) keeps the login and 4 s (4000) ends it; with 1000 ms, 1 s is
// equal and keeps it. A limit of 0 never ends a login.
TEST_F(SlotTest, LoginEndsAfterWholeIdleSecondsAboveTheTimeOut) {
    struct Case {
        uint32_t timeoutMs;
        time_t idle;  // seconds between two slot transactions
        bool loggedOut;
    };
    const Case kCases[] = {
        {3500, 3, false}, {3500, 4, true}, {999, 0, false},
        {999, 1, true},   {0, 100000, false}, {1000, 1, false},
    };
    for (const Case& c : kCases) {
        // The raw pointer stays here for inspection only; the test does not delete the token it
        // gave to the slot.
        auto* token = new TimerToken();
        token->timeoutMs = c.timeoutMs;
        Slot slot(token);
        ASSERT_EQ(CKR_OK, slot.Lock());
        slot.Unlock();  // arms the timer
        g_now += c.idle;
        // The logout happens inside this second Lock, which still succeeds although the login has
        // just ended.
        ASSERT_EQ(CKR_OK, slot.Lock()) << c.timeoutMs << " " << c.idle;
        EXPECT_EQ(c.loggedOut, !token->loggedIn) << c.timeoutMs << " " << c.idle;
        if (c.loggedOut) {
            // Both PIN ids are logged out, the user's first; the vector comparison fixes that
            // order.
            EXPECT_EQ((std::vector<uint32_t>{USER_PIN_ID, SO_PIN_ID}), token->auth.loggedOut);
        }
        slot.Unlock();
        EXPECT_EQ(0, token->open);
        // Nobody logged in, or no time-out: no timer.
        EXPECT_EQ(c.loggedOut || c.timeoutMs == 0 ? LOGIN_NO_TIMER : LOGIN_NOT_TIMED_OUT,
                  slot.IsLoginTimedOut())
            << c.timeoutMs << " " << c.idle;
    }
}

TEST_F(SlotTest, TimerMeasuresIdleTimeBetweenTransactions) {
    auto* token = new TimerToken();
    token->timeoutMs = 2000;
    Slot slot(token);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(CKR_OK, slot.Lock());
        // Ten seconds are far above the 2000 ms limit, so a timer measured from Lock instead of
        // Unlock would end the login in the second round. The 2 s after Unlock equal the limit and
        // do not.
        g_now += 10;  // a long operation holds the slot; not idle time
        slot.Unlock();
        g_now += 2;
    }
    EXPECT_TRUE(token->loggedIn);
    // Now 2 + 1 = 3 s have passed since the last Unlock, above the 2 s limit. The query only
    // reports this: the login is still there at the end of the test.
    g_now += 1;
    EXPECT_EQ(LOGIN_TIMED_OUT, slot.IsLoginTimedOut());
    // Setting the time-out to 0 leaves the timer armed but inert.
    token->timeoutMs = 0;
    EXPECT_EQ(LOGIN_NO_TIMER, slot.IsLoginTimedOut());
    ASSERT_EQ(CKR_OK, slot.Lock());
    slot.Unlock();
    EXPECT_TRUE(token->loggedIn);
}

TEST_F(SlotTest, LockReadsTheTimeOutOnceAndUnlockReadsItAgain) {
    auto* token = new TimerToken();
    Slot slot(token);
    // The time-out is still 0 here, so this Lock reads it and has nothing to check.
    ASSERT_EQ(CKR_OK, slot.Lock());
    EXPECT_EQ(1, token->timeoutReads);
    // A time-out set inside the transaction (as E_SetLoginTimeout does)
    // arms the timer at Unlock.
    token->timeoutMs = 2000;
    slot.Unlock();
    EXPECT_EQ(2, token->timeoutReads);
    g_now += 3;
    EXPECT_EQ(LOGIN_TIMED_OUT, slot.IsLoginTimedOut());
    // The check and the restart of the next Lock share one read.
    token->timeoutReads = 0;
    // Three seconds against a limit of two: this Lock both ends the login and restarts the timer,
    // from a single read.
    ASSERT_EQ(CKR_OK, slot.Lock());
    EXPECT_EQ(1, token->timeoutReads);
    EXPECT_FALSE(token->loggedIn);
    slot.Unlock();
}

// The time-out file may have to come from the card, under the file cache's
// lock; that lock is taken inside the card transaction everywhere else, so
// the slot reads the time-out only while its card transaction stands.
TEST_F(SlotTest, TheTimeOutIsReadOnlyInsideTheCardTransaction) {
    auto* token = new TimerToken();
    token->timeoutMs = 2000;
    Slot slot(token);
    // Covers locking while logged in, while logged out and after a new login. The clock stands
    // still, so no login runs out on the way.
    for (bool loggedIn : {true, false, true}) {
        token->loggedIn = loggedIn;
        ASSERT_EQ(CKR_OK, slot.Lock());
        slot.Unlock();
    }
    // Without this the next check would also pass if the slot never read the time-out at all.
    EXPECT_LT(0, token->timeoutReads);
    EXPECT_EQ(0, token->readsOutsideTransaction);
    EXPECT_EQ(0, token->open);
}

TEST_F(SlotTest, FailedLockHoldsNothing) {
    auto* token = new TimerToken();
    token->beginAnswer = CKR_CANT_LOCK;
    Slot slot(token);
    EXPECT_EQ(CKR_CANT_LOCK, slot.Lock());
    // Another thread takes the slot mutex (Release does) at once.
    std::future<void> done = std::async(std::launch::async, [&slot] { slot.Release(); });
    // A mutex left held by the failed Lock would keep Release waiting. It runs on another thread
    // because a recursive mutex would let its own holder through.
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
    EXPECT_FALSE(slot.HasToken());
}

TEST_F(SlotTest, EmptySlotAnswers) {
    Slot slot(nullptr);
    uint8_t buf[4];
    CK_TOKEN_INFO info;
    uint32_t ms = 0;
    // Locking works without a token, so callers can pair Lock and Unlock without first asking
    // whether a card is there.
    EXPECT_EQ(CKR_OK, slot.Lock());
    slot.Unlock();
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, slot.GenerateRandom(buf, sizeof(buf)));
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, slot.GetTokenInfo(&info));
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, slot.GetLoginTimeout(&ms));
    // Formatting and reloading answer "not recognized" on an empty slot, unlike the "not present"
    // of their neighbours. Callers see these codes, so the difference is pinned.
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, slot.FormatToken(nullptr));
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, slot.ReloadStore());
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, slot.LoadObjects());
    EXPECT_EQ(nullptr, slot.GetAuthManager());
    EXPECT_EQ(nullptr, slot.GetObjectManager());
    EXPECT_EQ("", slot.GetReaderName());
    EXPECT_EQ(LOGIN_NO_TIMER, slot.IsLoginTimedOut());
    slot.Release();
    EXPECT_FALSE(slot.HasToken());
}

TEST_F(SlotTest, TokenWithoutStoreIsNotRecognized) {
    Slot slot(new TimerToken());
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, slot.BuildManagers());
    // With a token present but no store, LoadObjects changes its answer from the "not present" of
    // an empty slot.
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, slot.LoadObjects());
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, slot.ReloadStore());
}

}  // namespace
