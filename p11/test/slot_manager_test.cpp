// The slot manager: slot numbering, the handling of notifications from
// other processes, local posts, shutdown and the slot-event waits.
#include <atomic>
#include <cstdint>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/slot.h"
#include "common/slot_notify_code.h"
#include "p11/slot_manager.h"
#include "p11/test/slot_test_device.h"
#include "testing/fork_child.h"
#include "testing/ipc_sandbox.h"
#include "vcard/transport/pcsc_standin.h"

inline bool operator==(const SlotEvent& a, const SlotEvent& b) {
    return a.slotId == b.slotId && a.code == b.code && a.value == b.value;
}

inline std::ostream& operator<<(std::ostream& os, const SlotEvent& e) {
    return os << "{" << e.slotId << ", " << e.code << ", " << e.value << "}";
}

namespace {

struct Posted {
    std::string reader;
    int32_t code;
    int32_t value;
};

class PostRecorder : public SlotManagerObserver {
public:
    void NotifyEventPosted(const std::string& reader, int32_t code, int32_t value) override {
        posted.push_back({reader, code, value});
    }
    std::vector<Posted> posted;
};

TEST(SlotManagerNotify, RemoteCodesAreFilteredAndMarked) {
    struct Case {
        int32_t code;
        bool queued;
        int32_t value;  // the value queued
    };
    const Case kCases[] = {
        {0, false, 0},
        {TokenInserted, false, 0},
        {TokenRemoved, false, 0},
        {ObjectAdded, true, -1},
        {ObjectRemoved, true, -1},
        {ObjectChanged, true, -1},
        {PinChanged, true, -1},
        {PinLocked, true, -1},
        {8, true, 77},
        {LoginFailed, true, 77},
        {10, true, 77},
        {11, false, 0},
        {255, false, 0},
        {256, true, 77},
        {KeyPairGenBegin, true, 77},
        {FormatDone, true, 77},
        {UpdateFailed, true, 77},
        {274, false, 0},
        {AllSlotsReset, false, 0},
        {-1, false, 0},
    };
    SlotManager manager("TEST-SLOT-MANAGER");
    PostRecorder recorder;
    manager.SetObserver(&recorder);
    for (const Case& c : kCases) {
        recorder.posted.clear();
        manager.OnProcessNotify("Orlimar KavelWren 00 00", c.code, 77);
        if (!c.queued) {
            EXPECT_TRUE(recorder.posted.empty()) << c.code;
            continue;
        }
        ASSERT_EQ(1u, recorder.posted.size()) << c.code;
        EXPECT_EQ(c.code, recorder.posted[0].code);
        EXPECT_EQ(c.value, recorder.posted[0].value) << c.code;
        EXPECT_EQ("Orlimar KavelWren 00 00", recorder.posted[0].reader);
    }
    manager.SetObserver(nullptr);
}

TEST(SlotManagerNotify, NotifyPostsLocallyOnlyWhenAsked) {
    REQUIRE_IPC_SANDBOX();
    SlotManager manager("TEST-SLOT-MANAGER");
    PostRecorder recorder;
    manager.SetObserver(&recorder);
    manager.Notify("r", ObjectWriteBegin, 3, false);
    EXPECT_TRUE(recorder.posted.empty());
    manager.Notify("r", ObjectWriteDone, 3, true);
    ASSERT_EQ(1u, recorder.posted.size());
    EXPECT_EQ(ObjectWriteDone, recorder.posted[0].code);
    manager.SetObserver(nullptr);
}

TEST(SlotManagerNotify, UnclaimedDeviceStaysWithTheCaller) {
    SlotManager manager("TEST-SLOT-MANAGER");
    int32_t slot = -5;
    EXPECT_FALSE(manager.OnReaderArrived(nullptr, &slot));
}

TEST(SlotManagerNotify, OneManagerPerProcess) {
    REQUIRE_IPC_SANDBOX();
    std::shared_ptr<SlotManager> a = GetSlotManager();
    std::shared_ptr<SlotManager> b = GetSlotManager();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a.get(), b.get());
}

