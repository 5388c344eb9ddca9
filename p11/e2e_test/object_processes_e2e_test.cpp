// Two processes over one card through pcscd: what one of them creates or
// destroys, the other's next search finds or no longer finds. Runs inside
// scripts/with-virtual-card, which names the reader in the environment.
#include <cstdlib>
#include <cstring>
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


// A private token data object with that label.
CK_RV CreateLabelled(CK_SESSION_HANDLE h, const std::string& label, CK_OBJECT_HANDLE* o) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_PRIVATE, &yes, sizeof(yes)},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
    };
    return C_CreateObject(h, t, 4, o);
}

// The handles of the token objects with that label; {0} when the search fails.
std::vector<CK_OBJECT_HANDLE> FindLabelled(CK_SESSION_HANDLE h, const std::string& label) {
    CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    std::vector<CK_OBJECT_HANDLE> found(16);
    CK_ULONG n = 0;
    if (C_FindObjectsInit(h, t, 1) != CKR_OK || C_FindObjects(h, found.data(), 16, &n) != CKR_OK ||
        C_FindObjectsFinal(h) != CKR_OK)
        return {0};
    found.resize(n);
    return found;
}

TEST(ObjectsAcrossProcesses, CreatedOrDestroyedInOneIsSeenByTheOther) {
    const char* reader = std::getenv("VCARD_READER");
    if (reader == nullptr) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    SyncPipe toChild, toParent;

    // The child starts before this process sets the module up, and begins
    // once the card is formatted.
    auto child = StartChild([&]() -> int {
        // A failing step still wakes the parent, which then collects the code.
        auto fail = [&](int code) {
            toParent.Signal();
            return code;
        };
        if (!toChild.WaitSignal(60000)) return fail(10);
        if (C_Initialize(nullptr) != CKR_OK) return fail(11);
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        if (OpenLoggedIn(SlotOf(reader), &h) != CKR_OK) return fail(12);
        toParent.Signal();

        if (!toChild.WaitSignal(60000)) return fail(13);
        // The parent created "from parent".
        if (FindLabelled(h, "from parent").size() != 1) return fail(1);
        CK_OBJECT_HANDLE mine = CK_INVALID_HANDLE;
        if (CreateLabelled(h, "from child", &mine) != CKR_OK) return fail(2);
        toParent.Signal();

        if (!toChild.WaitSignal(60000)) return fail(14);
        // The parent destroyed "from parent".
        if (!FindLabelled(h, "from parent").empty()) return fail(3);
        if (C_DestroyObject(h, mine) != CKR_OK) return fail(4);
        toParent.Signal();
        return C_Finalize(nullptr) == CKR_OK ? 0 : 15;
    });

    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    const CK_SLOT_ID slotId = SlotOf(reader);
    ASSERT_NE(0u, slotId);
    ASSERT_EQ(CKR_OK, FormatCard(slotId, "Two processes"));
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, OpenLoggedIn(slotId, &h));
    toChild.Signal();
    ASSERT_TRUE(toParent.WaitSignal(60000)) << "child not ready: " << child.Wait();

    CK_OBJECT_HANDLE mine = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, CreateLabelled(h, "from parent", &mine));
    toChild.Signal();
    ASSERT_TRUE(toParent.WaitSignal(60000)) << "child: " << child.Wait();
    const std::vector<CK_OBJECT_HANDLE> fromChild = FindLabelled(h, "from child");
    EXPECT_EQ(1u, fromChild.size());

    ASSERT_EQ(CKR_OK, C_DestroyObject(h, mine));
    toChild.Signal();
    ASSERT_TRUE(toParent.WaitSignal(60000)) << "child: " << child.Wait();
    EXPECT_TRUE(FindLabelled(h, "from child").empty());
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

}  // namespace
