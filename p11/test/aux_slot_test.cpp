// The vendor extension list at work on the virtual card, in-process: the
// reader monitor finds the card through the PC/SC stand-in and the entries
// run on its slot as they do for an application.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/auth_manager.h"
#include "common/p11_types.h"
#include "common/slot.h"
#include "common/token.h"
#include "common/token/module_settings.h"
#include "common/token/token_format.h"
#include "p11/aux_function_list.h"
#include "p11/slot_manager.h"
#include "testing/ipc_sandbox.h"
#include "vcard/card.h"
#include "vcard/transport/pcsc_standin.h"

namespace {

namespace standin = vcard::pcsc_standin;

const bool kSettingsPath = [] {
    setenv(kSettingsPathEnv, CSP11_SOURCE_DIR "/etc/CorvaneNexusCsp11_Wrenauto.conf", 0);
    return true;
}();

// A reader name the monitor watches.
constexpr const char* kReader = "Orlimar KavelWren 00 00";
constexpr const char* kLabel = "Aux token";
constexpr const char* kSoPin = "87654321";
constexpr const char* kUserPin = "123456";
constexpr uint8_t kSoTries = 3;
constexpr uint8_t kUserTries = 5;
constexpr auto kBound = std::chrono::seconds(20);

void FinalizeAll() {
    while (C_Finalize(nullptr) == CKR_OK) {
    }
}

// The fake wall clock of the login timer.
time_t g_now = 1000000;
time_t FakeNow() { return g_now; }

template <size_t N>
std::string Field(const CK_UTF8CHAR (&field)[N]) {
    return std::string(reinterpret_cast<const char*>(field), N);
}

std::string Blanked(const std::string& text) { return text + std::string(32 - text.size(), ' '); }

class AuxOnCard : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_IPC_SANDBOX();
        FinalizeAll();
        standin::Reset();
        standin::AddReader(kReader);
        ASSERT_EQ(CKR_OK, E_GetAuxFunctionList(&f_));
    }
    void TearDown() override {
        SetSlotClock(nullptr);
        FinalizeAll();
        standin::Reset();
    }

    // Puts a blank card in the reader and initialises: the monitor's first
    // pass gives it a slot.
    void StartWithCard() {
        card_ = std::make_shared<vcard::Card>(vcard::CardSettings::ForProfile("aes"));
        ASSERT_TRUE(standin::InsertCard(kReader, card_));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        slotId_ = GetSlotManager()->FindSlotIdByReaderName(kReader);
        ASSERT_NE(0u, slotId_);
    }

    CK_RV Format(const char* label = kLabel, uint8_t soTries = kSoTries) {
        FormatParams params;
        memset(&params, 0, sizeof(params));
        SetFormatParamsTexts(&params, label, kSoPin, kUserPin);
        params.soMaxTries = soTries;
        params.userMaxTries = kUserTries;
        return f_->E_FormatToken(slotId_, &params);
    }

    // A user login through a session of this process, as applications log
    // in; the session stays open.
    CK_RV LoginUser(const char* pin) {
        if (session_ == CK_INVALID_HANDLE) {
            const CK_RV rv = C_OpenSession(slotId_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                           nullptr, &session_);
            if (rv != CKR_OK) return rv;
        }
        return C_Login(session_, CKU_USER,
                       reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), strlen(pin));
    }

    bool UserLoggedIn() {
        std::shared_ptr<Slot> slot = GetSlotManager()->GetSlot(slotId_);
        IAuthManager* auth = slot ? slot->GetAuthManager() : nullptr;
        uint32_t pinId = 0;
        PinInfo info{};
        return auth != nullptr && auth->GetPinId(CKU_USER, &pinId) == CKR_OK &&
               auth->GetPinInfo(pinId, &info) == CKR_OK && (info.flags & 1u) != 0;
    }

    CK_RV Query(CK_ULONG* answer) {
        CK_ULONG length = sizeof(*answer);
        return f_->E_QueryLoginTimeout(slotId_, CK_TRUE, answer, &length);
    }

    E_AUX_FUNCTION_LIST* f_ = nullptr;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    std::shared_ptr<vcard::Card> card_;
    CK_SLOT_ID slotId_ = 0;
};

