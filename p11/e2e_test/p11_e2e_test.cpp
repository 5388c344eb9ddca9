// C_Initialize against pcscd with the virtual card in its reader. Runs
// inside scripts/with-virtual-card, which names the reader in the
// environment and gives the run its own IPC namespace.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/p11_types.h"
#include "common/token/token_format.h"
#include "p11/aux_function_list.h"
#include "p11/slot_manager.h"
#include "p11/terminal_session.h"
#include "reader/vl_dev.h"
#include "testing/fork_child.h"

namespace {

class ArrivalRecorder : public SlotManagerObserver {
public:
    bool ReaderArrived(vl_dev_t* device) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (device != nullptr) readers_.insert(device->GetName());
        return false;
    }
    bool Saw(const std::string& reader) {
        std::lock_guard<std::mutex> hold(mutex_);
        return readers_.count(reader) != 0;
    }

private:
    std::mutex mutex_;
    std::set<std::string> readers_;
};

// The card present at start-up has been reported when C_Initialize returns:
// it waits for the monitor's first pass.
TEST(InitializeWithCard, ReturnsAfterTheFirstPassReportedTheCard) {
    const char* reader = std::getenv("VCARD_READER");
    if (reader == nullptr) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    ArrivalRecorder recorder;
    // Starts the monitor, which pauses before its first pass: time enough to
    // watch it.
    std::shared_ptr<SlotManager> manager = GetSlotManager();
    ASSERT_TRUE(manager);
    manager->SetObserver(&recorder);
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    EXPECT_TRUE(recorder.Saw(reader)) << reader;
    CK_INFO info;
    EXPECT_EQ(CKR_OK, C_GetInfo(&info));
    manager->SetObserver(nullptr);
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::vector<CK_SLOT_ID> SlotsWithToken() {
    CK_ULONG n = 0;
    if (C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK) return {};
    std::vector<CK_SLOT_ID> ids(n);
    if (C_GetSlotList(CK_TRUE, ids.data(), &n) != CKR_OK) return {};
    ids.resize(n);
    return ids;
}

std::string Description(CK_SLOT_ID id) {
    CK_SLOT_INFO info;
    if (C_GetSlotInfo(id, &info) != CKR_OK) return "";
    std::string text(reinterpret_cast<const char*>(info.slotDescription),
                     sizeof(info.slotDescription));
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Two cards give two slots; taking a card out empties its slot and putting
// it back fills it again, and a thread blocked in C_WaitForSlotEvent wakes
// for each.
TEST(SlotsWithCards, FollowTheCardsInTheReaders) {
    const pid_t cardPid = static_cast<pid_t>(atoi(Env("VCARD_PID").c_str()));
    if (cardPid <= 0 || Env("VCARD_SECOND_READER").empty())
        GTEST_SKIP() << "runs inside scripts/with-virtual-card --second-card";
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    ASSERT_EQ((std::vector<CK_SLOT_ID>{1, 2}), SlotsWithToken());
    EXPECT_EQ("VL SLOT 1", Description(1));
    EXPECT_EQ("VL SLOT 2", Description(2));
    const CK_SLOT_ID first =
        GetSlotManager()->FindSlotIdByReaderName(Env("VCARD_READER"));
    ASSERT_NE(0u, first);

    // One waiting thread: its queue starts with the slots' past events,
    // which it takes first.
    std::promise<void> drained;
    std::promise<CK_SLOT_ID> woke[2];
    std::promise<void> checked;
    std::shared_future<void> checkedDone = checked.get_future().share();
    auto waiter = std::async(std::launch::async, [&] {
        CK_SLOT_ID s = 0;
        while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr) == CKR_OK) {
        }
        drained.set_value();
        for (int i = 0; i < 2; ++i) {
            s = ~CK_SLOT_ID(0);
            const CK_RV rv = C_WaitForSlotEvent(0, &s, nullptr);
            woke[i].set_value(rv == CKR_OK ? s : ~CK_SLOT_ID(0));
            if (i == 0) checkedDone.wait();
        }
    });
    drained.get_future().wait();
    const std::vector<CK_SLOT_ID> kExpectedTokens[] = {
        {first == 1 ? 2u : 1u},  // the first card is out
        {1, 2},                  // and back, in the same slot
    };
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0, kill(cardPid, SIGUSR1));
        auto got = woke[i].get_future();
        ASSERT_EQ(std::future_status::ready, got.wait_for(std::chrono::seconds(30)));
        EXPECT_EQ(first, got.get()) << i;
        EXPECT_EQ(kExpectedTokens[i], SlotsWithToken()) << i;
        if (i == 0) checked.set_value();
    }
    waiter.wait();

    // A forked child sets itself up anew and finds the same cards.
    EXPECT_EQ(0, testing_support::RunInChild([] {
        if (C_Initialize(nullptr) != CKR_OK) return 1;
        if (SlotsWithToken() != std::vector<CK_SLOT_ID>{1, 2}) return 2;
        if (Description(2) != "VL SLOT 2") return 3;
        return C_Finalize(nullptr) == CKR_OK ? 0 : 4;
    }));
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

