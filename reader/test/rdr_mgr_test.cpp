// The reader monitor over the in-process PC/SC stand-in: what it reports to
// the slot manager as cards come and go, and the start-up handshake.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/result_codes.h"
#include "common/util/process_mutex.h"
#include "p11/slot_manager.h"
#include "reader/pcsc_bus.h"
#include "reader/pcsc_dev.h"
#include "reader/rdr_mgr.h"
#include "reader/test/monitor_recorder.h"
#include "reader/test/scripted_card.h"
#include "testing/fork_child.h"
#include "testing/ipc_sandbox.h"
#include "vcard/transport/pcsc_standin.h"

namespace {

namespace standin = vcard::pcsc_standin;
using reader_test::Bytes;
using reader_test::ScriptedCard;

const char kReader0[] = "Orlimar KavelWren 00 00";
const char kReader1[] = "ZR  KavelWrenRiro 00 00";
const Bytes kAtrA = {0x3B, 0x02, 0x14, 0x50};
const Bytes kAtrB = {0x3B, 0x03, 0x11, 0x22, 0x33};
constexpr int kWaitMs = 15000;
using reader_test::Event;
using reader_test::Kind;
using reader_test::Recorder;

// Polls a condition of the stand-in, which has nothing to wait on.
bool WaitUntil(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class RdrMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_IPC_SANDBOX();
        standin::Reset();
        standin::AddReader(kReader0);
        standin::AddReader(kReader1);
        manager_ = std::make_unique<SlotManager>("TEST-READER-MONITOR");
        manager_->SetObserver(&recorder_);
        rdr_ = std::make_unique<RdrMgr>(manager_.get());
    }
    void TearDown() override {
        rdr_.reset();
        if (manager_) manager_->SetObserver(nullptr);
        manager_.reset();
        standin::Reset();
    }

    void Insert(const char* reader, const Bytes& atr) {
        ASSERT_TRUE(standin::InsertCard(reader, std::make_shared<ScriptedCard>(atr)));
    }
    void StartAndWaitFirstPass() {
        ASSERT_EQ(0, rdr_->Start());
        ASSERT_EQ(0, WaitMonitorFirstPass(rdr_.get()));
    }
    // A card in the other reader: once its arrival is seen, every change
    // made before it has been looked at.
    void PassMarker() {
        Insert(kReader1, kAtrB);
        ASSERT_TRUE(recorder_.WaitFor(Kind::kArrived, kReader1));
    }

    Recorder recorder_;
    std::unique_ptr<SlotManager> manager_;
    std::unique_ptr<RdrMgr> rdr_;
};

TEST_F(RdrMgrTest, CardPresentAtStartIsReportedWhenTheStartupWaitEnds) {
    Insert(kReader0, kAtrA);
    StartAndWaitFirstPass();
    ASSERT_EQ(1u, recorder_.Count(Kind::kArrived, kReader0));
    EXPECT_EQ(kAtrA, recorder_.EventsOf(kReader0)[0].atr);
}

TEST_F(RdrMgrTest, InsertionIsReportedOnceAndRemovalOnce) {
    recorder_.TakeDevices();
    StartAndWaitFirstPass();
    Insert(kReader0, kAtrA);
    ASSERT_TRUE(recorder_.WaitFor(Kind::kArrived, kReader0));
    // The slot manager's token uses the card: its state changes (in use),
    // which is no new arrival.
    std::unique_ptr<pcsc_dev_t> dev = recorder_.LastTaken();
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(kAtrA, dev->Atr());
    uint8_t sw1 = 0, sw2 = 0;
    const uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    EXPECT_EQ(DEV_OK, dev->Transmit(cmd, sizeof(cmd), nullptr, 0, nullptr, &sw1, &sw2));
    PassMarker();
    EXPECT_EQ(1u, recorder_.Count(Kind::kArrived, kReader0));

    ASSERT_TRUE(standin::RemoveCard(kReader0));
    ASSERT_TRUE(recorder_.WaitFor(Kind::kRemoved, kReader0));
    EXPECT_EQ(1u, recorder_.Count(Kind::kArrived, kReader0));
}

