// The slot, token, mechanism and slot-event functions through the exported
// entry points, with cards of the test model in the slot manager.
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/p11_types.h"
#include "common/slot.h"
#include "p11/slot_manager.h"
#include "p11/test/slot_test_device.h"
#include "testing/ipc_sandbox.h"

namespace {

// Each test changes the readers directly through the process-wide slot manager and then checks
// what the exported C functions answer. The fixture finalises, initialises and only then fetches
// the manager, so cards arrive in a running library. The manager and the throw switch of the test
// token outlive a single test, which is why tear-down resets both. Work that may block runs on a
// second thread, and the tests wait for its result for a limited time.
constexpr auto kBound = std::chrono::seconds(20);

// Ends at the first answer other than CKR_OK, so it also works on a library that is not
// initialised and undoes repeated initialisations.
void FinalizeAll() {
    while (C_Finalize(nullptr) == CKR_OK) {
    }
}

// The width must be at least the text's length, because the unsigned subtraction would otherwise
// wrap to a huge count. "VL SLOT 1" at width 64 gets 55 blanks.
std::string Blanked(const std::string& text, size_t width) {
    return text + std::string(width - text.size(), ' ');
}

// The array length is deduced, so all N bytes are compared, padding included; these fields have no
// terminating zero to stop at.
template <size_t N>
std::string Field(const CK_UTF8CHAR (&field)[N]) {
    return std::string(reinterpret_cast<const char*>(field), N);
}

class SlotFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_IPC_SANDBOX();
        slot_test::RegisterTestCards();
        FinalizeAll();
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        manager_ = GetSlotManager();
        ASSERT_NE(nullptr, manager_);
    }
    void TearDown() override {
        // Reset here as well as in the test, since a failed ASSERT leaves a test early and the
        // static flag would reach the next one.
        slot_test::TestToken::throwInStorage = false;
        FinalizeAll();
    }
    // The manager keeps the device once it accepts it. EXPECT is used because ASSERT cannot be
    // used in a function that returns a value.
    CK_SLOT_ID Arrive(const std::string& reader) {
        int32_t id = 0;
        EXPECT_TRUE(manager_->OnReaderArrived(new slot_test::TestDevice(reader), &id));
        return static_cast<CK_SLOT_ID>(id);
    }

    std::shared_ptr<SlotManager> manager_;
};

TEST_F(SlotFunctions, InfoImages) {
    CK_INFO info;
    // A non-zero fill exposes members the call leaves unwritten; flags, expected to be 0, would
    // pass unnoticed in zeroed memory.
    memset(&info, 0xA5, sizeof(info));
    ASSERT_EQ(CKR_OK, C_GetInfo(&info));
    EXPECT_EQ(2, info.cryptokiVersion.major);
    EXPECT_EQ(40, info.cryptokiVersion.minor);
    EXPECT_EQ(Blanked("Corvane Nexus", 32), Field(info.manufacturerID));
    EXPECT_EQ(0u, info.flags);
    EXPECT_EQ(Blanked("KavelWrenRiro PKCS#11 Library.", 32), Field(info.libraryDescription));
    EXPECT_EQ(1, info.libraryVersion.major);
    EXPECT_EQ(20, info.libraryVersion.minor);

    // The start slot is empty; a card fills the first empty slot.
    struct Case {
        bool card;
        CK_FLAGS flags;
    };
    const Case kCases[] = {{false, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT},
                           {true, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT}};
    // The order matters: the empty slot is checked before the card goes in. Only the flags may
    // differ between the two passes.
    for (const Case& c : kCases) {
        if (c.card) {
            ASSERT_EQ(1u, Arrive("Info reader"));
        }
        CK_SLOT_INFO slot;
        memset(&slot, 0xA5, sizeof(slot));
        ASSERT_EQ(CKR_OK, C_GetSlotInfo(1, &slot));
        EXPECT_EQ(Blanked("VL SLOT 1", 64), Field(slot.slotDescription)) << c.card;
        EXPECT_EQ(Blanked("Vellamore", 32), Field(slot.manufacturerID)) << c.card;
        EXPECT_EQ(c.flags, slot.flags) << c.card;
        EXPECT_EQ(1, slot.hardwareVersion.major);
        EXPECT_EQ(0, slot.hardwareVersion.minor);
        EXPECT_EQ(1, slot.firmwareVersion.major);
        EXPECT_EQ(0, slot.firmwareVersion.minor);
    }
    CK_SLOT_INFO slot;
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetSlotInfo(7, &slot));
    // The low 32 bits of this number are 1, a slot that exists, so an id cut to 32 bits would
    // wrongly be found.
    EXPECT_EQ(CKR_SLOT_ID_INVALID, C_GetSlotInfo(0x100000001ULL, &slot));
}

