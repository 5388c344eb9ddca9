// Faults that other programs and the card cause under a logged-in process,
// through pcscd and the virtual card: a writer killed in the middle of its
// card work, another PC/SC client resetting or unpowering the card, a card
// pulled and put back within 50 ms, and pcscd restarting under a blocked
// C_WaitForSlotEvent. Runs inside scripts/with-virtual-card, which names the
// reader, the card's process and the test bed in the environment.
#include <PCSC/winscard.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/p11_types.h"
#include "common/slot.h"
#include "p11/aux_function_list.h"
#include "p11/e2e_test/card_process_steps.h"
#include "p11/slot_manager.h"
#include "p11/terminal_session.h"
#include "testing/fork_child.h"

namespace {

using testing_support::ChildProcess;
using testing_support::StartChild;
using testing_support::SyncPipe;

using card_process_steps::kUserPin;
constexpr int kBoundMs = 60000;
constexpr auto kBound = std::chrono::seconds(60);
const unsigned char kKeyId[] = {0x37, 0x01};
const unsigned char kMessage[] = "nothing lost, nobody stuck";

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

CK_SLOT_ID SlotOf(const std::string& reader) {
    std::shared_ptr<SlotManager> manager = GetSlotManager();
    return manager ? manager->FindSlotIdByReaderName(reader) : 0;
}

CK_UTF8CHAR_PTR Pin() {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin));
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_SESSION_HANDLE* h) {
    return C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, h);
}

CK_RV OpenLoggedIn(CK_SLOT_ID slot, CK_SESSION_HANDLE* h) {
    CK_RV rv = OpenSession(slot, h);
    if (rv != CKR_OK) return rv;
    rv = C_Login(*h, CKU_USER, Pin(), strlen(kUserPin));
    return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

CK_RV FormatCard(CK_SLOT_ID slotId) {
    return card_process_steps::FormatCard(slotId, "Card faults");
}

CK_RV GenerateSigningKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* prv) {
    return card_process_steps::GenerateSigningPair(h, 2048, kKeyId, sizeof(kKeyId), prv);
}

// The card's one private key.
CK_OBJECT_HANDLE FindSigningKey(CK_SESSION_HANDLE h) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}};
    CK_OBJECT_HANDLE found[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
    CK_ULONG n = 0;
    if (C_FindObjectsInit(h, t, 1) != CKR_OK) return CK_INVALID_HANDLE;
    if (C_FindObjects(h, found, 2, &n) != CKR_OK) n = 0;
    C_FindObjectsFinal(h);
    return n == 1 ? found[0] : CK_INVALID_HANDLE;
}

CK_RV Sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = C_SignInit(h, &mech, key);
    if (rv != CKR_OK) return rv;
    CK_BYTE sig[512];
    CK_ULONG sigLen = sizeof(sig);
    return C_Sign(h, const_cast<CK_BYTE_PTR>(kMessage), sizeof(kMessage), sig, &sigLen);
}

// A token data object made and destroyed again.
CK_RV CreateAndDestroy(CK_SESSION_HANDLE h, size_t size) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_BYTE> value(size, 0x5A);
    char label[] = "fault writer";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_TOKEN, &yes, sizeof(yes)},
                        {CKA_LABEL, label, sizeof(label) - 1},
                        {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE obj = CK_INVALID_HANDLE;
    CK_RV rv = C_CreateObject(h, t, 4, &obj);
    if (rv != CKR_OK) return rv;
    return C_DestroyObject(h, obj);
}

CK_ULONG SessionState(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info;
    return C_GetSessionInfo(h, &info) == CKR_OK ? info.state : ~CK_ULONG(0);
}

