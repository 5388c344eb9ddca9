#include "p11/slot_manager.h"

#include <new>

#include "p11/slot_notify_code.h"
#include "reader/rdr_mgr.h"

namespace {

// Codes of another process that are queued: the object, PIN and login codes
// with their reserved neighbours, and the operation codes.
constexpr uint32_t kLastLowRemoteCode = 10;
constexpr uint32_t kFirstHighRemoteCode = 256;

bool IsAcceptedRemoteCode(uint32_t code) {
    return (code >= ObjectAdded && code <= kLastLowRemoteCode) ||
           (code >= kFirstHighRemoteCode && code <= static_cast<uint32_t>(UpdateFailed));
}

}  // namespace

SlotManager::SlotManager() = default;

SlotManager::SlotManager(const std::string& ipcNameGuid) : processNotify_(ipcNameGuid) {}

SlotManager::~SlotManager() {
    // The listener calls back into this object: it goes first.
    processNotify_.Stop();
    Shutdown();
}

int32_t SlotManager::Init() { return processNotify_.Start(this); }

bool SlotManager::StartMonitor() {
    RdrMgr* mgr;
    {
        ThreadMutexHolder hold(mutex_);
        if (rdrMgr_ == nullptr) rdrMgr_ = new (std::nothrow) RdrMgr(this);
        mgr = rdrMgr_;
    }
    return mgr != nullptr && mgr->Start() == 0;
}

void SlotManager::CancelWaiters() {}

void SlotManager::Shutdown() {
    CancelWaiters();
    RdrMgr* mgr;
    {
        ThreadMutexHolder hold(mutex_);
        mgr = rdrMgr_;
        rdrMgr_ = nullptr;
    }
    // Outside the lock: a monitor callback waiting for it can finish.
    if (mgr != nullptr) {
        mgr->Stop();
        delete mgr;
    }
}

bool SlotManager::OnReaderArrived(vl_dev_t* device, int32_t* /*slotId*/) {
    ThreadMutexHolder hold(mutex_);
    return observer_ != nullptr && observer_->ReaderArrived(device);
}

void SlotManager::OnReaderRemoved(vl_dev_t* device) {
    ThreadMutexHolder hold(mutex_);
    if (observer_ != nullptr) observer_->ReaderRemoved(device);
}

void SlotManager::OnAllReadersReset() {
    ThreadMutexHolder hold(mutex_);
    if (observer_ != nullptr) observer_->AllReadersReset();
}

void SlotManager::OnProcessNotify(const std::string& readerName, int32_t code, int32_t value) {
    {
        ThreadMutexHolder hold(mutex_);
        if (observer_ != nullptr) observer_->ProcessNotified(readerName, code, value);
    }
    const uint32_t ucode = static_cast<uint32_t>(code);
    if (!IsAcceptedRemoteCode(ucode)) return;
    if (ucode >= ObjectAdded && ucode <= PinLocked) value = -1;
    PostNotifyEvent(readerName, code, value);
}

void SlotManager::Notify(const std::string& readerName, int32_t code, int32_t value,
                         bool alsoLocal) {
    if (alsoLocal) PostNotifyEvent(readerName, code, value);
    processNotify_.Broadcast(readerName, code, value);
}

void SlotManager::PostNotifyEvent(const std::string& readerName, int32_t code, int32_t value) {
    ThreadMutexHolder hold(mutex_);
    if (observer_ != nullptr) observer_->NotifyEventPosted(readerName, code, value);
}

void SlotManager::SetObserver(SlotManagerObserver* observer) {
    ThreadMutexHolder hold(mutex_);
    observer_ = observer;
}