TEST_F(SlotFunctions, ListsAnswerSizeQueriesAndTooSmallBuffers) {
    ASSERT_EQ(1u, Arrive("List reader A"));
    ASSERT_EQ(2u, Arrive("List reader B"));
    // Removal goes by reader name, so a second device object with the same name is enough. Slot 1
    // stays in the list without a token and slot 2 keeps its card.
    slot_test::TestDevice gone("List reader A");
    manager_->OnReaderRemoved(&gone);

    struct Case {
        const char* name;
        CK_BBOOL present;
        bool withList;
        CK_ULONG room;
        CK_RV rv;
        // Slots expected at the front of the list; entries after them must keep their fill value.
        std::vector<CK_SLOT_ID> written;
    };
    const Case kCases[] = {
        {"all, size", CK_FALSE, false, 0, CKR_OK, {}},
        {"all, too small", CK_FALSE, true, 1, CKR_BUFFER_TOO_SMALL, {}},
        {"all", CK_FALSE, true, 2, CKR_OK, {1, 2}},
        {"present, size", CK_TRUE, false, 0, CKR_OK, {}},
        {"present, too small", CK_TRUE, true, 0, CKR_BUFFER_TOO_SMALL, {}},
        {"present", CK_TRUE, true, 5, CKR_OK, {2}},
    };
    for (const Case& c : kCases) {
        CK_SLOT_ID list[5] = {~CK_SLOT_ID(0), ~CK_SLOT_ID(0), ~CK_SLOT_ID(0), ~CK_SLOT_ID(0),
                              ~CK_SLOT_ID(0)};
        CK_ULONG count = c.room;
        EXPECT_EQ(c.rv, C_GetSlotList(c.present, c.withList ? list : nullptr, &count)) << c.name;
        // The count is the full number in every case, even when the buffer is too small. For
        // "present" with room for 5, it comes back as 1 and only list[0] is written, with 2.
        EXPECT_EQ(c.present ? 1u : 2u, count) << c.name;
        for (size_t i = 0; i < 5; ++i) {
            const CK_SLOT_ID want = i < c.written.size() ? c.written[i] : ~CK_SLOT_ID(0);
            EXPECT_EQ(want, list[i]) << c.name << " " << i;
        }
    }

    CK_ULONG n = 0;
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_GetMechanismList(1, nullptr, &n));
    ASSERT_EQ(CKR_OK, C_GetMechanismList(2, nullptr, &n));
    ASSERT_EQ(3u, n);
    std::vector<CK_MECHANISM_TYPE> mechs(n, ~CK_MECHANISM_TYPE(0));
    // Room for 2 of the 3 mechanisms: the call must report 3 and leave the buffer untouched.
    CK_ULONG shortCount = n - 1;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_GetMechanismList(2, mechs.data(), &shortCount));
    EXPECT_EQ(3u, shortCount);
    EXPECT_EQ(~CK_MECHANISM_TYPE(0), mechs[0]);
    ASSERT_EQ(CKR_OK, C_GetMechanismList(2, mechs.data(), &n));
    EXPECT_EQ((std::vector<CK_MECHANISM_TYPE>{CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS,
                                              CKM_SHA256}),
              mechs);
    CK_MECHANISM_INFO mi;
    ASSERT_EQ(CKR_OK, C_GetMechanismInfo(2, CKM_RSA_PKCS_KEY_PAIR_GEN, &mi));
    EXPECT_EQ(2048u, mi.ulMaxKeySize);
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_GetMechanismInfo(2, CKM_AES_CBC, &mi));
}