// Sets up the card in the first reader of this process: formatted, with a
// signing key, and a logged-in session.
::testing::AssertionResult PrepareCard(const std::string& reader, CK_SLOT_ID* slot,
                                       CK_SESSION_HANDLE* h, CK_OBJECT_HANDLE* key) {
    *slot = SlotOf(reader);
    if (*slot == 0) return ::testing::AssertionFailure() << "no slot for " << reader;
    CK_RV rv = FormatCard(*slot);
    if (rv != CKR_OK) return ::testing::AssertionFailure() << "format: 0x" << std::hex << rv;
    rv = OpenLoggedIn(*slot, h);
    if (rv != CKR_OK) return ::testing::AssertionFailure() << "login: 0x" << std::hex << rv;
    rv = GenerateSigningKey(*h, key);
    if (rv != CKR_OK) return ::testing::AssertionFailure() << "key pair: 0x" << std::hex << rv;
    return ::testing::AssertionSuccess();
}

// Every test leaves the library finalised, also when it stops early.
class CardFaults : public ::testing::Test {
protected:
    void TearDown() override {
        while (C_Finalize(nullptr) == CKR_OK) {
        }
    }
};

// Writers are killed with SIGKILL while several threads of this process
// sign with one card key. pcscd then resets the card under this process;
// each signing thread may lose the one call that met the reset, and signs
// again with the next.
TEST_F(CardFaults, KilledWritersCostTheSignersAtMostOneCallEach) {
    const std::string reader = Env("VCARD_READER");
    if (reader.empty()) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    constexpr int kRounds = 4;
    constexpr int kSigners = 4;
    // Signatures each thread makes after a kill before the next round.
    constexpr int kSignsAfterKill = 8;

    // The writers are forked before this process starts any thread.
    std::vector<std::unique_ptr<SyncPipe>> go, busy;
    std::vector<ChildProcess> writers;
    for (int r = 0; r < kRounds; ++r) {
        go.emplace_back(new SyncPipe());
        busy.emplace_back(new SyncPipe());
        SyncPipe* goPipe = go.back().get();
        SyncPipe* busyPipe = busy.back().get();
        writers.push_back(StartChild([&reader, goPipe, busyPipe]() -> int {
            if (!goPipe->WaitSignal(kBoundMs)) return 10;
            if (C_Initialize(nullptr) != CKR_OK) return 11;
            CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
            const CK_SLOT_ID slot = SlotOf(reader);
            if (OpenLoggedIn(slot, &h) != CKR_OK) return 12;
            for (int n = 0; n < 3; ++n)
                if (CreateAndDestroy(h, 1500) != CKR_OK) return 13;
            // Then it keeps the card to itself, so that it dies holding the
            // card transaction in the middle of its card commands (reads:
            // what a torn write leaves behind is another matter).
            E_AUX_FUNCTION_LIST* aux = nullptr;
            if (E_GetAuxFunctionList(&aux) != CKR_OK) return 14;
            if (aux->E_BeginTransaction(slot) != CKR_OK) return 15;
            for (int n = 0;; ++n) {
                CK_BYTE random[64];
                if (C_GenerateRandom(h, random, sizeof(random)) != CKR_OK) return 16;
                if (n == 1) busyPipe->Signal();
            }
        }));
    }

    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    ASSERT_TRUE(PrepareCard(reader, &slot, &h, &key));

    // Per thread and round: the calls made after that round's kill.
    struct Tally {
        int calls = 0;
        int failures = 0;
        std::map<CK_RV, int> codes;
    };
    std::mutex tallyMutex;
    std::vector<std::vector<Tally>> tally(kSigners, std::vector<Tally>(kRounds + 1));
    std::atomic<int> phase{0};  // 0 before the first kill, r + 1 after kill r
    std::atomic<bool> stop{false};
    std::vector<std::future<void>> signers;
    for (int t = 0; t < kSigners; ++t) {
        signers.push_back(std::async(std::launch::async, [&, t] {
            CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
            if (OpenSession(slot, &s) != CKR_OK) return;
            while (!stop) {
                const int p = phase;
                const CK_RV rv = Sign(s, key);
                std::lock_guard<std::mutex> hold(tallyMutex);
                Tally& entry = tally[t][p];
                ++entry.calls;
                if (rv != CKR_OK) {
                    ++entry.failures;
                    ++entry.codes[rv];
                }
            }
        }));
    }
    // A test that stops early still ends the signers.
    struct StopSigners {
        std::atomic<bool>& stop;
        ~StopSigners() { stop = true; }
    } stopSigners{stop};
    auto callsIn = [&](int p) {
        std::lock_guard<std::mutex> hold(tallyMutex);
        int least = -1;
        for (int t = 0; t < kSigners; ++t)
            if (least < 0 || tally[t][p].calls < least) least = tally[t][p].calls;
        return least;
    };
    auto waitCalls = [&](int p, int calls) {
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (callsIn(p) < calls && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return callsIn(p) >= calls;
    };

    for (int r = 0; r < kRounds; ++r) {
        go[r]->Signal();
        if (!busy[r]->WaitSignal(kBoundMs)) {
            writers[r].Kill();
            FAIL() << "writer " << r << " never got to work";
        }
        // The signers wait for the card while the writer holds it.
        writers[r].Kill();
        phase = r + 1;
        EXPECT_TRUE(waitCalls(r + 1, kSignsAfterKill)) << "round " << r;
    }
    stop = true;
    for (auto& f : signers) f.wait();

    for (int t = 0; t < kSigners; ++t) {
        for (int p = 0; p <= kRounds; ++p) {
            const Tally& entry = tally[t][p];
            std::string codes;
            for (const auto& c : entry.codes) {
                char text[64];
                snprintf(text, sizeof(text), " 0x%lx x%d", static_cast<unsigned long>(c.first),
                         c.second);
                codes += text;
            }
            // Before the first kill nothing may fail; after each kill one
            // call per thread may.
            EXPECT_LE(entry.failures, p == 0 ? 0 : 1)
                << "thread " << t << " phase " << p << ": " << entry.calls << " calls," << codes;
        }
    }
    EXPECT_EQ(CKR_OK, Sign(h, key));
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

// Another PC/SC client connects to the reader and leaves with the card
// reset or unpowered. The process stays logged in: it signs, makes and
// destroys a token object, every call answering CKR_OK.
TEST_F(CardFaults, ACardResetByAnotherClientKeepsTheProcessLoggedIn) {
    const std::string reader = Env("VCARD_READER");
    if (reader.empty()) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    ASSERT_TRUE(PrepareCard(reader, &slot, &h, &key));

    struct Case {
        const char* name;
        DWORD disposition;
    };
    const Case kCases[] = {{"reset", SCARD_RESET_CARD}, {"unpower", SCARD_UNPOWER_CARD}};
    for (const Case& c : kCases) {
        for (int round = 0; round < 2; ++round) {
            SCARDCONTEXT ctx = 0;
            ASSERT_EQ(SCARD_S_SUCCESS, SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx));
            SCARDHANDLE card = 0;
            DWORD protocol = 0;
            ASSERT_EQ(SCARD_S_SUCCESS,
                      SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED,
                                   SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol));
            EXPECT_EQ(SCARD_S_SUCCESS, SCardDisconnect(card, c.disposition)) << c.name;
            SCardReleaseContext(ctx);

            EXPECT_EQ(CKR_OK, Sign(h, key)) << c.name << " round " << round;
            EXPECT_EQ(CKS_RW_USER_FUNCTIONS, SessionState(h)) << c.name << " round " << round;
            EXPECT_EQ(CKR_OK, CreateAndDestroy(h, 1500)) << c.name << " round " << round;
            EXPECT_NE(CK_INVALID_HANDLE, FindSigningKey(h)) << c.name << " round " << round;
        }
    }
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

// Waits until pcscd shows the reader with (or without) a card.
bool WaitCardState(SCARDCONTEXT ctx, const std::string& reader, bool present) {
    SCARD_READERSTATE rs;
    memset(&rs, 0, sizeof(rs));
    rs.szReader = reader.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < end) {
        if (SCardGetStatusChange(ctx, 1000, &rs, 1) == SCARD_S_SUCCESS &&
            ((rs.dwEventState & SCARD_STATE_PRESENT) != 0) == present)
            return true;
        rs.dwCurrentState = rs.dwEventState & ~SCARD_STATE_CHANGED;
    }
    return false;
}