// A slot manager with the test card model and a notification queue for
// the test thread.
class SlotManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_IPC_SANDBOX();
        slot_test::RegisterTestCards();
        manager_.reset(new SlotManager("TEST-SLOT-MANAGER"));
        manager_->Init();
        ExpectNoNotification();  // makes this thread's notification queue
    }

    // The slot the card got; 0 when the manager did not take it.
    int32_t Arrive(const std::string& reader) {
        auto* device = new slot_test::TestDevice(reader);
        int32_t slot = 0;
        if (!manager_->OnReaderArrived(device, &slot)) {
            delete device;
            return -slot;  // a re-reported card: the slot it already has
        }
        return slot;
    }
    void Remove(const std::string& reader) {
        slot_test::TestDevice device(reader);
        manager_->OnReaderRemoved(&device);
    }
    std::vector<SlotEvent> Notifications() {
        std::vector<SlotEvent> out;
        SlotEvent e{};
        CK_RV rv;
        while ((rv = manager_->WaitNotifyEvent(false, &e.slotId, &e.code, &e.value)) !=
               CKR_NO_EVENT) {
            EXPECT_EQ(e.slotId == 0 && e.code == AllSlotsReset ? CKR_GENERAL_ERROR : CKR_OK, rv);
            out.push_back(e);
        }
        return out;
    }
    void ExpectNoNotification() { EXPECT_TRUE(Notifications().empty()); }
    std::vector<uint32_t> SlotIds(bool withToken) {
        std::vector<uint32_t> ids;
        manager_->GetSlotList(withToken, ids);
        return ids;
    }

    std::unique_ptr<SlotManager> manager_;
};

TEST_F(SlotManagerTest, SlotsAreNumberedThroughArrivalAndRemoval) {
    enum Op { kArrive, kRemove };
    struct Case {
        Op op;
        const char* reader;
        int32_t slot;  // for arrivals: the slot taken (negative: kept)
        std::vector<uint32_t> withToken;
    };
    const Case kCases[] = {
        {kArrive, "A", 1, {1}},
        {kArrive, "B", 2, {1, 2}},
        {kArrive, "B", -2, {1, 2}},  // re-reported: keeps its slot, no event
        {kRemove, "A", 0, {2}},
        {kRemove, "A", 0, {2}},      // nothing bound: nothing happens
        {kArrive, "C", 1, {1, 2}},   // first empty slot
        {kArrive, "A", 3, {1, 2, 3}},
        {kRemove, "B", 0, {1, 3}},
        {kArrive, "D", 2, {1, 2, 3}},
    };
    std::vector<SlotEvent> expected;
    for (const Case& c : kCases) {
        if (c.op == kArrive) {
            EXPECT_EQ(c.slot, Arrive(c.reader)) << c.reader;
            if (c.slot > 0) expected.push_back({c.slot, TokenInserted, 0});
        } else {
            const uint32_t id = manager_->FindSlotIdByReaderName(c.reader);
            Remove(c.reader);
            if (id != 0) expected.push_back({static_cast<int32_t>(id), TokenRemoved, 0});
        }
        EXPECT_EQ(c.withToken, SlotIds(true)) << c.reader;
    }
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), SlotIds(false));
    EXPECT_EQ(expected, Notifications());
    EXPECT_EQ(2u, manager_->FindSlotIdByReaderName("D"));
    EXPECT_EQ(0u, manager_->FindSlotIdByReaderName("B"));
}

