// The card loses its power without pcscd seeing anything, as when it is
// pulled and put back quicker than pcscd looks at a polled reader: pcscd
// goes on showing it present and powered, and the card answers nothing.
// Three processes meet it: one started just then, and two logged in before.
// Each gets to work again, the logged-in ones still logged in. Runs inside
// scripts/with-virtual-card (SIGUSR2 to the card's process takes its power).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/p11_types.h"
#include "p11/e2e_test/card_process_steps.h"
#include "p11/test/object_templates.h"
#include "testing/fork_child.h"

namespace {

using card_process_steps::OpenLoggedIn;
using card_process_steps::SlotOf;
using testing_support::ChildProcess;
using testing_support::StartChild;
using testing_support::SyncPipe;

constexpr int kBoundMs = 60000;
// A process that is not working again by then is stuck.
constexpr auto kStuckAfter = std::chrono::seconds(20);

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// A private token data object made and destroyed again.
CK_RV CreateAndDestroy(CK_SESSION_HANDLE h) {
    return object_test::CreateAndDestroyPrivateData(h, "unpowered", 64, 0x3C);
}

CK_ULONG SessionState(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info;
    return C_GetSessionInfo(h, &info) == CKR_OK ? info.state : ~CK_ULONG(0);
}

// The token answers again: token information, and with a session a private
// object made and destroyed. Milliseconds until it did, or -1 when it did
// not within kStuckAfter.
long MsUntilWorking(CK_SLOT_ID slot, CK_SESSION_HANDLE h) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        CK_TOKEN_INFO info;
        const bool works = C_GetTokenInfo(slot, &info) == CKR_OK &&
                           (h == CK_INVALID_HANDLE || CreateAndDestroy(h) == CKR_OK);
        const auto spent = std::chrono::steady_clock::now() - start;
        if (works)
            return static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
        if (spent > kStuckAfter) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

class QuickPullE2e : public ::testing::Test {
protected:
    void TearDown() override {
        while (C_Finalize(nullptr) == CKR_OK) {
        }
    }
};

TEST_F(QuickPullE2e, EveryProcessWorksAgainAndTheLoginsStay) {
    const std::string reader = Env("VCARD_READER");
    const pid_t cardPid = static_cast<pid_t>(atoi(Env("VCARD_PID").c_str()));
    if (reader.empty() || cardPid <= 0) GTEST_SKIP() << "runs inside scripts/with-virtual-card";

    // Forked before this process starts any thread. A child answers 0 when
    // it worked again with its login; the figure goes to standard error.
    SyncPipe loginGo, loginReady, loginAfter, starterGo;
    ChildProcess loggedIn = StartChild([&]() -> int {
        if (!loginGo.WaitSignal(kBoundMs)) return 10;
        if (C_Initialize(nullptr) != CKR_OK) return 11;
        const CK_SLOT_ID slot = SlotOf(reader.c_str());
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        if (OpenLoggedIn(slot, &h) != CKR_OK) return 12;
        if (CreateAndDestroy(h) != CKR_OK) return 13;
        loginReady.Signal();
        if (!loginAfter.WaitSignal(kBoundMs)) return 14;
        const long ms = MsUntilWorking(slot, h);
        fprintf(stderr, "logged-in process: working again after %ld ms\n", ms);
        if (ms < 0) return 15;
        return SessionState(h) == CKS_RW_USER_FUNCTIONS ? 0 : 16;
    });
    ChildProcess starter = StartChild([&]() -> int {
        if (!starterGo.WaitSignal(kBoundMs)) return 10;
        if (C_Initialize(nullptr) != CKR_OK) return 11;
        const long ms = MsUntilWorking(SlotOf(reader.c_str()), CK_INVALID_HANDLE);
        fprintf(stderr, "process started meanwhile: working after %ld ms\n", ms);
        return ms < 0 ? 15 : 0;
    });

    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    const CK_SLOT_ID slot = SlotOf(reader.c_str());
    ASSERT_NE(0u, slot);
    ASSERT_EQ(CKR_OK, card_process_steps::FormatCard(slot, "Quick pull"));
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, OpenLoggedIn(slot, &h));
    ASSERT_EQ(CKR_OK, CreateAndDestroy(h));
    loginGo.Signal();
    ASSERT_TRUE(loginReady.WaitSignal(kBoundMs)) << "the logged-in process did not start";

    // The power goes; the process started now is the first to meet the
    // card, this one next, the other logged-in one last.
    ASSERT_EQ(0, kill(cardPid, SIGUSR2));
    starterGo.Signal();
    EXPECT_EQ(0, starter.Wait()) << "the process started meanwhile stayed stuck";
    const long ms = MsUntilWorking(slot, h);
    fprintf(stderr, "this process: working again after %ld ms\n", ms);
    EXPECT_GE(ms, 0) << "this process stayed stuck";
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, SessionState(h));
    loginAfter.Signal();
    EXPECT_EQ(0, loggedIn.Wait()) << "the logged-in process stayed stuck or lost its login";
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

}  // namespace