// A blank card formatted through the list: the token shows the label and
// the PIN counters of the parameters. The format runs inside the slot
// transaction, which used to leave the token's storage unusable.
TEST_F(AuxOnCard, FormatsABlankCard) {
    StartWithCard();
    ASSERT_EQ(CKR_OK, Format());
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(slotId_, &info));
    EXPECT_EQ(Blanked(kLabel), Field(info.label));

    uint8_t pinInfo[4 + sizeof(CK_ULONG)];
    memset(pinInfo, 0xA5, sizeof(pinInfo));
    ASSERT_EQ(CKR_OK, f_->E_GetPinInfo(slotId_, pinInfo));
    const uint8_t kCounts[] = {kSoTries, kSoTries, kUserTries, kUserTries};
    EXPECT_EQ(0, memcmp(kCounts, pinInfo, sizeof(kCounts)));
    CK_ULONG flags = 0;
    memcpy(&flags, pinInfo + 4, sizeof(flags));
    EXPECT_EQ(info.flags, flags);

    // A format the token refuses is reported as a general error and leaves
    // the formatted token as it was.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f_->E_FormatToken(slotId_, nullptr));
    EXPECT_EQ(CKR_GENERAL_ERROR, Format("Other", 0));
    EXPECT_EQ(CKR_GENERAL_ERROR, Format(""));
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(slotId_, &info));
    EXPECT_EQ(Blanked(kLabel), Field(info.label));
}

// One wrong user PIN costs one user try; the SO counts come first.
TEST_F(AuxOnCard, PinInfoAfterOneWrongPin) {
    StartWithCard();
    ASSERT_EQ(CKR_OK, Format());
    EXPECT_EQ(CKR_PIN_INCORRECT, LoginUser("000000"));
    uint8_t pinInfo[4 + sizeof(CK_ULONG)] = {};
    ASSERT_EQ(CKR_OK, f_->E_GetPinInfo(slotId_, pinInfo));
    const uint8_t kCounts[] = {kSoTries, kSoTries, kUserTries, kUserTries - 1};
    EXPECT_EQ(0, memcmp(kCounts, pinInfo, sizeof(kCounts)));
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(slotId_, &info));
    CK_ULONG flags = 0;
    memcpy(&flags, pinInfo + 4, sizeof(flags));
    EXPECT_EQ(info.flags, flags);
}

// A label is read up to its 32nd byte when it has no terminator, and up to
// its terminator otherwise.
TEST_F(AuxOnCard, LabelIsReadNoFurtherThanItsField) {
    StartWithCard();
    ASSERT_EQ(CKR_OK, Format());
    struct Case {
        std::string passed;
        std::string shown;
    };
    const std::string padded = Blanked("Renamed token");
    const Case kCases[] = {
        {padded + "TRAILING BYTES", padded},
        {std::string("Short") + '\0' + "hidden", Blanked("Short")},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(CKR_OK, f_->E_SetTokenLabel(slotId_, 1, 0, 0, c.passed.data())) << c.shown;
        CK_TOKEN_INFO info;
        ASSERT_EQ(CKR_OK, C_GetTokenInfo(slotId_, &info));
        EXPECT_EQ(c.shown, Field(info.label));
    }
}

