// A formatted virtual card in a reader of the in-process PC/SC stand-in,
// seen by the module through C_Initialize like a real card: the session,
// login and PIN functions then run against the card's own PIN handling.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/p11_types.h"
#include "common/slot.h"
#include "common/token/module_settings.h"
#include "common/token/token_format.h"
#include "p11/p11_session.h"
#include "p11/p11_session_manager.h"
#include "p11/slot_manager.h"
#include "p11/terminal_session.h"
#include "testing/ipc_sandbox.h"
#include "vcard/card.h"
#include "vcard/card_settings.h"
#include "vcard/transport/pcsc_standin.h"

namespace session_card {

namespace standin = vcard::pcsc_standin;

constexpr const char* kReader = "Orlimar KavelWren 00 00";
constexpr const char* kLabel = "Session token";
constexpr const char* kSoPin = "87654321";
constexpr const char* kUserPin = "123456";
constexpr uint8_t kSoTries = 3;
constexpr uint8_t kUserTries = 5;
// Freeze detector for the reader monitor reaching its status wait.
constexpr auto kMonitorParkBound = std::chrono::seconds(30);

inline void FinalizeAll() {
    while (C_Finalize(nullptr) == CKR_OK) {
    }
}

inline CK_UTF8CHAR_PTR Pin(const char* pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin));
}

class CardSessions : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_IPC_SANDBOX();
        setenv(kSettingsPathEnv, CSP11_SOURCE_DIR "/etc/CorvaneNexusCsp11_Wrenauto.conf", 0);
        FinalizeAll();
        standin::Reset();
        card_ = std::make_shared<vcard::Card>(vcard::CardSettings::ForProfile("aes"));
        standin::AddReader(kReader);
        ASSERT_TRUE(standin::InsertCard(kReader, card_));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        slotId_ = GetSlotManager()->FindSlotIdByReaderName(kReader);
        ASSERT_NE(0u, slotId_);
        ASSERT_EQ(CKR_OK, Format());
        ready_ = true;
    }
    void TearDown() override {
        FinalizeAll();
        standin::Reset();
    }

    CK_RV Format() {
        std::shared_ptr<Slot> slot = GetSlotManager()->GetSlot(slotId_);
        if (!slot) return CKR_SLOT_ID_INVALID;
        FormatParams params;
        memset(&params, 0, sizeof(params));
        SetFormatParamsTexts(&params, kLabel, kSoPin, kUserPin);
        params.soMaxTries = kSoTries;
        params.userMaxTries = kUserTries;
        return slot->FormatToken(&params);
    }

    CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        EXPECT_EQ(CKR_OK, C_OpenSession(slotId_, flags, nullptr, nullptr, &h));
        return h;
    }
    CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const char* pin) {
        return C_Login(h, type, Pin(pin), strlen(pin));
    }
    CK_STATE State(CK_SESSION_HANDLE h) {
        CK_SESSION_INFO info;
        memset(&info, 0xA5, sizeof(info));
        EXPECT_EQ(CKR_OK, C_GetSessionInfo(h, &info));
        return info.state;
    }
    std::shared_ptr<P11Session> SessionOf(CK_SESSION_HANDLE h) {
        return GetSessionManager()->FindSession(h);
    }
    // Stops the reader monitor in its next status wait, so that the slot
    // stands as it is while the card comes and goes; false when the monitor
    // did not get there.
    bool ParkMonitor() {
        standin::HoldStatusWaits();
        const auto end = std::chrono::steady_clock::now() + kMonitorParkBound;
        while (standin::HeldStatusWaits() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return standin::HeldStatusWaits() != 0;
    }

    std::shared_ptr<vcard::Card> card_;
    CK_SLOT_ID slotId_ = 0;
    bool ready_ = false;
};

// A read-write session on the card, logged in as the user.
class UserSession : public CardSessions {
protected:
    void SetUp() override {
        CardSessions::SetUp();
        if (!ready_) return;
        h_ = Open();
        ASSERT_EQ(CKR_OK, Login(h_, CKU_USER, kUserPin));
    }

    CK_SESSION_HANDLE h_ = CK_INVALID_HANDLE;
};

}  // namespace session_card
