// A token key pair generated in one process over pcscd: another process is
// told that the generation began (262) and ended (263), and then finds both
// keys. A session pair is announced by its end alone. Runs inside scripts/with-virtual-card, which names the reader in the
// environment.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common/p11_types.h"
#include "common/slot_notify_code.h"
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

// Limit in milliseconds for each wait on a pipe signal from the other process.
constexpr int kBoundMs = 60000;
const unsigned char kPairId[] = {0x26, 0x2B};

// The classes of the token objects with the pair's id.
std::vector<CK_OBJECT_CLASS> ClassesOfPair(CK_SESSION_HANDLE h) {
    // The template holds the id alone, so one search can match both halves of the pair.
    CK_ATTRIBUTE t[] = {{CKA_ID, const_cast<unsigned char*>(kPairId), sizeof(kPairId)}};
    // Room for more than the two expected handles, so a surplus object shows up as a wrong count.
    std::vector<CK_OBJECT_HANDLE> found(8);
    CK_ULONG n = 0;
    std::vector<CK_OBJECT_CLASS> classes;
    // A failed search gives an empty list, which the caller rejects just like missing keys.
    if (C_FindObjectsInit(h, t, 1) != CKR_OK || C_FindObjects(h, found.data(), 8, &n) != CKR_OK ||
        C_FindObjectsFinal(h) != CKR_OK)
        return classes;
    for (CK_ULONG i = 0; i < n; ++i) {
        // Preset to all ones, which is neither key class: if the attribute read fails and leaves
        // it untouched, the entry cannot pass for a key.
        CK_OBJECT_CLASS cls = ~CK_OBJECT_CLASS(0);
        CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof(cls)};
        C_GetAttributeValue(h, found[i], &a, 1);
        classes.push_back(cls);
    }
    return classes;
}

TEST(KeyPairAcrossProcesses, OtherProcessSeesBeginThenDoneThenBothKeysButOnlyDoneOfASessionPair) {
    const char* reader = std::getenv("VCARD_READER");
    if (reader == nullptr) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    SyncPipe toChild, toParent;

    // Started before the parent calls C_Initialize, so the child sets up its own module state
    // instead of inheriting the parent's.
    auto child = StartChild([&]() -> int {
        // Signals before returning, so the parent stops waiting at once and can go on to collect
        // the exit code.
        auto fail = [&](int code) {
            toParent.Signal();
            return code;
        };
        if (!toChild.WaitSignal(kBoundMs)) return fail(10);
        if (C_Initialize(nullptr) != CKR_OK) return fail(11);
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        if (OpenLoggedIn(SlotOf(reader), &h) != CKR_OK) return fail(12);
        std::shared_ptr<SlotManager> slots = GetSlotManager();
        int32_t slotId = 0, code = 0, value = 0;
        // Empties the queue without blocking, so notices from the setup are not mistaken for the
        // pair's. The signal follows only afterwards, because the parent starts generating on it.
        while (slots->WaitNotifyEvent(false, &slotId, &code, &value) == CKR_OK) {
        }
        toParent.Signal();

        // Other notices (objects added) may come between; the pair's own
        // come in this order.
        const int32_t kWanted[] = {KeyPairGenBegin, KeyPairGenDone};
        // Other codes are skipped until the wanted one arrives. An end seen while still waiting
        // for the beginning gives 3, and a failure notice gives 2 in either pass.
        for (int32_t wanted : kWanted) {
            do {
                if (slots->WaitNotifyEvent(true, &slotId, &code, &value) != CKR_OK) return 1;
                if (code == KeyPairGenFailed) return 2;
                if (code == KeyPairGenDone && wanted == KeyPairGenBegin) return 3;
            } while (code != wanted);
        }
        std::vector<CK_OBJECT_CLASS> classes = ClassesOfPair(h);
        // The search promises no order, so both are accepted; the size check also rules out
        // duplicates.
        const bool both = classes.size() == 2 &&
                          ((classes[0] == CKO_PUBLIC_KEY && classes[1] == CKO_PRIVATE_KEY) ||
                           (classes[0] == CKO_PRIVATE_KEY && classes[1] == CKO_PUBLIC_KEY));
        if (!both) return 4;
        toParent.Signal();

        // The parent makes a session pair now: its first key-pair notice is
        // the end.
        do {
            // Whichever of the three key-pair codes comes first ends the loop, so a begin notice
            // for the session pair leads to exit code 6.
            if (slots->WaitNotifyEvent(true, &slotId, &code, &value) != CKR_OK) return 5;
        } while (code != KeyPairGenBegin && code != KeyPairGenDone && code != KeyPairGenFailed);
        if (code != KeyPairGenDone) return 6;
        return C_Finalize(nullptr) == CKR_OK ? 0 : 15;
    });

    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    const CK_SLOT_ID slotId = SlotOf(reader);
    ASSERT_NE(0u, slotId);
    ASSERT_EQ(CKR_OK, FormatCard(slotId, "Key pair processes"));
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, OpenLoggedIn(slotId, &h));
    toChild.Signal();
    // The streamed message is evaluated only when the assertion fails, so child.Wait() runs here
    // just to report the exit code.
    ASSERT_TRUE(toParent.WaitSignal(kBoundMs)) << "child not ready: " << child.Wait();

    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    // Both templates carry kPairId, the id the child searches for, and CKA_TOKEN, which puts the
    // keys on the card where another process can find them.
    CK_ATTRIBUTE pubT[] = {
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_MODULUS_BITS, &bits, sizeof(bits)},
        {CKA_ID, const_cast<unsigned char*>(kPairId), sizeof(kPairId)},
    };
    CK_ATTRIBUTE prvT[] = {
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_ID, const_cast<unsigned char*>(kPairId), sizeof(kPairId)},
    };
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, prv = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h, &mech, pubT, 3, prvT, 2, &pub, &prv));
    // This second signal means the child has seen both notices and both keys; generating the
    // session pair earlier would mix its notice with theirs.
    ASSERT_TRUE(toParent.WaitSignal(kBoundMs)) << "child: " << child.Wait();

    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE sessionPub[] = {{CKA_TOKEN, &no, sizeof(no)},
                                 {CKA_MODULUS_BITS, &bits, sizeof(bits)}};
    CK_ATTRIBUTE sessionPrv[] = {{CKA_TOKEN, &no, sizeof(no)}};
    ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h, &mech, sessionPub, 2, sessionPrv, 1, &pub, &prv));
    // The child's verdict: 1 to 4 concern the token pair, 5 and 6 the session pair, 10 to 12 the
    // setup and 15 the finalizing.
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

}  // namespace