// A token that found another card behind its device after a reset the
// reader did not show has the reader reported anew: removed, then arrived,
// once. A reader whose card has gone meanwhile gets no new arrival.
TEST_F(RdrMgrTest, ReplacedCardIsReportedRemovedAndArrivedAgain) {
    recorder_.TakeDevices();
    StartAndWaitFirstPass();
    Insert(kReader0, kAtrA);
    ASSERT_TRUE(recorder_.WaitFor(Kind::kArrived, kReader0));
    std::unique_ptr<pcsc_dev_t> dev = recorder_.LastTaken();
    ASSERT_NE(nullptr, dev);

    // (The empty reader at start counts as removed once.)
    const size_t removedBefore = recorder_.Count(Kind::kRemoved, kReader0);
    dev->ReportCardReplaced();
    ASSERT_TRUE(recorder_.WaitFor(Kind::kArrived, kReader0, 2));
    dev->ReportCardReplaced();  // told once only
    PassMarker();
    std::vector<Event> events = recorder_.EventsOf(kReader0);
    ASSERT_EQ(removedBefore + 3, events.size());
    EXPECT_EQ(Kind::kRemoved, events[events.size() - 2].kind);
    EXPECT_EQ(Kind::kArrived, events.back().kind);
    EXPECT_EQ(kAtrA, events.back().atr);
    std::unique_ptr<pcsc_dev_t> renewed = recorder_.LastTaken();
    ASSERT_NE(nullptr, renewed);

    // The card leaves before the renewal is looked at: removed once.
    ASSERT_TRUE(standin::RemoveCard(kReader0));
    renewed->ReportCardReplaced();
    ASSERT_TRUE(recorder_.WaitFor(Kind::kRemoved, kReader0, removedBefore + 2));
    ASSERT_TRUE(standin::RemoveCard(kReader1));
    ASSERT_TRUE(recorder_.WaitFor(Kind::kRemoved, kReader1, 2));
    PassMarker();
    EXPECT_EQ(removedBefore + 2, recorder_.Count(Kind::kRemoved, kReader0));
    EXPECT_EQ(2u, recorder_.Count(Kind::kArrived, kReader0));
}

TEST_F(RdrMgrTest, MuteCardIsNotReported) {
    StartAndWaitFirstPass();
    Insert(kReader0, {});  // no answer-to-reset: mute
    PassMarker();
    EXPECT_EQ(0u, recorder_.Count(Kind::kArrived, kReader0));
}

TEST_F(RdrMgrTest, OnlyTheWatchedNamesAreReported) {
    const char kForeign[] = "Some Other Reader 00 00";
    standin::AddReader(kForeign);
    Insert(kForeign, kAtrA);
    StartAndWaitFirstPass();
    PassMarker();
    EXPECT_TRUE(recorder_.EventsOf(kForeign).empty());
}

TEST_F(RdrMgrTest, ReaderThatLeavesTakesItsCardWithIt) {
    Insert(kReader0, kAtrA);
    StartAndWaitFirstPass();
    ASSERT_EQ(1u, recorder_.Count(Kind::kArrived, kReader0));
    standin::RemoveReader(kReader0);
    ASSERT_TRUE(recorder_.WaitFor(Kind::kRemoved, kReader0));
    // Back with a card: a fresh arrival.
    standin::AddReader(kReader0);
    Insert(kReader0, kAtrB);
    ASSERT_TRUE(recorder_.WaitFor(Kind::kArrived, kReader0, 2));
    EXPECT_EQ(1u, recorder_.Count(Kind::kRemoved, kReader0));
}

TEST_F(RdrMgrTest, CardSwappedBetweenTwoPassesIsARemovalAndAnArrival) {
    Insert(kReader0, kAtrA);
    StartAndWaitFirstPass();
    ASSERT_EQ(1u, recorder_.Count(Kind::kArrived, kReader0));

    // Keep the monitor from looking while the card is swapped: its status
    // waits answer "time-out" until the swap is done.
    using standin::Fn;
    standin::InjectResult(Fn::kGetStatusChange, SCARD_E_TIMEOUT, 100000);
    const unsigned calls = standin::CallCount(Fn::kGetStatusChange);
    ASSERT_TRUE(WaitUntil([&] { return standin::CallCount(Fn::kGetStatusChange) >= calls + 2; }));
    ASSERT_TRUE(standin::RemoveCard(kReader0));
    Insert(kReader0, kAtrB);
    standin::ClearInjections();

    ASSERT_TRUE(recorder_.WaitFor(Kind::kArrived, kReader0, 2));
    const std::vector<Event> events = recorder_.EventsOf(kReader0);
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(Kind::kArrived, events[0].kind);
    EXPECT_EQ(Kind::kRemoved, events[1].kind);
    EXPECT_EQ(Kind::kArrived, events[2].kind);
    EXPECT_EQ(kAtrB, events[2].atr);
}

