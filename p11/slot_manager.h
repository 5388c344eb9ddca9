// The process-wide registry of slots: numbers them, follows the reader
// monitor, exchanges token events with the other processes of the same user
// and feeds the slot-event queues. Tests may attach an observer that sees
// (and, for arrivals, may take) what is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/p11_types.h"
#include "common/slot_notifier.h"
#include "common/util/process_notify.h"
#include "common/util/thread_mutex.h"
#include "p11/slot_event.h"
#include "reader/reader_listener.h"

class RdrMgr;
class Slot;
class vl_dev_t;

// Sees the slot manager's reports; called on the reporting thread (monitor
// or listener) under the slot manager's lock.
class SlotManagerObserver {
public:
    virtual ~SlotManagerObserver() = default;
    // True when the observer takes the device; it then deletes it.
    virtual bool ReaderArrived(vl_dev_t* /*device*/) { return false; }
    virtual void ReaderRemoved(vl_dev_t* /*device*/) {}
    virtual void AllReadersReset() {}
    virtual void ProcessNotified(const std::string& /*readerName*/, int32_t /*code*/,
                                 int32_t /*value*/) {}
    virtual void NotifyEventPosted(const std::string& /*readerName*/, int32_t /*code*/,
                                   int32_t /*value*/) {}
};

class SlotManager : public IReaderListener,
                    public IProcessNotifyListener,
                    public ISlotNotifier {
public:
    SlotManager();
    // Notification names built from the given GUID text instead of the
    // product's.
    explicit SlotManager(const std::string& ipcNameGuid);
    ~SlotManager() override;
    SlotManager(const SlotManager&) = delete;
    SlotManager& operator=(const SlotManager&) = delete;

    // Puts the empty slot 1 in place and starts the notification listener;
    // the listener's result.
    int32_t Init();
    // Makes the reader manager on the first call and starts (or checks) the
    // monitor; true when it runs. After Shutdown it starts nothing until
    // ReopenMonitor.
    bool StartMonitor();
    // Lets StartMonitor start a monitor again after a Shutdown (the next
    // C_Initialize).
    void ReopenMonitor();
    // Waits until the monitor's first status pass is over, and any first
    // pass another process is making now: 0, or 5 when the wait fails.
    int WaitMonitorFirstPass();
    // Every waiting thread answers CKR_CRYPTOKI_NOT_INITIALIZED until
    // ResumeWaiters (called by a successful C_Initialize).
    void CancelWaiters();
    void ResumeWaiters();
    // Stops the monitor, empties every slot and cancels the waiters; no
    // monitor starts again until ReopenMonitor.
    void Shutdown();

    // The slot of that id, or an empty pointer.
    std::shared_ptr<Slot> GetSlot(CK_SLOT_ID id);
    // Appends the slot ids in ascending order, optionally only those with a
    // token.
    void GetSlotList(bool tokenPresentOnly, std::vector<uint32_t>& out);
    // The first slot whose reader has that name; 0 when none.
    uint32_t FindSlotIdByReaderName(const std::string& name);
    void CollectSlotIdsByReaderName(const std::string& name, std::vector<uint32_t>& out);

    // The calling thread's next presence event; its slot id goes to *slot.
    CK_RV WaitSlotEvent(bool block, CK_SLOT_ID* slot);
    // The calling thread's next notification; a change made by another
    // process first reloads the slot's objects.
    CK_RV WaitNotifyEvent(bool block, int32_t* slotId, int32_t* code, int32_t* value);

    // Reader monitor reports. OnReaderArrived answers true when the device
    // was taken.
    bool OnReaderArrived(vl_dev_t* device, int32_t* slotId) override;
    void OnReaderRemoved(vl_dev_t* device) override;
    void OnAllReadersReset() override;
    // A message of another process.
    void OnProcessNotify(const std::string& readerName, int32_t code, int32_t value) override;

    // Posts locally when alsoLocal, then broadcasts to the other processes.
    void Notify(const std::string& readerName, int32_t code, int32_t value,
                bool alsoLocal) override;
    void PostNotifyEvent(const std::string& readerName, int32_t code, int32_t value) override;

    void SetObserver(SlotManagerObserver* observer);

    // Called with each slot object that leaves the map with its token
    // (card removed, readers lost, shutdown), after the manager's mutex is
    // given back and before the slot is let go: the sessions on it close.
    using SlotRetiredHandler = std::function<void(const Slot*)>;
    void SetSlotRetiredHandler(SlotRetiredHandler handler);

private:
    // Slots taken out of the map; their handler runs, then they are let go,
    // when this ends (after the manager's mutex is given back).
    class RetiredSlots {
    public:
        explicit RetiredSlots(SlotManager& owner) : owner_(owner) {}
        ~RetiredSlots();
        RetiredSlots(const RetiredSlots&) = delete;
        RetiredSlots& operator=(const RetiredSlots&) = delete;
        // Puts an empty slot in the entry and keeps the old one. Under the
        // manager's mutex.
        void Take(std::shared_ptr<Slot>& entry);

    private:
        SlotManager& owner_;
        SlotRetiredHandler handler_;
        std::vector<std::shared_ptr<Slot>> slots_;
    };

    // Logs this process out of the slot of that reader: the logged-in role
    // (PIN changed or locked elsewhere), or with reloadStore both roles and
    // a reload of the store (token formatted or initialised elsewhere).
    void LogoutSlotOf(const std::string& readerName, bool reloadStore);
    void PushBoth(int32_t slotId, int32_t code, int32_t value);

    // Shared with the callers of StartMonitor, so that a Shutdown meanwhile
    // cannot free it under them.
    std::shared_ptr<RdrMgr> rdrMgr_;
    bool monitorClosed_ = false;  // under mutex_: shut down, not reopened
    CProcessNotify processNotify_;
    SlotEventDispatcher slotEvents_{SlotEventKind::kPresence};
    SlotEventDispatcher notifyEvents_{SlotEventKind::kNotification};
    ThreadMutex mutex_;
    std::map<uint32_t, std::shared_ptr<Slot>> slots_;
    SlotManagerObserver* observer_ = nullptr;
    SlotRetiredHandler slotRetired_;
};

// The process-wide slot manager, made (and initialised) on first use; the
// monitor is started or checked on every fetch. Defined with the registry
// (p11/terminal_session.cpp).
std::shared_ptr<SlotManager> GetSlotManager();