TEST_F(SlotManagerTest, ResetEmptiesEverySlotInOrder) {
    ASSERT_EQ(1, Arrive("A"));
    ASSERT_EQ(2, Arrive("B"));
    Remove("B");
    Notifications();
    const std::shared_ptr<Slot> held = manager_->GetSlot(1);
    // This thread waits from before the reset.
    CK_SLOT_ID slot = ~CK_SLOT_ID(0);
    while (manager_->WaitSlotEvent(false, &slot) == CKR_OK) {
    }
    manager_->OnAllReadersReset();
    const std::vector<SlotEvent> expected = {
        {1, TokenRemoved, 0}, {2, TokenRemoved, 0}, {0, AllSlotsReset, 0}};
    EXPECT_EQ(expected, Notifications());
    EXPECT_TRUE(SlotIds(true).empty());
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), SlotIds(false));
    // A slot held across the reset keeps its token until let go.
    EXPECT_TRUE(held->HasToken());

    // The presence queue of a thread that waited through the reset: one
    // event per slot, then the reset.
    EXPECT_EQ(CKR_OK, manager_->WaitSlotEvent(false, &slot));
    EXPECT_EQ(1u, slot);
    EXPECT_EQ(CKR_OK, manager_->WaitSlotEvent(false, &slot));
    EXPECT_EQ(2u, slot);
    slot = ~CK_SLOT_ID(0);
    EXPECT_EQ(CKR_GENERAL_ERROR, manager_->WaitSlotEvent(false, &slot));
    EXPECT_EQ(0u, slot);
    EXPECT_EQ(CKR_NO_EVENT, manager_->WaitSlotEvent(false, &slot));

    // A thread that waits only afterwards finds the slots' events, not the
    // reset: it was told to the threads that waited through it.
    std::vector<std::pair<CK_RV, CK_SLOT_ID>> later;
    std::thread([&] {
        CK_SLOT_ID s = ~CK_SLOT_ID(0);
        CK_RV rv;
        do {
            rv = manager_->WaitSlotEvent(false, &s);
            later.emplace_back(rv, s);
        } while (rv == CKR_OK);
    }).join();
    const std::vector<std::pair<CK_RV, CK_SLOT_ID>> kLater = {
        {CKR_OK, 1}, {CKR_OK, 2}, {CKR_NO_EVENT, 2}};
    EXPECT_EQ(kLater, later);
}

TEST_F(SlotManagerTest, SlotLookupRefusesUnknownIds) {
    const CK_SLOT_ID kIds[] = {0, 2, 0x100000001ULL, ~CK_SLOT_ID(0)};
    for (CK_SLOT_ID id : kIds) EXPECT_EQ(nullptr, manager_->GetSlot(id)) << id;
    EXPECT_NE(nullptr, manager_->GetSlot(1));
}

TEST_F(SlotManagerTest, RemoteNotificationsNameTheLocalSlot) {
    ASSERT_EQ(1, Arrive("A"));
    ASSERT_EQ(2, Arrive("B"));
    ASSERT_EQ(3, Arrive("C"));
    Notifications();
    auto authOf = [this](CK_SLOT_ID id) {
        return static_cast<slot_test::TestAuth*>(manager_->GetSlot(id)->GetAuthManager());
    };
    authOf(1)->loggedIn = {USER_PIN_ID};
    authOf(2)->loggedIn = {SO_PIN_ID};
    authOf(3)->loggedIn = {USER_PIN_ID};
    struct Case {
        const char* reader;
        int32_t code;
        std::vector<SlotEvent> queued;
    };
    const Case kCases[] = {
        // An object change elsewhere reloads the slot's objects, whose own
        // events follow; the wait never hands out the remote marker.
        {"C", ObjectChanged, {}},
        {"C", KeyPairGenBegin, {{3, KeyPairGenBegin, 0}}},
        {"C", 300, {}},
        {"elsewhere", FormatBegin, {{0, FormatBegin, 0}}},
        {"B", PinLocked, {{2, PinLocked, -1}}},
        {"A", PinChanged, {{1, PinChanged, -1}}},
        {"elsewhere", PinChanged, {{0, PinChanged, -1}}},
    };
    for (const Case& c : kCases) {
        manager_->OnProcessNotify(c.reader, c.code, 0);
        EXPECT_EQ(c.queued, Notifications()) << c.code;
    }
    // A PIN locked or changed elsewhere logs this process out of that slot.
    EXPECT_EQ(std::vector<uint32_t>{SO_PIN_ID}, authOf(2)->loggedOut);
    EXPECT_EQ(std::vector<uint32_t>{USER_PIN_ID}, authOf(1)->loggedOut);
    EXPECT_TRUE(authOf(3)->loggedOut.empty());
    EXPECT_EQ(std::set<uint32_t>{USER_PIN_ID}, authOf(3)->loggedIn);
}

