#include "mgr_ui/timeout_thread.h"

#include <thread>
#include <vector>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/slot_event.h"

namespace {

using QueryLoginTimeoutFn = CK_RV (*)(CK_SLOT_ID, CK_BBOOL, void*, CK_ULONG*);

// Sleeps in short steps so that the toolkit's shutdown, which deletes the
// thread and waits for it, is not held up for long.
constexpr std::chrono::milliseconds kSleepStep(100);

}  // namespace

bool isTimeOutThread::SetCMgr_SlotMgr(CMgr_SlotMgr* mgr) {
    if (mgr == nullptr) {
        return false;
    }
    slotMgr_ = mgr;
    return true;
}

int isTimeOutThread::CheckLoginTimeouts() {
    const auto query = GetAuxEntry<QueryLoginTimeoutFn>(GetP11AuxFunc(), kAuxQueryLoginTimeout);
    if (slotMgr_ == nullptr || query == nullptr) {
        return 0;
    }
    std::vector<CK_SLOT_ID> ids;
    {
        auto lock = CMgr_SlotMgr::Lock();
        for (const auto& entry : slotMgr_->slotMap) {
            ids.push_back(entry.first);
        }
    }
    int posted = 0;
    for (CK_SLOT_ID id : ids) {
        {
            // The slot is looked up and used under one hold of the model
            // lock, so it cannot go away in between.
            auto lock = CMgr_SlotMgr::Lock();
            CMgr_Slot* slot = slotMgr_->GetSlot(id);
            if (slot == nullptr || !slot->tokenPresent || !slot->IsLoginAsUser()) {
                continue;
            }
            CK_ULONG answer = 0;
            CK_ULONG length = sizeof(answer);
            if (query(id, CK_TRUE, &answer, &length) != CKR_OK || answer != kLoginTimedOut) {
                continue;
            }
            // The token information read takes the module's slot lock, which
            // ends the elapsed login before the panel looks again.
            slot->RefreshTokenInfo();
        }
        if (PostSlotEventToPanel(id)) {
            ++posted;
        }
    }
    return posted;
}

wxThread::ExitCode isTimeOutThread::Entry() {
    // Runs for the life of the program (which ends with _Exit); only the
    // toolkit's own shutdown, in tests, asks it to stop.
    while (!TestDestroy()) {
        CheckLoginTimeouts();
        for (auto slept = std::chrono::milliseconds(0); slept < kTimeOutPollInterval && !TestDestroy();
             slept += kSleepStep) {
            std::this_thread::sleep_for(kSleepStep);
        }
    }
    return nullptr;
}

bool CMgr_SlotMgr::StartTimeOut() {
    auto* thread = new isTimeOutThread;
    if (thread->Create() != wxTHREAD_NO_ERROR || !thread->SetCMgr_SlotMgr(this) ||
        thread->Run() != wxTHREAD_NO_ERROR) {
        delete thread;
        return false;
    }
    return true;
}