TEST_F(RdrMgrTest, ServiceFailureResetsEverythingAndTheNextStartRestarts) {
    Insert(kReader0, kAtrA);
    StartAndWaitFirstPass();
    ASSERT_EQ(1u, recorder_.Count(Kind::kArrived, kReader0));

    recorder_.DelayResetReports(300);
    standin::StopService();
    ASSERT_TRUE(recorder_.WaitFor(Kind::kAllReset, ""));
    standin::StartService();
    ASSERT_EQ(0, rdr_->Start());
    // The restarted monitor sees the card as new.
    ASSERT_TRUE(recorder_.WaitFor(Kind::kArrived, kReader0, 2));
    EXPECT_EQ(1u, recorder_.Count(Kind::kAllReset, ""));
}

TEST_F(RdrMgrTest, StartupWaitEndsWhenNoContextCanBeMade) {
    Insert(kReader0, kAtrA);
    standin::InjectResult(standin::Fn::kEstablishContext, SCARD_E_NO_SERVICE);
    ASSERT_EQ(0, rdr_->Start());
    ASSERT_EQ(0, WaitMonitorFirstPass(rdr_.get()));
    // The next pass finds the card.
    ASSERT_TRUE(recorder_.WaitFor(Kind::kArrived, kReader0));
    EXPECT_EQ(0u, recorder_.Count(Kind::kAllReset, ""));
}

TEST_F(RdrMgrTest, StatusErrorsDelayOrEndTheMonitor) {
    struct Case {
        LONG result;
        bool ends;  // taken as a failed service
    };
    const Case kCases[] = {
        {SCARD_E_TIMEOUT, false},        {SCARD_E_NO_SMARTCARD, false},
        {SCARD_E_INVALID_HANDLE, false}, {SCARD_E_UNKNOWN_READER, false},
        {SCARD_E_NO_SERVICE, true},      {SCARD_F_INTERNAL_ERROR, true},
    };
    StartAndWaitFirstPass();
    size_t arrivals = 0;
    size_t resets = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.result);
        standin::InjectResult(standin::Fn::kGetStatusChange, c.result);
        if (c.ends) {
            ASSERT_TRUE(recorder_.WaitFor(Kind::kAllReset, "", ++resets));
            ASSERT_EQ(0, rdr_->Start());
        }
        // Alive (or alive again): a card is seen.
        Insert(kReader0, kAtrA);
        ASSERT_TRUE(recorder_.WaitFor(Kind::kArrived, kReader0, ++arrivals));
        const size_t removals = recorder_.Count(Kind::kRemoved, kReader0);
        ASSERT_TRUE(standin::RemoveCard(kReader0));
        ASSERT_TRUE(recorder_.WaitFor(Kind::kRemoved, kReader0, removals + 1));
        EXPECT_EQ(resets, recorder_.Count(Kind::kAllReset, ""));
    }
}

TEST_F(RdrMgrTest, ConcurrentStartsRunOneMonitor) {
    Insert(kReader0, kAtrA);
    std::thread other([&] { EXPECT_EQ(0, rdr_->Start()); });
    EXPECT_EQ(0, rdr_->Start());
    other.join();
    ASSERT_EQ(0, WaitMonitorFirstPass(rdr_.get()));
    PassMarker();
    EXPECT_EQ(1u, recorder_.Count(Kind::kArrived, kReader0));
}

// Started, the monitor pauses before its first pass; the first-pass mutex,
// shared by every process of the user, is free meanwhile, and the start-up
// wait still covers the pass.
TEST_F(RdrMgrTest, FirstPassMutexIsFreeWhileTheMonitorPauses) {
    Insert(kReader0, kAtrA);
    ASSERT_EQ(0, rdr_->Start());
    CProcessMutex mutex;
    ASSERT_EQ(IPC_OK, OpenOrCreateProcessMutex(mutex, kMonitorFirstPassMutexName));
    const int32_t taken = mutex.TryLock();
    if (taken == IPC_OK) mutex.Unlock();
    EXPECT_EQ(IPC_OK, taken) << "the monitor holds the first-pass mutex over its pause";
    ASSERT_EQ(0, WaitMonitorFirstPass(rdr_.get()));
    EXPECT_EQ(1u, recorder_.Count(Kind::kArrived, kReader0));
}

// A stop cancels the status wait the monitor is in, whatever its time-out,
// and is for good: a start that comes later runs no monitor.
TEST_F(RdrMgrTest, StopEndsAStatusWaitAtOnceAndForGood) {
    StartAndWaitFirstPass();
    standin::HoldStatusWaits();
    ASSERT_TRUE(WaitUntil([] { return standin::HeldStatusWaits() == 1; }));
    auto stopped = std::async(std::launch::async, [this] { rdr_->Stop(); });
    const bool ended = stopped.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
    standin::ReleaseStatusWaits();  // frees a monitor that was not cancelled
    stopped.wait();
    EXPECT_TRUE(ended) << "the stop waited for the status wait";
    EXPECT_NE(0, rdr_->Start());
    Insert(kReader0, kAtrA);
    EXPECT_EQ(0u, standin::HeldStatusWaits());
    EXPECT_EQ(0u, recorder_.Count(Kind::kArrived, kReader0));
}

