#include "mgr_ui/monitor_thread.h"

#include <thread>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/slot_event.h"

bool wxMonitorThread::SetCMgr_SlotMgr(CMgr_SlotMgr* mgr) {
    if (mgr == nullptr) {
        return false;
    }
    slotMgr_ = mgr;
    return true;
}

wxThread::ExitCode wxMonitorThread::Entry() {
    if (p11Func == nullptr || slotMgr_ == nullptr) {
        return nullptr;
    }
    for (;;) {
        if (slotMgr_->stopMonitor) {
            slotMgr_->monitorStopped = true;
            return nullptr;
        }
        CK_SLOT_ID slotID = 0;
        if (p11Func->C_WaitForSlotEvent(0, &slotID, nullptr) != CKR_OK) {
            std::this_thread::sleep_for(kWaitRetryDelay);
            continue;
        }
        CK_SLOT_INFO info{};
        if (p11Func->C_GetSlotInfo(slotID, &info) != CKR_OK) {
            continue;
        }
        // The model is current before the tree hears of the event.
        if ((info.flags & CKF_TOKEN_PRESENT) != 0) {
            slotMgr_->_TokenInserted(slotID);
        } else {
            slotMgr_->_TokenRemoved(slotID);
        }
        PostSlotEventToTree(slotID);
    }
}

bool CMgr_SlotMgr::StartMonitor() {
    auto* thread = new wxMonitorThread;
    // The platform's default stack: the thread calls into the module.
    if (thread->Create() != wxTHREAD_NO_ERROR || !thread->SetCMgr_SlotMgr(this)) {
        delete thread;
        return false;
    }
    // Cleared before the thread runs, so that a thread that ends at once
    // leaves it set.
    monitorStopped = false;
    if (thread->Run() != wxTHREAD_NO_ERROR) {
        monitorStopped = true;
        delete thread;
        return false;
    }
    return true;
}