// The query reads the cached timer: it reports an elapsed login without
// touching the card and without ending the login; the next slot
// transaction ends it.
TEST_F(AuxOnCard, QueryReportsAnElapsedLoginWithoutEndingIt) {
    StartWithCard();
    ASSERT_EQ(CKR_OK, Format());
    SetSlotClock(FakeNow);
    // Only the low 32 bits count.
    ASSERT_EQ(CKR_OK, f_->E_SetLoginTimeout(slotId_, (CK_ULONG(1) << 32) + 60000));
    CK_ULONG ms = 0;
    ASSERT_EQ(CKR_OK, f_->E_GetLoginTimeout(slotId_, &ms));
    EXPECT_EQ(60000u, ms);
    CK_ULONG answer = 99;
    ASSERT_EQ(CKR_OK, Query(&answer));
    EXPECT_EQ(LOGIN_NO_TIMER, answer) << "nobody logged in";

    ASSERT_EQ(CKR_OK, LoginUser(kUserPin));
    standin::ResetCallCounts();
    ASSERT_EQ(CKR_OK, Query(&answer));
    EXPECT_EQ(LOGIN_NOT_TIMED_OUT, answer);
    g_now += 60;
    ASSERT_EQ(CKR_OK, Query(&answer));
    EXPECT_EQ(LOGIN_NOT_TIMED_OUT, answer) << "the limit itself has not passed";
    g_now += 1;
    ASSERT_EQ(CKR_OK, Query(&answer));
    EXPECT_EQ(LOGIN_TIMED_OUT, answer);
    EXPECT_TRUE(UserLoggedIn());
    EXPECT_EQ(0u, standin::CallCount(standin::Fn::kTransmit));
    EXPECT_EQ(0u, standin::CallCount(standin::Fn::kBeginTransaction));

    char data = 0;
    ASSERT_EQ(CKR_OK, f_->E_TouchSlot(slotId_, &data));
    EXPECT_FALSE(UserLoggedIn());
    ASSERT_EQ(CKR_OK, Query(&answer));
    EXPECT_EQ(LOGIN_NO_TIMER, answer);

    // Switched off while the timer runs: the login stays however long.
    ASSERT_EQ(CKR_OK, LoginUser(kUserPin));
    ASSERT_EQ(CKR_OK, f_->E_SetLoginTimeout(slotId_, 0));
    g_now += 3600;
    ASSERT_EQ(CKR_OK, Query(&answer));
    EXPECT_EQ(LOGIN_NO_TIMER, answer);
    ASSERT_EQ(CKR_OK, f_->E_TouchSlot(slotId_, &data));
    EXPECT_TRUE(UserLoggedIn());
}

TEST_F(AuxOnCard, QueryLengths) {
    StartWithCard();
    struct Case {
        const char* name;
        bool buffer;
        CK_ULONG length;
        CK_RV expected;
        CK_ULONG lengthAfter;
    };
    const CK_ULONG w = sizeof(CK_ULONG);
    const Case kCases[] = {
        {"size query", false, 0, CKR_OK, w},
        {"one byte short", true, w - 1, CKR_BUFFER_TOO_SMALL, w},
        {"exact", true, w, CKR_OK, w},
        {"more room is left as given", true, w + 8, CKR_OK, w + 8},
    };
    for (const Case& c : kCases) {
        CK_ULONG buffer[2] = {};
        CK_ULONG length = c.length;
        EXPECT_EQ(c.expected,
                  f_->E_QueryLoginTimeout(slotId_, CK_TRUE, c.buffer ? buffer : nullptr, &length))
            << c.name;
        EXPECT_EQ(c.lengthAfter, length) << c.name;
    }
}

// A transaction ends only from the thread that began it; another thread's
// end call ends nothing, on the card or in the process.
TEST_F(AuxOnCard, TransactionEndsOnlyOnItsOwnThread) {
    StartWithCard();
    std::promise<void> begun;
    std::promise<void> triedElsewhere;
    auto holder = std::async(std::launch::async, [&] {
        std::vector<CK_RV> answers;
        answers.push_back(f_->E_BeginTransaction(slotId_));
        answers.push_back(f_->E_BeginTransactionEx(slotId_, 1, 2, 3, 4, 5));
        begun.set_value();
        triedElsewhere.get_future().wait();
        answers.push_back(f_->E_EndTransaction(slotId_));
        answers.push_back(f_->E_EndTransaction(slotId_));
        answers.push_back(f_->E_EndTransaction(slotId_));
        return answers;
    });
    ASSERT_EQ(std::future_status::ready, begun.get_future().wait_for(kBound));
    standin::ResetCallCounts();
    EXPECT_EQ(CKR_GENERAL_ERROR, f_->E_EndTransaction(slotId_));
    EXPECT_EQ(0u, standin::CallCount(standin::Fn::kEndTransaction));
    triedElsewhere.set_value();
    ASSERT_EQ(std::future_status::ready, holder.wait_for(kBound));
    const std::vector<CK_RV> kExpected = {CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_GENERAL_ERROR};
    EXPECT_EQ(kExpected, holder.get());
    // The slot is free again: this thread's slot transaction goes through.
    CK_SLOT_INFO info;
    EXPECT_EQ(CKR_OK, C_GetSlotInfo(slotId_, &info));
}

