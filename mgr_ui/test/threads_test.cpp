// The worker threads over the fake module: what the monitor does with a
// slot event, which slots the time-out pass reports, and how often a
// failing wait is retried.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <wx/app.h>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/monitor_thread.h"
#include "mgr_ui/slot_event.h"
#include "mgr_ui/test/ui_fixture.h"
#include "mgr_ui/timeout_thread.h"

namespace mgr_ui_test {
namespace {

// The bound is reached only when a condition never comes true, so it can be generous without
// slowing a passing run. The step is the pause between two looks.
constexpr auto kBound = std::chrono::seconds(10);
constexpr auto kStep = std::chrono::milliseconds(5);

// Records the slot ids of the slot events it receives, freeing their client
// objects as the real receivers do.
class Recorder : public wxEvtHandler {
public:
    Recorder() {
        // wxWidgets calls the handler bound last first. A lambda that a test binds later therefore
        // runs before this one and must call Skip(), or the id is not recorded and the client
        // object not taken.
        Bind(wxEVT_MY_CUSTOM_ON_SLOTEVENT, [this](wxCommandEvent& event) { ids.push_back(TakeSlotEventId(event)); });
    }
    // Filled while the test's own thread dispatches pending events, so it needs no lock although
    // the events come from worker threads.
    std::vector<CK_SLOT_ID> ids;
};

// Looks at the condition before the first pause and gives false once kBound has passed. For the
// recorder only null or not matters: when one is given, the loop dispatches the pending events of
// the whole application.
template <typename Pred>
bool WaitFor(Pred pred, Recorder* recorder = nullptr) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        if (recorder != nullptr) {
            // Events posted by a worker wait in a queue until this thread dispatches them; without
            // this call a wait for a recorded id would run to the bound.
            wxTheApp->ProcessPendingEvents();
        }
        std::this_thread::sleep_for(kStep);
    }
    return true;
}

class ThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come first, as Fake() dereferences this pointer.
        ASSERT_NE(nullptr, loader_.state());
        fake_p11::Reset(Fake());
        fake_p11::AddSlot(Fake(), MakeSlot(1, true));
        fake_p11::AddSlot(Fake(), MakeSlot(2, true));
        mgr::SetModulePath(FAKE_P11_PATH);
        // The function table is global and outlives a test, so it is fetched once and then kept.
        if (p11Func == nullptr) {
            p11Func = GetP11Func();
        }
        ASSERT_NE(nullptr, p11Func);
        model_ = GetMgr_SlotMgr();
        // The model is shared by the tests, so what an earlier one left is dropped before the two
        // slots are read.
        model_->Finalize();
        ASSERT_TRUE(model_->Initialize());
        SetSlotEventTree(&tree_);
        SetSlotEventPanel(&panel_);
    }
    void TearDown() override {
        // The threads are stopped first, because they use the model and post to the two recorders,
        // which go away with the fixture.
        EXPECT_TRUE(StopTimeOutThreads(std::chrono::seconds(10)));
        if (!model_->monitorStopped) {
            // Set before the wait is cancelled: a monitor woken earlier could find the flag still
            // clear and enter another wait. It is cleared again after the stop so that the next
            // monitor does not start with it set.
            model_->stopMonitor = true;
            fake_p11::CancelWaits(Fake());
            // load() gives the lambda a plain bool to return; the atomic itself cannot be copied.
            EXPECT_TRUE(WaitFor([this] { return model_->monitorStopped.load(); }));
            model_->stopMonitor = false;
        }
        ClearSlotEventTarget(&tree_);
        ClearSlotEventTarget(&panel_);
        model_->Finalize();
        fake_p11::Reset(Fake());
        mgr::ResetSeams();
    }
    fake_p11::State& Fake() { return *loader_.state(); }

    fake_p11::Loader loader_{FAKE_P11_PATH};
    CMgr_SlotMgr* model_ = nullptr;
    Recorder tree_;
    Recorder panel_;
};

TEST_F(ThreadsTest, MonitorAddsAnUnknownSlotBeforePostingItsEvent) {
    // Added after SetUp initialised the model, so the model cannot know slot 7 until the monitor
    // handles the event.
    fake_p11::AddSlot(Fake(), MakeSlot(7, true));
    ASSERT_EQ(nullptr, model_->GetSlot(7));
    ASSERT_TRUE(model_->StartMonitor());
    EXPECT_FALSE(model_->monitorStopped);

    // The model is checked when the event arrives, so the update came first.
    bool slotKnownOnArrival = false;
    tree_.Bind(wxEVT_MY_CUSTOM_ON_SLOTEVENT, [&](wxCommandEvent& event) {
        slotKnownOnArrival = model_->GetSlot(7) != nullptr;
        event.Skip();
    });
    fake_p11::PushSlotEvent(Fake(), 7);
    ASSERT_TRUE(WaitFor([this] { return !tree_.ids.empty(); }, &tree_));
    EXPECT_EQ(std::vector<CK_SLOT_ID>{7}, tree_.ids);
    EXPECT_TRUE(slotKnownOnArrival);
    CMgr_Slot* slot = model_->GetSlot(7);
    ASSERT_NE(nullptr, slot);
    EXPECT_TRUE(slot->tokenPresent);
    EXPECT_TRUE(panel_.ids.empty());
}