template <size_t N>
std::string Trimmed(const CK_UTF8CHAR (&field)[N]) {
    std::string text(reinterpret_cast<const char*>(field), N);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Formats the card in the first reader through the vendor list; the
// token's information and mechanisms come from the formatted card. The
// card's state is kept when the run saves it (scripts/with-virtual-card
// --state).
TEST(FormattedCard, TokenInfoAndMechanismsAfterTheFormat) {
    const std::string reader = Env("VCARD_READER");
    if (reader.empty()) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    std::shared_ptr<SlotManager> manager = GetSlotManager();
    const CK_SLOT_ID id = manager->FindSlotIdByReaderName(reader);
    ASSERT_NE(0u, id);

    const char* label = "E2E token";
    FormatParams params;
    memset(&params, 0, sizeof(params));
    SetFormatParamsTexts(&params, label, "87654321", "123456");
    params.soMaxTries = 3;
    params.userMaxTries = 5;
    E_AUX_FUNCTION_LIST* aux = nullptr;
    ASSERT_EQ(CKR_OK, E_GetAuxFunctionList(&aux));
    ASSERT_EQ(CKR_OK, aux->E_FormatToken(id, &params));

    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(id, &info));
    EXPECT_EQ(label, Trimmed(info.label));
    EXPECT_EQ("KavelWrenauto", Trimmed(info.model));
    EXPECT_FALSE(Trimmed(info.serialNumber).empty());
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, C_GetMechanismList(id, nullptr, &n));
    EXPECT_GT(n, 0u);
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

// pcscd restarts under an initialised module (scripts/with-virtual-card
// restarts it on SIGUSR2): a blocked C_WaitForSlotEvent wakes, and the token
// comes back in the slot list and its card answers again.
TEST(PcscdRestart, WaitersWakeAndTheTokenComesBack) {
    const std::string reader = Env("VCARD_READER");
    const pid_t bed = static_cast<pid_t>(atoi(Env("VCARD_BED_PID").c_str()));
    if (reader.empty() || bed <= 0) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    const CK_SLOT_ID slot = GetSlotManager()->FindSlotIdByReaderName(reader);
    ASSERT_NE(0u, slot);
    CK_SLOT_INFO info;
    ASSERT_EQ(CKR_OK, C_GetSlotInfo(slot, &info));

    std::promise<void> drained;
    auto woke = std::async(std::launch::async, [&drained] {
        CK_SLOT_ID s = 0;
        while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr) == CKR_OK) {
        }
        drained.set_value();
        return C_WaitForSlotEvent(0, &s, nullptr);
    });
    drained.get_future().wait();
    ASSERT_EQ(0, kill(bed, SIGUSR2));
    ASSERT_EQ(std::future_status::ready, woke.wait_for(std::chrono::seconds(30)))
        << "the blocked wait never woke";
    const CK_RV wakeRv = woke.get();
    EXPECT_TRUE(wakeRv == CKR_OK || wakeRv == CKR_GENERAL_ERROR) << wakeRv;

    // Back: listed with a token, and answering.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool back = false;
    while (!back && std::chrono::steady_clock::now() < end) {
        const CK_SLOT_ID now = GetSlotManager()->FindSlotIdByReaderName(reader);
        const std::vector<CK_SLOT_ID> listed = SlotsWithToken();
        back = now != 0 && std::find(listed.begin(), listed.end(), now) != listed.end() &&
               C_GetSlotInfo(now, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0;
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(back) << "the token did not come back after the restart";
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

// The card of the first reader is taken out while a thread keeps asking for
// its slot, token and mechanisms: until the monitor has emptied the slot the
// answers say that the token is gone, never a general or device failure.
TEST(CardPulled, CallsDuringTheRemovalSayTheTokenIsGone) {
    const std::string reader = Env("VCARD_READER");
    const pid_t cardPid = static_cast<pid_t>(atoi(Env("VCARD_PID").c_str()));
    if (reader.empty() || cardPid <= 0) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    const CK_SLOT_ID id = GetSlotManager()->FindSlotIdByReaderName(reader);
    ASSERT_NE(0u, id);
    FormatParams params;
    memset(&params, 0, sizeof(params));
    SetFormatParamsTexts(&params, "Pulled", "87654321", "123456");
    params.soMaxTries = 3;
    params.userMaxTries = 5;
    E_AUX_FUNCTION_LIST* aux = nullptr;
    ASSERT_EQ(CKR_OK, E_GetAuxFunctionList(&aux));
    ASSERT_EQ(CKR_OK, aux->E_FormatToken(id, &params));
    CK_TOKEN_INFO token;
    ASSERT_EQ(CKR_OK, C_GetTokenInfo(id, &token));

    std::atomic<bool> stop{false};
    std::mutex seenMutex;
    std::set<std::pair<std::string, CK_RV>> seen;
    auto caller = std::async(std::launch::async, [&] {
        while (!stop) {
            CK_SLOT_INFO slotInfo;
            CK_TOKEN_INFO tokenInfo;
            CK_ULONG count = 0;
            const std::pair<std::string, CK_RV> answers[] = {
                {"C_GetSlotInfo", C_GetSlotInfo(id, &slotInfo)},
                {"C_GetTokenInfo", C_GetTokenInfo(id, &tokenInfo)},
                {"C_GetMechanismList", C_GetMechanismList(id, nullptr, &count)},
            };
            std::lock_guard<std::mutex> hold(seenMutex);
            seen.insert(std::begin(answers), std::end(answers));
        }
    });
    ASSERT_EQ(0, kill(cardPid, SIGUSR1));  // out
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (GetSlotManager()->FindSlotIdByReaderName(reader) != 0 &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    caller.wait();
    EXPECT_EQ(0u, GetSlotManager()->FindSlotIdByReaderName(reader)) << "the removal was not seen";
    for (const auto& answer : seen) {
        const CK_RV rv = answer.second;
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED)
            << answer.first << " answered 0x" << std::hex << rv;
    }
    // Back in, for the tests that follow.
    ASSERT_EQ(0, kill(cardPid, SIGUSR1));
    const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (GetSlotManager()->FindSlotIdByReaderName(reader) == 0 &&
           std::chrono::steady_clock::now() < back)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

}  // namespace
