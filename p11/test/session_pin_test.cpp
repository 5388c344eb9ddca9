// Token initialisation, PIN initialisation and PIN change against a
// formatted virtual card, and the messages they send to the other processes.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/slot_notify_code.h"
#include "p11/test/session_card_fixture.h"
#include "testing/fork_child.h"

namespace {

using session_card::CardSessions;
using session_card::kLabel;
using session_card::kSoPin;
using session_card::kUserPin;
using session_card::Pin;

// Markers this test sends between the steps it watches.
constexpr int32_t kStepMarker = UpdateDone;
constexpr int32_t kLastMarker = UpdateFailed;

// Another process listening to the module's messages: it records every code
// it receives until the last marker and hands the list back.
class Listener {
public:
    Listener() {
        if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
        child_ = testing_support::StartChild([this] {
            close(fds_[0]);
            SlotManager manager;
            if (manager.Init() != 0) return 1;
            // Notifications are queued per thread from its first wait on.
            int32_t s, c, v;
            while (manager.WaitNotifyEvent(false, &s, &c, &v) == CKR_OK) {
            }
            ready_.Signal();
            for (;;) {
                int32_t slot, code, value;
                if (manager.WaitNotifyEvent(true, &slot, &code, &value) != CKR_OK) return 2;
                if (write(fds_[1], &code, sizeof(code)) != sizeof(code)) return 3;
                if (code == kLastMarker) return 0;
            }
        });
        close(fds_[1]);
        fds_[1] = -1;
    }
    ~Listener() {
        if (fds_[0] >= 0) close(fds_[0]);
    }
    bool WaitReady() { return ready_.WaitSignal(20000); }
    // Sends the last marker and answers the codes received before it.
    std::vector<int32_t> Finish(const std::string& reader) {
        GetSlotManager()->Notify(reader, kLastMarker, 0, false);
        std::vector<int32_t> codes;
        int32_t code;
        while (read(fds_[0], &code, sizeof(code)) == sizeof(code) && code != kLastMarker)
            codes.push_back(code);
        exit_ = child_.Wait();
        return codes;
    }
    int ExitCode() const { return exit_; }

private:
    int fds_[2] = {-1, -1};
    testing_support::SyncPipe ready_;
    testing_support::ChildProcess child_;
    int exit_ = -1;
};

std::string Label(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info;
    if (C_GetTokenInfo(slot, &info) != CKR_OK) return "?";
    std::string text(reinterpret_cast<const char*>(info.label), sizeof(info.label));
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

CK_UTF8CHAR* LabelField(const char* text, CK_UTF8CHAR (&field)[32]) {
    memset(field, ' ', sizeof(field));
    memcpy(field, text, strlen(text));
    return field;
}

TEST_F(CardSessions, PinAndTokenMessagesReachTheOtherProcess) {
    Listener other;
    ASSERT_TRUE(other.WaitReady());
    const std::string reader = session_card::kReader;
    auto step = [&reader] { GetSlotManager()->Notify(reader, kStepMarker, 0, false); };
    CK_UTF8CHAR label[32];

    // A wrong PIN: one LoginFailed.
    CK_SESSION_HANDLE h = Open();
    EXPECT_EQ(CKR_PIN_INCORRECT, Login(h, CKU_USER, "999999"));
    step();
    // A PIN change and a PIN initialisation: PinChanged each.
    EXPECT_EQ(CKR_OK, C_SetPIN(h, Pin(kUserPin), 6, Pin("2468024"), 7));
    step();
    ASSERT_EQ(CKR_OK, Login(h, CKU_SO, kSoPin));
    EXPECT_EQ(CKR_OK, C_InitPIN(h, Pin("135791"), 6));
    step();
    ASSERT_EQ(CKR_OK, C_CloseSession(h));

    // Token initialisation with a wrong SO PIN sends nothing.
    EXPECT_EQ(CKR_PIN_INCORRECT,
              C_InitToken(slotId_, Pin("00000000"), 8, LabelField("New", label)));
    step();
    ASSERT_EQ(CKR_OK, C_InitToken(slotId_, Pin(kSoPin), strlen(kSoPin),
                                  LabelField("Renamed token", label)));

    EXPECT_EQ((std::vector<int32_t>{LoginFailed, kStepMarker, PinChanged, kStepMarker, PinChanged,
                                    kStepMarker, kStepMarker, InitTokenBegin, InitTokenDone}),
              other.Finish(reader));
    EXPECT_EQ(0, other.ExitCode());
}

TEST_F(CardSessions, InitTokenRenamesAndResetsTheUserPin) {
    CK_UTF8CHAR label[32];
    struct Bad {
        CK_UTF8CHAR_PTR pin;
        CK_ULONG len;
        CK_UTF8CHAR_PTR label;
    };
    const Bad kBad[] = {{nullptr, 8, label}, {Pin(kSoPin), 0, label}, {Pin(kSoPin), 8, nullptr}};
    LabelField("Other", label);
    for (const Bad& b : kBad) EXPECT_EQ(CKR_ARGUMENTS_BAD, C_InitToken(slotId_, b.pin, b.len, b.label));
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_InitToken(99, Pin(kSoPin), 8, label));

    // Any session of this process on the slot stops it; the token is kept.
    CK_SESSION_HANDLE h = Open(CKF_SERIAL_SESSION);
    EXPECT_EQ(CKR_SESSION_EXISTS, C_InitToken(slotId_, Pin(kSoPin), 8, label));
    ASSERT_EQ(CKR_OK, C_CloseSession(h));
    EXPECT_EQ(kLabel, Label(slotId_));

    // A label of a full 32 bytes without terminator is read up to its end.
    ASSERT_EQ(CKR_OK,
              C_InitToken(slotId_, Pin(kSoPin), 8, LabelField("0123456789abcdef0123456789ABCDEF", label)));
    EXPECT_EQ("0123456789abcdef0123456789ABCDEF", Label(slotId_));

    // The SO is not left logged in, the old user PIN is gone, and the SO
    // sets a working one.
    h = Open();
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
    EXPECT_EQ(CKR_PIN_INCORRECT, Login(h, CKU_USER, kUserPin));
    ASSERT_EQ(CKR_OK, Login(h, CKU_SO, kSoPin));
    ASSERT_EQ(CKR_OK, C_InitPIN(h, Pin("1111"), 4));
    ASSERT_EQ(CKR_OK, C_Logout(h));
    EXPECT_EQ(CKR_OK, Login(h, CKU_USER, "1111"));
}

// Who may set the user PIN, and the PIN lengths it takes (4 to 16).
TEST_F(CardSessions, InitPinStatesAndLengths) {
    enum Setup { kRwPublic, kRwUser, kRoUser, kRwSo };
    struct Case {
        Setup setup;
        const char* pin;
        CK_RV expected;
    };
    const Case kCases[] = {
        {kRwPublic, "4444", CKR_USER_NOT_LOGGED_IN},
        {kRwUser, "4444", CKR_USER_NOT_LOGGED_IN},
        {kRoUser, "4444", CKR_USER_NOT_LOGGED_IN},
        {kRwSo, "333", CKR_PIN_LEN_RANGE},
        {kRwSo, "12345678901234567", CKR_PIN_LEN_RANGE},
        {kRwSo, "1234567890123456", CKR_OK},
        {kRwSo, "4444", CKR_OK},
    };
    std::string userPin = kUserPin;
    for (const Case& c : kCases) {
        const CK_SESSION_HANDLE h =
            Open(c.setup == kRoUser ? CKF_SERIAL_SESSION : CKF_SERIAL_SESSION | CKF_RW_SESSION);
        if (c.setup == kRwUser || c.setup == kRoUser) {
            ASSERT_EQ(CKR_OK, Login(h, CKU_USER, userPin.c_str()));
        }
        if (c.setup == kRwSo) {
            ASSERT_EQ(CKR_OK, Login(h, CKU_SO, kSoPin));
        }
        EXPECT_EQ(c.expected, C_InitPIN(h, Pin(c.pin), strlen(c.pin))) << c.setup << " " << c.pin;
        if (c.expected == CKR_OK) userPin = c.pin;
        ASSERT_EQ(CKR_OK, C_CloseSession(h));
        const CK_SESSION_HANDLE check = Open();
        EXPECT_EQ(CKR_OK, Login(check, CKU_USER, userPin.c_str())) << c.pin;
        ASSERT_EQ(CKR_OK, C_CloseSession(check));
    }
}

// Which PIN a session changes, by its state, and the new PIN's length.
TEST_F(CardSessions, SetPinStatesAndLengths) {
    enum Setup { kRoPublic, kRoUser, kRwPublic, kRwUser, kRwSo };
    struct Case {
        Setup setup;
        const char* oldPin;
        const char* newPin;
        CK_RV expected;
        bool soPin;  // the PIN changed on success
    };
    const Case kCases[] = {
        {kRoPublic, kUserPin, "5555", CKR_SESSION_READ_ONLY, false},
        {kRoUser, kUserPin, "5555", CKR_SESSION_READ_ONLY, false},
        {kRwPublic, kUserPin, "12345678901234567", CKR_PIN_LEN_RANGE, false},
        {kRwPublic, kUserPin, "555", CKR_PIN_LEN_RANGE, false},
        {kRwPublic, "000000", "5555", CKR_PIN_INCORRECT, false},
        {kRwPublic, kUserPin, "5555", CKR_OK, false},
        {kRwUser, "5555", "66666", CKR_OK, false},
        {kRwSo, kSoPin, "7777777", CKR_OK, true},
    };
    std::string userPin = kUserPin;
    std::string soPin = kSoPin;
    for (const Case& c : kCases) {
        const bool ro = c.setup == kRoPublic || c.setup == kRoUser;
        const CK_SESSION_HANDLE h =
            Open(ro ? CKF_SERIAL_SESSION : CKF_SERIAL_SESSION | CKF_RW_SESSION);
        if (c.setup == kRoUser || c.setup == kRwUser) {
            ASSERT_EQ(CKR_OK, Login(h, CKU_USER, userPin.c_str()));
        }
        if (c.setup == kRwSo) {
            ASSERT_EQ(CKR_OK, Login(h, CKU_SO, soPin.c_str()));
        }
        EXPECT_EQ(c.expected, C_SetPIN(h, Pin(c.oldPin), strlen(c.oldPin), Pin(c.newPin),
                                       strlen(c.newPin)))
            << c.setup << " " << c.newPin;
        if (c.expected == CKR_OK) (c.soPin ? soPin : userPin) = c.newPin;
        ASSERT_EQ(CKR_OK, C_CloseSession(h));
        const CK_SESSION_HANDLE check = Open();
        EXPECT_EQ(CKR_OK, Login(check, CKU_USER, userPin.c_str())) << c.newPin;
        ASSERT_EQ(CKR_OK, C_Logout(check));
        EXPECT_EQ(CKR_OK, Login(check, CKU_SO, soPin.c_str())) << c.newPin;
        ASSERT_EQ(CKR_OK, C_CloseSession(check));
    }
}

// The user PIN blocks after its tries; the SO unblocks it by setting a new
// one.
TEST_F(CardSessions, BlockedUserPinIsUnblockedByTheSo) {
    const CK_SESSION_HANDLE h = Open();
    CK_RV rv = CKR_OK;
    int tries = 0;
    while (tries < 10 && (rv = Login(h, CKU_USER, "000000")) == CKR_PIN_INCORRECT) ++tries;
    EXPECT_EQ(CKR_PIN_LOCKED, rv);
    EXPECT_EQ(session_card::kUserTries - 1, tries);
    EXPECT_EQ(CKR_PIN_LOCKED, Login(h, CKU_USER, kUserPin));
    ASSERT_EQ(CKR_OK, Login(h, CKU_SO, kSoPin));
    ASSERT_EQ(CKR_OK, C_InitPIN(h, Pin("8642"), 4));
    ASSERT_EQ(CKR_OK, C_Logout(h));
    EXPECT_EQ(CKR_OK, Login(h, CKU_USER, "8642"));
}

}  // namespace