TEST_F(ThreadsTest, MonitorUpdatesTheModelOnRemoval) {
    CMgr_Slot* slot = model_->GetSlot(1);
    ASSERT_NE(nullptr, slot);
    // The login gives the slot a cached session, so the removal has something to clear.
    ASSERT_EQ(CKR_OK, slot->LoginUser(reinterpret_cast<unsigned char*>(const_cast<char*>("1234")), 4));
    ASSERT_TRUE(model_->StartMonitor());
    fake_p11::RemoveToken(Fake(), 1);
    bool clearedOnArrival = false;
    tree_.Bind(wxEVT_MY_CUSTOM_ON_SLOTEVENT, [&](wxCommandEvent& event) {
        // The monitor thread can change the model, so both values are read under the model's lock.
        auto lock = CMgr_SlotMgr::Lock();
        clearedOnArrival = !slot->tokenPresent && slot->cachedSession == 0;
        event.Skip();
    });
    fake_p11::PushSlotEvent(Fake(), 1);
    ASSERT_TRUE(WaitFor([this] { return !tree_.ids.empty(); }, &tree_));
    EXPECT_TRUE(clearedOnArrival);
}

TEST_F(ThreadsTest, FailingWaitIsRetriedAtMostTenTimesASecond) {
    fake_p11::FailCall(Fake(), "C_WaitForSlotEvent", 0, CKR_GENERAL_ERROR);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(model_->StartMonitor());
    constexpr int kCalls = 4;
    ASSERT_TRUE(WaitFor([this] { return fake_p11::CallCount(Fake(), "C_WaitForSlotEvent") >= kCalls; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // kCalls waits need kCalls - 1 pauses in between.
    EXPECT_GE(elapsed, (kCalls - 1) * kWaitRetryDelay);
    EXPECT_TRUE(tree_.ids.empty());
}

TEST_F(ThreadsTest, TimeOutPassReportsTimedOutLoginsInSlotOrder) {
    struct Case {
        const char* name;
        CK_ULONG answer;
        CK_RV rv;
        std::vector<CK_SLOT_ID> expected;
    };
    const Case kCases[] = {
        {"timed out", 1, CKR_OK, {1, 2}},
        {"not yet", 0, CKR_OK, {}},
        {"no time-out set", 2, CKR_OK, {}},
        {"query fails", 1, CKR_GENERAL_ERROR, {}},
    };
    // Slot 2 is logged in first, so the order comes from the slot ids.
    for (CK_SLOT_ID id : {2UL, 1UL}) {
        ASSERT_EQ(CKR_OK, model_->GetSlot(id)->LoginUser(reinterpret_cast<unsigned char*>(const_cast<char*>("1234")), 4));
    }
    // The pass is called directly and runs in the test's own thread: its posts are queued by the
    // time it returns, and dispatching once is enough to see them.
    isTimeOutThread pass;
    ASSERT_TRUE(pass.SetCMgr_SlotMgr(model_));
    for (const Case& c : kCases) {
        {
            std::lock_guard<std::mutex> lock(Fake().mutex);
            Fake().vendor.queryAnswer = c.answer;
            Fake().vendor.queryLoginTimeoutRv = c.rv;
        }
        // The call count runs on through all rows, so each row compares with its own starting
        // value.
        const int tokenReads = fake_p11::CallCount(Fake(), "C_GetTokenInfo");
        panel_.ids.clear();
        EXPECT_EQ(static_cast<int>(c.expected.size()), pass.CheckLoginTimeouts()) << c.name;
        wxTheApp->ProcessPendingEvents();
        EXPECT_EQ(c.expected, panel_.ids) << c.name;
        // Each reported slot had its token information read again first.
        EXPECT_EQ(tokenReads + static_cast<int>(c.expected.size()), fake_p11::CallCount(Fake(), "C_GetTokenInfo"))
            << c.name;
        EXPECT_TRUE(tree_.ids.empty()) << c.name;
    }
}

TEST_F(ThreadsTest, TimeOutPassSkipsSlotsNotLoggedIn) {
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        // An answer of 1 would report a slot as timed out if it were asked. The count of zero
        // queries shows that the missing login stops the pass before that.
        Fake().vendor.queryAnswer = 1;
    }
    isTimeOutThread pass;
    ASSERT_TRUE(pass.SetCMgr_SlotMgr(model_));
    EXPECT_FALSE(pass.SetCMgr_SlotMgr(nullptr));
    EXPECT_EQ(0, pass.CheckLoginTimeouts());
    EXPECT_EQ(0, fake_p11::CallCount(Fake(), "E_QueryLoginTimeout"));
}

TEST_F(ThreadsTest, TimeOutThreadPostsFromItsOwnPass) {
    // Slot 1 stays logged out, so the first id can only be 2. The thread may post again before it
    // is stopped, hence the look at the first id alone.
    ASSERT_EQ(CKR_OK, model_->GetSlot(2)->LoginUser(reinterpret_cast<unsigned char*>(const_cast<char*>("1234")), 4));
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        Fake().vendor.queryAnswer = 1;
    }
    ASSERT_TRUE(model_->StartTimeOut());
    ASSERT_TRUE(WaitFor([this] { return !panel_.ids.empty(); }, &panel_));
    EXPECT_EQ(2u, panel_.ids.front());
}

}  // namespace
}  // namespace mgr_ui_test
