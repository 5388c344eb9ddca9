// The module with the real token over the virtual card in the PC/SC
// stand-in: a card taken out before the monitor has seen it, and the end of
// the monitor at C_Finalize.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/p11_types.h"
#include "common/token/module_settings.h"
#include "p11/slot_manager.h"
#include "p11/terminal_session.h"
#include "testing/ipc_sandbox.h"
#include "vcard/card.h"
#include "vcard/card_settings.h"
#include "vcard/transport/pcsc_standin.h"

namespace {

namespace standin = vcard::pcsc_standin;

const char kReader[] = "Orlimar KavelWren 00 00";
constexpr int kWaitMs = 15000;

const bool kSettingsPath = [] {
    setenv(kSettingsPathEnv, CSP11_SOURCE_DIR "/etc/CorvaneNexusCsp11_Wrenauto.conf", 0);
    return true;
}();

bool WaitUntil(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool Gone(CK_RV rv) { return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT; }

class ModuleOnVirtualCard : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_IPC_SANDBOX();
        while (C_Finalize(nullptr) == CKR_OK) {
        }
        standin::Reset();
        standin::AddReader(kReader);
        auto card = std::make_shared<vcard::Card>(vcard::CardSettings::ForProfile("aes"));
        ASSERT_TRUE(standin::InsertCard(kReader, card));
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        slot_ = GetSlotManager()->FindSlotIdByReaderName(kReader);
        ASSERT_NE(0u, slot_);
    }
    void TearDown() override {
        standin::ReleaseStatusWaits();
        while (C_Finalize(nullptr) == CKR_OK) {
        }
        standin::Reset();
    }
    // The card leaves while the monitor is kept in its status wait.
    void PullCardUnseen() {
        standin::HoldStatusWaits();
        ASSERT_TRUE(WaitUntil([] { return standin::HeldStatusWaits() == 1; }));
        ASSERT_TRUE(standin::RemoveCard(kReader));
    }

    CK_SLOT_ID slot_ = 0;
};

// The card leaves while the module still holds its token: the token and
// mechanism functions answer that the token is gone, not a general or device
// failure, and the slot's description shows no token.
TEST_F(ModuleOnVirtualCard, SlotTokenAndMechanismFunctionsSayTheTokenIsGone) {
    CK_SLOT_INFO slotInfo;
    ASSERT_EQ(CKR_OK, C_GetSlotInfo(slot_, &slotInfo));  // the card is in use
    ASSERT_NE(0u, slotInfo.flags & CKF_TOKEN_PRESENT);
    PullCardUnseen();

    struct Case {
        const char* call;
        std::function<CK_RV()> run;
    };
    CK_TOKEN_INFO tokenInfo;
    CK_MECHANISM_INFO mechInfo;
    CK_ULONG count = 0;
    memset(&slotInfo, 0, sizeof(slotInfo));
    EXPECT_EQ(CKR_OK, C_GetSlotInfo(slot_, &slotInfo));
    EXPECT_EQ(0u, slotInfo.flags & CKF_TOKEN_PRESENT);
    const Case kCases[] = {
        {"C_GetTokenInfo", [&] { return C_GetTokenInfo(slot_, &tokenInfo); }},
        {"C_GetMechanismList", [&] { return C_GetMechanismList(slot_, nullptr, &count); }},
        {"C_GetMechanismInfo", [&] { return C_GetMechanismInfo(slot_, CKM_RSA_PKCS, &mechInfo); }},
    };
    for (const Case& c : kCases) {
        const CK_RV rv = c.run();
        EXPECT_TRUE(Gone(rv)) << c.call << " answered 0x" << std::hex << rv;
    }
}

// C_Finalize does not wait for the monitor's status wait to run out.
TEST_F(ModuleOnVirtualCard, FinalizeEndsTheMonitorsStatusWaitAtOnce) {
    standin::HoldStatusWaits();
    ASSERT_TRUE(WaitUntil([] { return standin::HeldStatusWaits() == 1; }));
    auto finalized = std::async(std::launch::async, [] { return C_Finalize(nullptr); });
    const bool ended =
        finalized.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
    standin::ReleaseStatusWaits();  // frees a monitor that was not cancelled
    EXPECT_TRUE(ended) << "C_Finalize waited for the status wait";
    EXPECT_EQ(CKR_OK, finalized.get());
    // No monitor runs any more.
    EXPECT_EQ(0u, standin::HeldStatusWaits());
    EXPECT_FALSE(GetSlotManager()->StartMonitor());
}

}  // namespace
