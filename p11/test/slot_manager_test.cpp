// The slot manager's handling of notifications from other processes and of
// local posts, as far as the reader and notification layers rely on it.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p11/slot_manager.h"
#include "p11/slot_notify_code.h"
#include "testing/ipc_sandbox.h"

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

TEST(SlotManagerStandIn, RemoteCodesAreFilteredAndMarked) {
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

TEST(SlotManagerStandIn, NotifyPostsLocallyOnlyWhenAsked) {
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

TEST(SlotManagerStandIn, UnclaimedDeviceStaysWithTheCaller) {
    SlotManager manager("TEST-SLOT-MANAGER");
    int32_t slot = -5;
    EXPECT_FALSE(manager.OnReaderArrived(nullptr, &slot));
}

TEST(SlotManagerStandIn, OneManagerPerProcess) {
    REQUIRE_IPC_SANDBOX();
    std::shared_ptr<SlotManager> a = GetSlotManager();
    std::shared_ptr<SlotManager> b = GetSlotManager();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a.get(), b.get());
}

}  // namespace
