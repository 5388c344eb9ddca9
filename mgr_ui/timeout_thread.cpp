#include "mgr_ui/timeout_thread.h"

#include <atomic>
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

std::atomic<int> g_running{0};
std::atomic<bool> g_stopRequested{false};

bool StopWanted(wxThread* thread) { return g_stopRequested || thread->TestDestroy(); }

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
    // Runs for the life of the program, which ends with _Exit; only tests
    // and the toolkit's own shutdown ask it to stop.
    while (!StopWanted(this)) {
        CheckLoginTimeouts();
        for (auto slept = std::chrono::milliseconds(0); slept < kTimeOutPollInterval && !StopWanted(this);
             slept += kSleepStep) {
            std::this_thread::sleep_for(kSleepStep);
        }
    }
    --g_running;
    return nullptr;
}

bool StopTimeOutThreads(std::chrono::milliseconds bound) {
    g_stopRequested = true;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (g_running > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(kSleepStep / 10);
    }
    const bool stopped = g_running == 0;
    g_stopRequested = false;
    return stopped;
}

bool CMgr_SlotMgr::StartTimeOut() {
    auto* thread = new isTimeOutThread;
    if (thread->Create() != wxTHREAD_NO_ERROR || !thread->SetCMgr_SlotMgr(this)) {
        delete thread;
        return false;
    }
    ++g_running;
    if (thread->Run() != wxTHREAD_NO_ERROR) {
        --g_running;
        delete thread;
        return false;
    }
    return true;
}