// The card is pulled and put back as soon as pcscd has seen it go (the
// vpcd reader is polled, so pcscd would miss a shorter pull). That is a new
// card session: nobody is logged in any more, the old sessions are closed,
// and a new session works at once. No call answers a general failure
// meanwhile, also not in a process that starts while it happens.
TEST_F(CardFaults, AQuickPullEndsTheOldSessionsAndNewOnesWork) {
    const std::string reader = Env("VCARD_READER");
    const pid_t cardPid = static_cast<pid_t>(atoi(Env("VCARD_PID").c_str()));
    if (reader.empty() || cardPid <= 0) GTEST_SKIP() << "runs inside scripts/with-virtual-card";

    // A process that starts while the card is out or just back.
    SyncPipe toStarter;
    ChildProcess starter = StartChild([&]() -> int {
        if (!toStarter.WaitSignal(kBoundMs)) return 10;
        if (C_Initialize(nullptr) != CKR_OK) return 11;
        int result = 0;
        for (int i = 0; i < 50 && result == 0; ++i) {
            const CK_SLOT_ID slot = SlotOf(reader);
            CK_TOKEN_INFO info;
            const CK_RV rv = slot != 0 ? C_GetTokenInfo(slot, &info) : CKR_OK;
            if (rv != CKR_OK && rv != CKR_TOKEN_NOT_PRESENT && rv != CKR_DEVICE_REMOVED &&
                rv != CKR_SLOT_ID_INVALID)
                result = 20;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        C_Finalize(nullptr);
        return result;
    });

    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    ASSERT_TRUE(PrepareCard(reader, &slot, &h, &key));
    ASSERT_EQ(CKR_OK, Sign(h, key));

    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx));
    ASSERT_EQ(0, kill(cardPid, SIGUSR1));  // out
    const bool out = WaitCardState(ctx, reader, false);
    ASSERT_EQ(0, kill(cardPid, SIGUSR1));  // back in at once
    toStarter.Signal();
    ASSERT_TRUE(out) << "pcscd never saw the card go";
    ASSERT_TRUE(WaitCardState(ctx, reader, true)) << "pcscd never saw the card come back";
    SCardReleaseContext(ctx);

    // The old session ends; until then its calls say the card is gone.
    std::map<CK_RV, int> answers;
    const auto end = std::chrono::steady_clock::now() + kBound;
    CK_RV rv = CKR_OK;
    do {
        rv = Sign(h, key);
        ++answers[rv];
        if (rv != CKR_SESSION_HANDLE_INVALID)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (rv != CKR_SESSION_HANDLE_INVALID && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, rv) << "the old session still stands";
    for (const auto& a : answers) {
        EXPECT_TRUE(a.first == CKR_OK || a.first == CKR_DEVICE_REMOVED ||
                    a.first == CKR_SESSION_HANDLE_INVALID)
            << "the old session answered 0x" << std::hex << a.first << " " << std::dec
            << a.second << " times";
    }

    // The card is back in the same reader (once the monitor has seen it
    // arrive), with nobody logged in.
    CK_SLOT_ID now = SlotOf(reader);
    while (now == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = SlotOf(reader);
    }
    ASSERT_NE(0u, now) << "the card did not arrive again";
    CK_SESSION_HANDLE fresh = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, OpenSession(now, &fresh));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, SessionState(fresh));
    CK_TOKEN_INFO info;
    EXPECT_EQ(CKR_OK, C_GetTokenInfo(now, &info));
    ASSERT_EQ(CKR_OK, C_Login(fresh, CKU_USER, Pin(), strlen(kUserPin)));
    const CK_OBJECT_HANDLE again = FindSigningKey(fresh);
    ASSERT_NE(CK_INVALID_HANDLE, again);
    EXPECT_EQ(CKR_OK, Sign(fresh, again));
    EXPECT_EQ(CKR_OK, CreateAndDestroy(fresh, 1500));

    EXPECT_EQ(0, starter.Wait()) << "a process started meanwhile got a general error";
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