// A token formatted or initialised elsewhere has new PINs: both roles of
// this process are logged out (the PIN values kept here are stale); the
// begin and failure messages change nothing.
TEST_F(SlotManagerTest, TokenFormattedOrInitialisedElsewhereLogsBothRolesOut) {
    struct Case {
        int32_t code;
        std::vector<uint32_t> loggedOut;
    };
    const Case kCases[] = {
        {FormatDone, {USER_PIN_ID, SO_PIN_ID}},
        {InitTokenDone, {USER_PIN_ID, SO_PIN_ID}},
        {InitTokenBegin, {}},
        {InitTokenFailed, {}},
    };
    ASSERT_EQ(1, Arrive("A"));
    auto* auth = static_cast<slot_test::TestAuth*>(manager_->GetSlot(1)->GetAuthManager());
    for (const Case& c : kCases) {
        auth->loggedOut.clear();
        auth->loggedIn = {USER_PIN_ID};
        manager_->OnProcessNotify("A", c.code, 0);
        EXPECT_EQ(c.loggedOut, auth->loggedOut) << c.code;
    }
}

TEST_F(SlotManagerTest, ShutdownEmptiesSlotsAndCancelsWaiters) {
    ASSERT_EQ(1, Arrive("A"));
    Notifications();
    manager_->Shutdown();
    EXPECT_TRUE(SlotIds(true).empty());
    EXPECT_EQ((std::vector<uint32_t>{1}), SlotIds(false));
    int32_t s, c, v;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, manager_->WaitNotifyEvent(true, &s, &c, &v));
    manager_->ResumeWaiters();
    EXPECT_EQ(1, Arrive("A"));
    EXPECT_EQ((std::vector<SlotEvent>{{1, TokenInserted, 0}}), Notifications());
}

// Callers that fetched the slot manager start (check) the monitor while
// C_Finalize shuts it down: none of them uses a freed reader manager or
// runs a monitor after the shutdown; the next initialisation reopens it.
TEST_F(SlotManagerTest, NoMonitorRunsAfterShutdownUntilReopened) {
    vcard::pcsc_standin::Reset();
    ASSERT_TRUE(manager_->StartMonitor());
    ASSERT_EQ(0, manager_->WaitMonitorFirstPass());
    std::atomic<bool> done{false};
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i) {
        starters.emplace_back([this, &done] {
            while (!done) manager_->StartMonitor();
        });
    }
    manager_->Shutdown();
    done = true;
    for (std::thread& t : starters) t.join();
    EXPECT_FALSE(manager_->StartMonitor());
    manager_->ReopenMonitor();
    EXPECT_TRUE(manager_->StartMonitor());
    EXPECT_EQ(0, manager_->WaitMonitorFirstPass());
}

// A PIN locked in one process logs the other process out of the slot of
// that reader, though it has no session there.
TEST(SlotManagerProcesses, PinLockedElsewhereLogsThisProcessOut) {
    REQUIRE_IPC_SANDBOX();
    slot_test::RegisterTestCards();
    const std::string guid = "TEST-SLOT-MANAGER-PROCESSES";
    testing_support::SyncPipe ready;
    testing_support::ChildProcess other = testing_support::StartChild([&]() {
        SlotManager manager(guid);
        if (manager.Init() != 0) return 1;
        int32_t id = 0;
        if (!manager.OnReaderArrived(new slot_test::TestDevice("Shared reader"), &id)) return 2;
        auto* auth = static_cast<slot_test::TestAuth*>(manager.GetSlot(id)->GetAuthManager());
        auth->loggedIn = {USER_PIN_ID};
        int32_t s, c, v;
        while (manager.WaitNotifyEvent(false, &s, &c, &v) == CKR_OK) {
        }
        ready.Signal();
        if (manager.WaitNotifyEvent(true, &s, &c, &v) != CKR_OK) return 3;
        if (s != id || c != PinLocked || v != -1) return 4;
        return auth->loggedOut == std::vector<uint32_t>{USER_PIN_ID} && auth->loggedIn.empty()
                   ? 0
                   : 5;
    });
    SlotManager manager(guid);
    ASSERT_EQ(0, manager.Init());
    int32_t s, c, v;
    ASSERT_EQ(CKR_NO_EVENT, manager.WaitNotifyEvent(false, &s, &c, &v));
    ASSERT_TRUE(ready.WaitSignal(20000));
    manager.Notify("Shared reader", PinLocked, 0, false);
    EXPECT_EQ(0, other.Wait());
    // The sender's own queue does not get its broadcast.
    EXPECT_EQ(CKR_NO_EVENT, manager.WaitNotifyEvent(false, &s, &c, &v));
}

}  // namespace