// Notifications go to the other processes only; a thread's own queue starts
// empty, so a non-blocking wait answers at once.
TEST_F(AuxOnCard, NonBlockingWaitOnAnEmptyQueue) {
    StartWithCard();
    char data = 0;
    ASSERT_EQ(CKR_OK, f_->E_NotifyUpdate(slotId_, &data, &data));
    int32_t slotId = -1, code = -1, value = -1;
    EXPECT_EQ(CKR_NO_EVENT, f_->E_WaitForSlotEventEx(CKF_DONT_BLOCK, &slotId, &code, &value,
                                                     nullptr));
    EXPECT_EQ(CKR_OK, f_->E_Reserved4());
}

// Without a card the entries do not refuse the slot up front: each answers
// what its slot operation answers there. An unknown slot id is refused.
TEST_F(AuxOnCard, EmptySlotAndUnknownSlot) {
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    const CK_SLOT_ID empty = 1;
    FormatParams params;
    memset(&params, 0, sizeof(params));
    SetFormatParamsTexts(&params, kLabel, kSoPin, kUserPin);
    params.soMaxTries = kSoTries;
    params.userMaxTries = kUserTries;
    uint8_t pinInfo[4 + sizeof(CK_ULONG)] = {};
    CK_ULONG ms = 0;
    CK_ULONG buffer = 0;
    CK_ULONG length = sizeof(buffer);
    char data = 0;
    struct Case {
        const char* name;
        CK_RV onEmpty;
        CK_RV onUnknown;
        std::function<CK_RV(CK_SLOT_ID)> call;
    };
    const std::vector<Case> kCases = {
        {"format", CKR_GENERAL_ERROR, CKR_SLOT_ID_INVALID,
         [&](CK_SLOT_ID s) { return f_->E_FormatToken(s, &params); }},
        {"label", CKR_GENERAL_ERROR, CKR_SLOT_ID_INVALID,
         [&](CK_SLOT_ID s) { return f_->E_SetTokenLabel(s, 1, 0, 0, "x"); }},
        {"pin info", CKR_GENERAL_ERROR, CKR_SLOT_ID_INVALID,
         [&](CK_SLOT_ID s) { return f_->E_GetPinInfo(s, pinInfo); }},
        {"set time-out", CKR_TOKEN_NOT_PRESENT, CKR_SLOT_ID_INVALID,
         [&](CK_SLOT_ID s) { return f_->E_SetLoginTimeout(s, 1000); }},
        {"get time-out", CKR_TOKEN_NOT_PRESENT, CKR_SLOT_ID_INVALID,
         [&](CK_SLOT_ID s) { return f_->E_GetLoginTimeout(s, &ms); }},
        {"query", CKR_TOKEN_NOT_PRESENT, CKR_SLOT_ID_INVALID,
         [&](CK_SLOT_ID s) { return f_->E_QueryLoginTimeout(s, CK_TRUE, &buffer, &length); }},
        {"notify", CKR_OK, CKR_SLOT_ID_INVALID,
         [&](CK_SLOT_ID s) { return f_->E_NotifyUpdate(s, &data, &data); }},
        {"touch", CKR_OK, CKR_SLOT_ID_INVALID,
         [&](CK_SLOT_ID s) { return f_->E_TouchSlot(s, &data); }},
        {"begin and end", CKR_OK, CKR_SLOT_ID_INVALID,
         [&](CK_SLOT_ID s) {
             const CK_RV rv = f_->E_BeginTransaction(s);
             return rv == CKR_OK ? f_->E_EndTransaction(s) : rv;
         }},
        {"end without begin", CKR_GENERAL_ERROR, CKR_SLOT_ID_INVALID,
         [&](CK_SLOT_ID s) { return f_->E_EndTransaction(s); }},
    };
    const CK_SLOT_ID kUnknown[] = {0, 99, CK_SLOT_ID(1) << 32 | 1};
    for (const Case& c : kCases) {
        EXPECT_EQ(c.onEmpty, c.call(empty)) << c.name;
        for (CK_SLOT_ID id : kUnknown) EXPECT_EQ(c.onUnknown, c.call(id)) << c.name << " " << id;
    }
}

}  // namespace