// pcscd restarted between two passes: the monitor's old context still looks
// valid and the new service counts card events as the old one did. The card
// held through the old service is reported gone and arrives again; the
// readers are not reset.
TEST_F(RdrMgrTest, ServiceRestartedBetweenTwoPassesIsARemovalAndAnArrival) {
    Insert(kReader0, kAtrA);
    StartAndWaitFirstPass();
    ASSERT_EQ(1u, recorder_.Count(Kind::kArrived, kReader0));
    // The monitor is kept in a status wait while the service restarts; the
    // wait then ends as a time-out, so the restart falls between two passes.
    standin::HoldStatusWaits();
    ASSERT_TRUE(WaitUntil([] { return standin::HeldStatusWaits() == 1; }));
    const unsigned counter = standin::EventCounter(kReader0);
    standin::StopService();
    standin::StartService();
    ASSERT_EQ(counter, standin::EventCounter(kReader0));
    standin::InjectResult(standin::Fn::kGetStatusChange, SCARD_E_TIMEOUT);
    standin::ReleaseStatusWaits();

    ASSERT_TRUE(recorder_.WaitFor(Kind::kArrived, kReader0, 2));
    const std::vector<Event> events = recorder_.EventsOf(kReader0);
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(Kind::kRemoved, events[1].kind);
    EXPECT_EQ(Kind::kArrived, events[2].kind);
    EXPECT_EQ(0u, recorder_.Count(Kind::kAllReset, ""));
}

// Another process's initialisation, started while this process's monitor
// makes its first pass, waits until that pass is over.
TEST(RdrMgrAcrossProcesses, StartupWaitCoversAnotherProcesssFirstPass) {
    REQUIRE_IPC_SANDBOX();
    // The monitor's report stays this long in the first pass unless told
    // to go on; a wait that covers the pass cannot tell it.
    constexpr int kHoldMs = 500;
    testing_support::SyncPipe inPass, goOn, result;
    testing_support::ChildProcess monitor = testing_support::StartChild([&]() {
        standin::Reset();
        standin::AddReader(kReader0);
        if (!standin::InsertCard(kReader0, std::make_shared<ScriptedCard>(kAtrA))) return 10;
        class Holder : public SlotManagerObserver {
        public:
            Holder(testing_support::SyncPipe& in, testing_support::SyncPipe& go)
                : in_(in), go_(go) {}
            bool ReaderArrived(vl_dev_t*) override {
                in_.Signal();
                toldToGoOn = go_.WaitSignal(kHoldMs);
                return false;
            }
            testing_support::SyncPipe& in_;
            testing_support::SyncPipe& go_;
            bool toldToGoOn = false;
        } holder(inPass, goOn);
        SlotManager manager("TEST-READER-ACROSS");
        manager.SetObserver(&holder);
        bool told = true;
        {
            RdrMgr rdr(&manager);
            if (rdr.Start() != 0) return 11;
            if (WaitMonitorFirstPass(&rdr) != 0) return 12;
            told = holder.toldToGoOn;
            result.Signal();
        }
        manager.SetObserver(nullptr);
        standin::Reset();
        return told ? 13 : 0;
    });
    ASSERT_TRUE(inPass.WaitSignal(kWaitMs));
    ASSERT_EQ(0, WaitMonitorFirstPass());
    // Too late when the wait covered the pass.
    goOn.Signal();
    ASSERT_TRUE(result.WaitSignal(kWaitMs));
    EXPECT_EQ(0, monitor.Wait()) << "13: the startup wait ended inside the other's first pass";
}

TEST(PcscBusNames, FifteenNamesAsPcscLiteFormsThem) {
    PCSCBus bus(nullptr);
    const std::vector<std::string> names = bus.WatchedNames();
    ASSERT_EQ(15u, names.size());
    for (size_t slot = 0; slot < names.size(); ++slot) {
        char expected[32];
        snprintf(expected, sizeof(expected),
                 slot % 2 == 0 ? "Orlimar KavelWren %02zu 00" : "ZR  KavelWrenRiro %02zu 00", slot / 2);
        EXPECT_EQ(expected, names[slot]) << slot;
    }
}

}  // namespace
