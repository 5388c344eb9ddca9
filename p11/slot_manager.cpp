#include "p11/slot_manager.h"

#include <limits>
#include <new>

#include "common/auth_manager.h"
#include "common/slot.h"
#include "common/slot_notify_code.h"
#include "common/token.h"
#include "p11/p11_session_manager.h"
#include "p11/slot_lock_guard.h"
#include "p11/terminal_session.h"
#include "reader/rdr_mgr.h"

namespace {

// Codes of another process that are queued: the object, PIN and login codes
// with their reserved neighbours, and the operation codes.
constexpr uint32_t kLastLowRemoteCode = 10;
constexpr uint32_t kFirstHighRemoteCode = 256;
constexpr uint32_t kFirstSlotId = 1;
// The value of a queued event that another process caused.
constexpr int32_t kRemoteChange = -1;

bool IsAcceptedRemoteCode(uint32_t code) {
    return (code >= ObjectAdded && code <= kLastLowRemoteCode) ||
           (code >= kFirstHighRemoteCode && code <= static_cast<uint32_t>(UpdateFailed));
}

void LogoutRole(IAuthManager* auth, CK_USER_TYPE role) {
    uint32_t pinId = 0;
    if (auth->GetPinId(role, &pinId) == CKR_OK) auth->Logout(pinId);
}

}  // namespace

SlotManager::RetiredSlots::~RetiredSlots() {
    for (const std::shared_ptr<Slot>& slot : slots_)
        if (handler_ && slot->HasToken()) handler_(slot.get());
    slots_.clear();
}

void SlotManager::RetiredSlots::Take(std::shared_ptr<Slot>& entry) {
    handler_ = owner_.slotRetired_;
    slots_.push_back(std::make_shared<Slot>(nullptr));
    entry.swap(slots_.back());
}

SlotManager::SlotManager() = default;

SlotManager::SlotManager(const std::string& ipcNameGuid) : processNotify_(ipcNameGuid) {}

SlotManager::~SlotManager() {
    // The listener calls back into this object: it goes first.
    processNotify_.Stop();
    Shutdown();
}

int32_t SlotManager::Init() {
    {
        ThreadMutexHolder hold(mutex_);
        if (slots_.find(kFirstSlotId) == slots_.end())
            slots_[kFirstSlotId] = std::make_shared<Slot>(nullptr);
    }
    return processNotify_.Start(this);
}

bool SlotManager::StartMonitor() {
    std::shared_ptr<RdrMgr> mgr;
    {
        ThreadMutexHolder hold(mutex_);
        if (monitorClosed_) return false;
        if (!rdrMgr_) rdrMgr_.reset(new (std::nothrow) RdrMgr(this));
        mgr = rdrMgr_;
    }
    // Outside the lock: the monitor's reports take it. A Shutdown that
    // comes meanwhile has stopped this reader manager for good, so its
    // Start starts nothing.
    return mgr && mgr->Start() == 0;
}

void SlotManager::ReopenMonitor() {
    ThreadMutexHolder hold(mutex_);
    monitorClosed_ = false;
}

int SlotManager::WaitMonitorFirstPass() {
    std::shared_ptr<RdrMgr> mgr;
    {
        ThreadMutexHolder hold(mutex_);
        mgr = rdrMgr_;
    }
    return ::WaitMonitorFirstPass(mgr.get());
}

void SlotManager::CancelWaiters() {
    slotEvents_.Cancel();
    notifyEvents_.Cancel();
}

void SlotManager::ResumeWaiters() {
    slotEvents_.Resume();
    notifyEvents_.Resume();
}

void SlotManager::Shutdown() {
    std::shared_ptr<RdrMgr> mgr;
    {
        ThreadMutexHolder hold(mutex_);
        monitorClosed_ = true;
        mgr.swap(rdrMgr_);
    }
    // First, and outside the lock: a monitor callback waiting for it can
    // finish, and no card arrives in a slot emptied below.
    if (mgr) mgr->Stop();
    mgr.reset();

    // The replaced slots are torn down after the manager's mutex is given
    // back: a thread inside one of them (the listener, say) finishes with it
    // before its token goes.
    {
        RetiredSlots replaced(*this);
        ThreadMutexHolder hold(mutex_);
        for (auto& entry : slots_) {
            if (!entry.second || !entry.second->HasToken()) continue;
            replaced.Take(entry.second);
        }
    }
    CancelWaiters();
}

std::shared_ptr<Slot> SlotManager::GetSlot(CK_SLOT_ID id) {
    if (id > std::numeric_limits<uint32_t>::max()) return nullptr;
    ThreadMutexHolder hold(mutex_);
    const auto it = slots_.find(static_cast<uint32_t>(id));
    return it != slots_.end() ? it->second : nullptr;
}

void SlotManager::GetSlotList(bool tokenPresentOnly, std::vector<uint32_t>& out) {
    ThreadMutexHolder hold(mutex_);
    for (const auto& entry : slots_) {
        if (!entry.second) continue;
        if (tokenPresentOnly && !entry.second->HasToken()) continue;
        out.push_back(entry.first);
    }
}

void SlotManager::CollectSlotIdsByReaderName(const std::string& name,
                                             std::vector<uint32_t>& out) {
    ThreadMutexHolder hold(mutex_);
    for (const auto& entry : slots_)
        if (entry.second && entry.second->GetReaderName() == name) out.push_back(entry.first);
}

uint32_t SlotManager::FindSlotIdByReaderName(const std::string& name) {
    std::vector<uint32_t> ids;
    CollectSlotIdsByReaderName(name, ids);
    return ids.empty() ? 0 : ids.front();
}

void SlotManager::PushBoth(int32_t slotId, int32_t code, int32_t value) {
    slotEvents_.Push(slotId, code, value);
    notifyEvents_.Push(slotId, code, value);
}