TEST_F(SlotFunctions, ExceptionInSlotWorkAnswersGeneralErrorAndUnlocks) {
    ASSERT_EQ(1u, Arrive("Throwing reader"));
    slot_test::TestToken::throwInStorage = true;
    CK_TOKEN_INFO info;
    // The exception must become a return code at the C boundary, and the slot's lock must be
    // released on the way out.
    EXPECT_EQ(CKR_GENERAL_ERROR, C_GetTokenInfo(1, &info));
    slot_test::TestToken::throwInStorage = false;
    // Another thread takes the slot at once.
    std::shared_ptr<Slot> slot = manager_->GetSlot(1);
    // A different thread is needed, because a lock that its owner may take again would hide a
    // missing unlock.
    auto locked = std::async(std::launch::async, [slot] {
        const CK_RV rv = slot->Lock();
        if (rv == CKR_OK) slot->Unlock();
        return rv;
    });
    ASSERT_EQ(std::future_status::ready, locked.wait_for(kBound));
    EXPECT_EQ(CKR_OK, locked.get());
}

TEST_F(SlotFunctions, WaitForSlotEvent) {
    CK_SLOT_ID slot = 0;
    int reserved = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_WaitForSlotEvent(2, &slot, nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &reserved));

    // This thread's queue exists before the finalisation cancels it.
    CK_SLOT_ID mine = ~CK_SLOT_ID(0);
    CK_RV rv;
    // Earlier events may already be queued for this thread, so they are drained until the queue
    // exists and is empty.
    while ((rv = C_WaitForSlotEvent(CKF_DONT_BLOCK, &mine, nullptr)) == CKR_OK) {
    }
    ASSERT_EQ(CKR_NO_EVENT, rv);

    // A waiter blocks until a card arrives, then until finalisation.
    std::promise<void> drained;
    std::promise<void> tookArrival;
    auto waiter = std::async(std::launch::async, [&drained, &tookArrival] {
        CK_SLOT_ID s = ~CK_SLOT_ID(0);
        // Draining first makes sure the blocking wait below is answered by the new card and not by
        // an older event.
        while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr) == CKR_OK) {
        }
        drained.set_value();
        std::vector<CK_RV> answers;
        std::vector<CK_SLOT_ID> slots;
        s = ~CK_SLOT_ID(0);
        answers.push_back(C_WaitForSlotEvent(0, &s, nullptr));
        slots.push_back(s);
        // The main thread finalises only after this signal; otherwise the cancellation could
        // overtake the first wait.
        tookArrival.set_value();
        // This wait may start before or after the finalisation. Both give the same answer, as a
        // cancelled queue stays cancelled until waits are resumed.
        answers.push_back(C_WaitForSlotEvent(0, &s, nullptr));
        return std::make_pair(answers, slots);
    });
    drained.get_future().wait();
    const CK_SLOT_ID arrived = Arrive("Waited reader");
    ASSERT_EQ(std::future_status::ready, tookArrival.get_future().wait_for(kBound));
    FinalizeAll();
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kBound));
    const auto got = waiter.get();
    EXPECT_EQ(CKR_OK, got.first[0]);
    EXPECT_EQ(arrived, got.second[0]);
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, got.first[1]);

    // After a new C_Initialize this thread's cancelled queue works again and
    // still holds the arrival that came meanwhile.
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    // Overwritten so that the comparison below can only pass with a slot number written by the
    // wait.
    mine = ~CK_SLOT_ID(0);
    EXPECT_EQ(CKR_OK, C_WaitForSlotEvent(CKF_DONT_BLOCK, &mine, nullptr));
    EXPECT_EQ(arrived, mine);
}

}  // namespace
