// A process killed (SIGKILL) in the middle of rewriting a token object,
// through pcscd: a fresh process finds the object whole, with its old or
// its new value, and once it is destroyed the card's free memory is what it
// was before the object existed. Runs inside scripts/with-virtual-card.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/p11_types.h"
#include "p11/e2e_test/card_process_steps.h"
#include "p11/slot_manager.h"
#include "p11/terminal_session.h"
#include "testing/fork_child.h"

namespace {

using card_process_steps::FormatCard;
using card_process_steps::OpenLoggedIn;
using card_process_steps::SlotOf;
using testing_support::StartChild;
using testing_support::SyncPipe;
using Bytes = std::vector<uint8_t>;

constexpr const char* kLabel = "killed writer";
constexpr int kRounds = 8;
// The kill falls somewhere within this many microseconds after the writer
// has finished its first rewrite.
constexpr unsigned kKillWindowUs = 400000;
// Two values of different sizes, each more than one card command long.
const Bytes kShort(700, 0x11);
const Bytes kLong(1000, 0x22);

std::vector<CK_OBJECT_HANDLE> FindLabelled(CK_SESSION_HANDLE h) {
    CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(kLabel), strlen(kLabel)}};
    std::vector<CK_OBJECT_HANDLE> found(16);
    CK_ULONG n = 0;
    if (C_FindObjectsInit(h, t, 1) != CKR_OK || C_FindObjects(h, found.data(), 16, &n) != CKR_OK ||
        C_FindObjectsFinal(h) != CKR_OK)
        return {};
    found.resize(n);
    return found;
}

CK_RV SetValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, const Bytes& value) {
    Bytes v = value;
    CK_ATTRIBUTE a = {CKA_VALUE, v.data(), v.size()};
    return C_SetAttributeValue(h, o, &a, 1);
}

CK_ULONG FreeMemory(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info;
    return C_GetTokenInfo(slot, &info) == CKR_OK ? info.ulFreePublicMemory : 0;
}

TEST(KilledWriter, ObjectSurvivesWholeAndMemoryComesBack) {
    const char* reader = std::getenv("VCARD_READER");
    if (reader == nullptr) GTEST_SKIP() << "runs inside scripts/with-virtual-card";

    // A formatted card, and its free memory without the object.
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    const CK_SLOT_ID slotId = SlotOf(reader);
    ASSERT_NE(0u, slotId);
    ASSERT_EQ(CKR_OK, FormatCard(slotId, "Killed writer"));
    const CK_ULONG freeBefore = FreeMemory(slotId);
    ASSERT_NE(0u, freeBefore);
    {
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        ASSERT_EQ(CKR_OK, OpenLoggedIn(slotId, &h));
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        Bytes value = kShort;
        CK_ATTRIBUTE t[] = {
            {CKA_CLASS, &cls, sizeof(cls)},
            {CKA_TOKEN, &yes, sizeof(yes)},
            {CKA_LABEL, const_cast<char*>(kLabel), strlen(kLabel)},
            {CKA_VALUE, value.data(), value.size()},
        };
        CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
        ASSERT_EQ(CKR_OK, C_CreateObject(h, t, 4, &o));
    }
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));

    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < kRounds; ++round) {
        SyncPipe rewritten;
        // The writer rewrites the object again and again, alternating sizes.
        auto writer = StartChild([&]() -> int {
            if (C_Initialize(nullptr) != CKR_OK) return 11;
            CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
            if (OpenLoggedIn(SlotOf(reader), &h) != CKR_OK) return 12;
            const std::vector<CK_OBJECT_HANDLE> found = FindLabelled(h);
            if (found.size() != 1) return 13;
            for (unsigned i = 0;; ++i) {
                if (SetValue(h, found[0], i % 2 == 0 ? kLong : kShort) != CKR_OK) return 14;
                if (i == 0) rewritten.Signal();
            }
        });
        ASSERT_TRUE(rewritten.WaitSignal(60000)) << "round " << round << ": " << writer.Wait();
        usleep(std::uniform_int_distribution<unsigned>(0, kKillWindowUs)(random));
        ASSERT_EQ(0, kill(writer.pid(), SIGKILL));
        writer.Wait();

        // A fresh process finds the object whole.
        auto checker = StartChild([&]() -> int {
            if (C_Initialize(nullptr) != CKR_OK) return 21;
            CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
            if (OpenLoggedIn(SlotOf(reader), &h) != CKR_OK) return 22;
            const std::vector<CK_OBJECT_HANDLE> found = FindLabelled(h);
            if (found.size() != 1) return 23;  // lost or doubled
            CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
            if (C_GetAttributeValue(h, found[0], &a, 1) != CKR_OK) return 24;
            Bytes value(a.ulValueLen);
            a.pValue = value.data();
            if (C_GetAttributeValue(h, found[0], &a, 1) != CKR_OK) return 25;
            if (value != kShort && value != kLong) return 26;
            C_Finalize(nullptr);
            return 0;
        });
        ASSERT_EQ(0, checker.Wait()) << "round " << round;
    }

    // Destroyed by a fresh process, the object gives back all its memory.
    auto cleaner = StartChild([&]() -> int {
        if (C_Initialize(nullptr) != CKR_OK) return 31;
        const CK_SLOT_ID slot = SlotOf(reader);
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        if (OpenLoggedIn(slot, &h) != CKR_OK) return 32;
        const std::vector<CK_OBJECT_HANDLE> found = FindLabelled(h);
        if (found.size() != 1 || C_DestroyObject(h, found[0]) != CKR_OK) return 33;
        if (FreeMemory(slot) != freeBefore) return 34;
        C_Finalize(nullptr);
        return 0;
    });
    EXPECT_EQ(0, cleaner.Wait()) << "34: card memory not given back";
}

}  // namespace