// Whether a new PC/SC context can be had (pcscd answers).
bool PcscdAnswers() {
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
        return false;
    SCardReleaseContext(ctx);
    return true;
}

bool WaitPcscd(bool answering) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (PcscdAnswers() != answering && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return PcscdAnswers() == answering;
}

// pcscd stops for a few seconds and then starts again while a thread loops
// on a blocking C_WaitForSlotEvent: the outage costs that thread at most one
// CKR_GENERAL_ERROR; otherwise it waits, and wakes for the card coming back.
TEST_F(CardFaults, APcscdOutageCostsABlockedWaiterOneErrorAtMost) {
    const std::string reader = Env("VCARD_READER");
    const pid_t bed = static_cast<pid_t>(atoi(Env("VCARD_BED_PID").c_str()));
    if (reader.empty() || bed <= 0) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    FILE* pidFile = fopen("/run/pcscd/pcscd.pid", "r");
    if (pidFile == nullptr) GTEST_SKIP() << "no pid file of pcscd";
    int pcscd = 0;
    const bool read = fscanf(pidFile, "%d", &pcscd) == 1;
    fclose(pidFile);
    ASSERT_TRUE(read && pcscd > 0);
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    ASSERT_NE(0u, SlotOf(reader));
    const std::shared_ptr<Slot> before = GetSlotManager()->GetSlot(SlotOf(reader));

    std::promise<void> drained;
    std::mutex answersMutex;
    std::map<CK_RV, int> answers;
    auto waiter = std::async(std::launch::async, [&] {
        CK_SLOT_ID s = 0;
        while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr) == CKR_OK) {
        }
        drained.set_value();
        for (;;) {
            const CK_RV rv = C_WaitForSlotEvent(0, &s, nullptr);
            std::lock_guard<std::mutex> hold(answersMutex);
            ++answers[rv];
            if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return;
        }
    });
    drained.get_future().wait();
    // A test that stops early still ends the waiter.
    struct EndWaiter {
        std::future<void>& waiter;
        ~EndWaiter() {
            if (waiter.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                C_Finalize(nullptr);
        }
    } endWaiter{waiter};

    // Down for a while: long enough for many rounds of a spinning waiter.
    ASSERT_EQ(0, kill(pcscd, SIGTERM));
    ASSERT_TRUE(WaitPcscd(false)) << "pcscd did not stop";
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(0, kill(bed, SIGUSR2));  // the test bed starts it again
    ASSERT_TRUE(WaitPcscd(true)) << "pcscd did not come back";

    // The token comes back once pcscd does, as a new token in its slot.
    const auto end = std::chrono::steady_clock::now() + kBound;
    bool back = false;
    while (!back && std::chrono::steady_clock::now() < end) {
        const CK_SLOT_ID now = SlotOf(reader);
        const std::shared_ptr<Slot> current = GetSlotManager()->GetSlot(now);
        CK_SLOT_INFO info;
        back = now != 0 && current && current != before && C_GetSlotInfo(now, &info) == CKR_OK &&
               (info.flags & CKF_TOKEN_PRESENT) != 0;
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(back) << "the token did not come back after the restart";
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kBound));

    std::lock_guard<std::mutex> hold(answersMutex);
    int total = 0;
    std::string seen;
    for (const auto& a : answers) {
        total += a.second;
        seen += " 0x" + std::to_string(a.first) + " x" + std::to_string(a.second);
    }
    EXPECT_LE(answers[CKR_GENERAL_ERROR], 1) << seen;
    // The removal, the arrival, the end by C_Finalize and the one error:
    // a handful, never a spin.
    EXPECT_LE(total, 8) << seen;
}

}  // namespace
