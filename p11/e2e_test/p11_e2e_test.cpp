// C_Initialize against pcscd with the virtual card in its reader. Runs
// inside scripts/with-virtual-card, which names the reader in the
// environment and gives the run its own IPC namespace.
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/p11_types.h"
#include "p11/slot_manager.h"
#include "p11/terminal_session.h"
#include "reader/vl_dev.h"

namespace {

class ArrivalRecorder : public SlotManagerObserver {
public:
    bool ReaderArrived(vl_dev_t* device) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (device != nullptr) readers_.insert(device->GetName());
        return false;
    }
    bool Saw(const std::string& reader) {
        std::lock_guard<std::mutex> hold(mutex_);
        return readers_.count(reader) != 0;
    }

private:
    std::mutex mutex_;
    std::set<std::string> readers_;
};

// The card present at start-up has been reported when C_Initialize returns:
// it waits for the monitor's first pass.
TEST(InitializeWithCard, ReturnsAfterTheFirstPassReportedTheCard) {
    const char* reader = std::getenv("VCARD_READER");
    if (reader == nullptr) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    ArrivalRecorder recorder;
    // Starts the monitor, which pauses before its first pass: time enough to
    // watch it.
    std::shared_ptr<SlotManager> manager = GetSlotManager();
    ASSERT_TRUE(manager);
    manager->SetObserver(&recorder);
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    EXPECT_TRUE(recorder.Saw(reader)) << reader;
    CK_INFO info;
    EXPECT_EQ(CKR_OK, C_GetInfo(&info));
    manager->SetObserver(nullptr);
    EXPECT_EQ(CKR_OK, C_Finalize(nullptr));
}

}  // namespace
