// Sessions and PINs of two processes on one virtual card behind pcscd, and
// a card taken out while a session is open. Runs inside
// scripts/with-virtual-card.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/p11_types.h"
#include "common/slot.h"
#include "common/slot_notify_code.h"
#include "common/token/token_format.h"
#include "p11/slot_manager.h"
#include "p11/terminal_session.h"
#include "testing/fork_child.h"

namespace {

constexpr auto kBound = std::chrono::seconds(20);
constexpr const char* kSoPin = "87654321";
constexpr const char* kUserPin = "123456";
constexpr uint8_t kUserTries = 5;
// Sent by the test to close a child's watch.
constexpr int32_t kEndMarker = UpdateFailed;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

CK_UTF8CHAR_PTR Pin(const char* pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin));
}

CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const char* pin) {
    return C_Login(h, type, Pin(pin), strlen(pin));
}

CK_STATE State(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info;
    return C_GetSessionInfo(h, &info) == CKR_OK ? info.state : ~CK_STATE(0);
}

CK_SLOT_ID SlotOf(const std::string& reader) {
    return GetSlotManager()->FindSlotIdByReaderName(reader);
}

CK_SESSION_HANDLE OpenRw(CK_SLOT_ID slot) {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    if (C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK)
        return CK_INVALID_HANDLE;
    return h;
}

void DrainNotifications() {
    int32_t s, c, v;
    while (GetSlotManager()->WaitNotifyEvent(false, &s, &c, &v) == CKR_OK) {
    }
}

// What the watching thread of the other process saw.
struct Watched {
    std::vector<int32_t> codes;
    CK_STATE stateAtLast = ~CK_STATE(0);
};

// Runs in the other process. Notifications are queued per thread, so one
// thread takes them all: it empties its queue, signals ready, and records
// codes until last comes (then reads the session's state). False when that
// does not happen within the bound.
bool Watch(testing_support::SyncPipe& ready, CK_SESSION_HANDLE h, int32_t last, Watched* out) {
    auto done = std::make_shared<std::promise<Watched>>();
    std::future<Watched> result = done->get_future();
    // Detached: on a time-out the process ends without waiting for it.
    std::thread([done, &ready, h, last] {
        Watched seen;
        DrainNotifications();
        ready.Signal();
        for (;;) {
            int32_t slot = 0, code = 0, value = 0;
            if (GetSlotManager()->WaitNotifyEvent(true, &slot, &code, &value) != CKR_OK) break;
            if (code == last) {
                seen.stateAtLast = State(h);
                break;
            }
            seen.codes.push_back(code);
        }
        done->set_value(seen);
    }).detach();
    if (result.wait_for(kBound) != std::future_status::ready) return false;
    *out = result.get();
    return true;
}

class TwoProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        reader_ = Env("VCARD_READER");
        if (reader_.empty()) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        slot_ = SlotOf(reader_);
        ASSERT_NE(0u, slot_);
        std::shared_ptr<Slot> slot = GetSlotManager()->GetSlot(slot_);
        ASSERT_TRUE(slot);
        FormatParams params;
        memset(&params, 0, sizeof(params));
        SetFormatParamsTexts(&params, "Two processes", kSoPin, kUserPin);
        params.soMaxTries = 3;
        params.userMaxTries = kUserTries;
        ASSERT_EQ(CKR_OK, slot->FormatToken(&params));
    }
    void TearDown() override {
        while (C_Finalize(nullptr) == CKR_OK) {
        }
    }

    // Forks the other process: it opens a session on the card, logs the
    // user in when asked, and watches its notifications until last comes;
    // judge then gives its exit code.
    testing_support::ChildProcess Other(bool loginUser, int32_t last,
                                        const std::function<int(const Watched&)>& judge) {
        const std::string reader = reader_;
        return testing_support::StartChild([this, reader, loginUser, last, judge] {
            if (C_Initialize(nullptr) != CKR_OK) return 101;
            const CK_SESSION_HANDLE h = OpenRw(SlotOf(reader));
            if (h == CK_INVALID_HANDLE) return 102;
            if (loginUser && Login(h, CKU_USER, kUserPin) != CKR_OK) return 103;
            Watched seen;
            if (!Watch(ready_, h, last, &seen)) return 104;
            return judge(seen);
        });
    }

    void EndWatch() { GetSlotManager()->Notify(reader_, kEndMarker, 0, false); }

    std::string reader_;
    CK_SLOT_ID slot_ = 0;
    testing_support::SyncPipe ready_;
};