bool SlotManager::OnReaderArrived(vl_dev_t* device, int32_t* slotId) {
    ThreadMutexHolder hold(mutex_);
    if (observer_ != nullptr && observer_->ReaderArrived(device)) return true;
    if (device == nullptr) return false;
    for (const auto& entry : slots_) {
        if (entry.second && entry.second->IsBoundTo(device)) {
            if (slotId != nullptr) *slotId = static_cast<int32_t>(entry.first);
            return false;
        }
    }
    uint32_t id = 0;
    for (const auto& entry : slots_) {
        if (!entry.second || !entry.second->HasToken()) {
            id = entry.first;
            break;
        }
    }
    if (id == 0) {
        id = kFirstSlotId;
        while (slots_.find(id) != slots_.end()) ++id;
    }
    IToken* token = CreateTokenForDevice(device);
    if (token == nullptr) return false;
    std::shared_ptr<Slot> slot(new (std::nothrow) Slot(token));
    if (!slot) {
        delete token;  // the token owned the device: it is gone with it
        return true;
    }
    // The replaced empty slot holds no token, so dropping it here is cheap.
    slots_[id] = std::move(slot);
    if (slotId != nullptr) *slotId = static_cast<int32_t>(id);
    PushBoth(static_cast<int32_t>(id), TokenInserted, 0);
    return true;
}

void SlotManager::OnReaderRemoved(vl_dev_t* device) {
    RetiredSlots replaced(*this);  // torn down after the mutex is given back
    ThreadMutexHolder hold(mutex_);
    if (observer_ != nullptr) observer_->ReaderRemoved(device);
    for (auto& entry : slots_) {
        if (entry.second && entry.second->IsBoundTo(device)) {
            replaced.Take(entry.second);
            PushBoth(static_cast<int32_t>(entry.first), TokenRemoved, 0);
            return;
        }
    }
}

void SlotManager::OnAllReadersReset() {
    RetiredSlots replaced(*this);  // torn down after the mutex
    ThreadMutexHolder hold(mutex_);
    if (observer_ != nullptr) observer_->AllReadersReset();
    for (auto& entry : slots_) {
        replaced.Take(entry.second);
        PushBoth(static_cast<int32_t>(entry.first), TokenRemoved, 0);
    }
    PushBoth(0, AllSlotsReset, 0);
}

void SlotManager::LogoutSlotOf(const std::string& readerName, bool reloadStore) {
    // Found first, locked after: no slot is locked under the manager's mutex.
    const std::shared_ptr<Slot> slot = GetSlot(FindSlotIdByReaderName(readerName));
    if (!slot || !slot->HasToken() || slot->Lock() != CKR_OK) return;
    SlotLockGuard guard(slot);
    IAuthManager* auth = slot->GetAuthManager();
    if (auth == nullptr) return;
    if (reloadStore) {
        // The token was emptied and its PINs rewritten: both roles go, and a
        // PIN value kept here would burn tries of the new PIN.
        LogoutRole(auth, CKU_USER);
        LogoutRole(auth, CKU_SO);
        slot->ReloadStore();
        return;
    }
    const std::shared_ptr<CP11SessionManager> sessions = GetSessionManager();
    if (sessions) sessions->LogoutIfLoggedIn(auth);
}

void SlotManager::OnProcessNotify(const std::string& readerName, int32_t code, int32_t value) {
    {
        ThreadMutexHolder hold(mutex_);
        if (observer_ != nullptr) observer_->ProcessNotified(readerName, code, value);
    }
    const uint32_t ucode = static_cast<uint32_t>(code);
    if (!IsAcceptedRemoteCode(ucode)) return;
    if (ucode >= ObjectAdded && ucode <= ObjectChanged) {
        value = kRemoteChange;
    } else if (ucode == PinChanged || ucode == PinLocked) {
        LogoutSlotOf(readerName, false);
        value = kRemoteChange;
    } else if (ucode == FormatDone || ucode == InitTokenDone) {
        LogoutSlotOf(readerName, true);
    }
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
    notifyEvents_.Push(static_cast<int32_t>(FindSlotIdByReaderName(readerName)), code, value);
}

CK_RV SlotManager::WaitSlotEvent(bool block, CK_SLOT_ID* slot) {
    int32_t slotId = 0;
    int32_t code = 0;
    int32_t value = 0;
    const CK_RV rv = slotEvents_.Wait(block, &slotId, &code, &value);
    const bool taken = rv == CKR_OK || (rv == CKR_GENERAL_ERROR && code == AllSlotsReset);
    if (taken) *slot = static_cast<uint32_t>(slotId);
    return rv;
}

CK_RV SlotManager::WaitNotifyEvent(bool block, int32_t* slotId, int32_t* code, int32_t* value) {
    for (;;) {
        const CK_RV rv = notifyEvents_.Wait(block, slotId, code, value);
        if (rv != CKR_OK) return rv;
        const bool remoteObjectChange =
            *value == kRemoteChange &&
            (*code == ObjectAdded || *code == ObjectRemoved || *code == ObjectChanged);
        if (!remoteObjectChange) return CKR_OK;
        const std::shared_ptr<Slot> slot = GetSlot(static_cast<uint32_t>(*slotId));
        if (slot && slot->Lock() == CKR_OK) {
            SlotLockGuard guard(slot);
            slot->LoadObjects();
        }
    }
}

void SlotManager::SetSlotRetiredHandler(SlotRetiredHandler handler) {
    ThreadMutexHolder hold(mutex_);
    slotRetired_ = std::move(handler);
}

void SlotManager::SetObserver(SlotManagerObserver* observer) {
    ThreadMutexHolder hold(mutex_);
    observer_ = observer;
}