// A wrong PIN here is one LoginFailed there, and nothing else.
TEST_F(TwoProcesses, WrongPinGivesOneLoginFailedInTheOther) {
    testing_support::ChildProcess other = Other(false, kEndMarker, [](const Watched& seen) {
        return seen.codes == std::vector<int32_t>{LoginFailed} ? 0 : 11;
    });
    ASSERT_TRUE(ready_.WaitSignal(20000));
    const CK_SESSION_HANDLE h = OpenRw(slot_);
    EXPECT_EQ(CKR_PIN_INCORRECT, Login(h, CKU_USER, "999999"));
    EndWatch();
    EXPECT_EQ(0, other.Wait());
}

// The other process's user is logged out once the message is handled.
int LoggedOut(const Watched& seen) { return seen.stateAtLast == CKS_RW_PUBLIC_SESSION ? 0 : 20; }

TEST_F(TwoProcesses, PinBlockedHereLogsTheOtherOut) {
    testing_support::ChildProcess other = Other(true, PinLocked, LoggedOut);
    ASSERT_TRUE(ready_.WaitSignal(20000));
    const CK_SESSION_HANDLE h = OpenRw(slot_);
    CK_RV rv = CKR_OK;
    for (int i = 0; i < kUserTries && (rv = Login(h, CKU_USER, "000000")) != CKR_PIN_LOCKED; ++i) {
    }
    EXPECT_EQ(CKR_PIN_LOCKED, rv);
    EXPECT_EQ(0, other.Wait());
}

TEST_F(TwoProcesses, PinChangedHereLogsTheOtherOut) {
    testing_support::ChildProcess other = Other(true, PinChanged, LoggedOut);
    ASSERT_TRUE(ready_.WaitSignal(20000));
    const CK_SESSION_HANDLE h = OpenRw(slot_);
    EXPECT_EQ(CKR_OK, C_SetPIN(h, Pin(kUserPin), 6, Pin("24680"), 5));
    EXPECT_EQ(0, other.Wait());
}

// Takes the card out while a session is open and puts it back: the open
// session is gone, a new one works.
TEST(CardPulled, OpenSessionEndsAndANewOneOpensAfterReinsertion) {
    const std::string reader = Env("VCARD_READER");
    const pid_t cardPid = static_cast<pid_t>(atoi(Env("VCARD_PID").c_str()));
    if (reader.empty() || cardPid <= 0) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    const CK_SESSION_HANDLE h = OpenRw(SlotOf(reader));
    ASSERT_NE(CK_INVALID_HANDLE, h);

    // One waiting thread: it first takes the pending events, then the two
    // events of the card going and coming back.
    std::promise<void> drained;
    std::promise<void> checked;
    std::shared_future<void> checkedDone = checked.get_future().share();
    std::promise<CK_RV> events[2];
    auto waiter = std::async(std::launch::async, [&] {
        CK_SLOT_ID s = 0;
        while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr) == CKR_OK) {
        }
        drained.set_value();
        for (int i = 0; i < 2; ++i) {
            events[i].set_value(C_WaitForSlotEvent(0, &s, nullptr));
            if (i == 0) checkedDone.wait();
        }
    });
    // Wakes a waiter left blocked by a failed check, so that its future
    // can end.
    struct WakeOnFailure {
        std::promise<void>& checked;
        bool armed = true;
        ~WakeOnFailure() {
            if (!armed) return;
            GetSlotManager()->CancelWaiters();
            try {
                checked.set_value();
            } catch (const std::future_error&) {
            }
        }
    } wake{checked};
    ASSERT_EQ(std::future_status::ready, drained.get_future().wait_for(kBound));
    ASSERT_EQ(0, kill(cardPid, SIGUSR1));
    auto out = events[0].get_future();
    ASSERT_EQ(std::future_status::ready, out.wait_for(kBound));
    EXPECT_EQ(CKR_OK, out.get());

    CK_SESSION_INFO info;
    const CK_RV rv = C_GetSessionInfo(h, &info);
    EXPECT_TRUE(rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_DEVICE_REMOVED) << rv;
    CK_BYTE random[8];
    const CK_RV rv2 = C_GenerateRandom(h, random, sizeof(random));
    EXPECT_TRUE(rv2 == CKR_SESSION_HANDLE_INVALID || rv2 == CKR_DEVICE_REMOVED) << rv2;

    ASSERT_EQ(0, kill(cardPid, SIGUSR1));
    checked.set_value();
    auto back = events[1].get_future();
    ASSERT_EQ(std::future_status::ready, back.wait_for(kBound));
    EXPECT_EQ(CKR_OK, back.get());
    waiter.get();
    wake.armed = false;
    const CK_SESSION_HANDLE fresh = OpenRw(SlotOf(reader));
    ASSERT_NE(CK_INVALID_HANDLE, fresh);
    EXPECT_EQ(CKR_OK, C_GenerateRandom(fresh, random, sizeof(random)));
    EXPECT_EQ(CKR_OK, C_CloseSession(fresh));
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

}  // namespace
