// The manager's slot model: one CMgr_Slot per slot id of the module, in
// ascending id, kept in step with token insertion and removal by the
// slot-event monitor.
//
// One recursive lock guards the whole model. Every model operation takes
// it; the interface thread takes it (CMgr_SlotMgr::Lock) while it reads
// fields, copies texts and objects out, and lets it go before it shows a
// dialog or a message box. The monitor thread never holds it across
// C_WaitForSlotEvent.
#ifndef MGR_MGR_SLOT_MGR_H
#define MGR_MGR_SLOT_MGR_H

#include <atomic>
#include <map>
#include <mutex>

#include "mgr/mgr_slot.h"

class CMgr_SlotMgr {
public:
    using ModelLock = std::unique_lock<std::recursive_mutex>;

    CMgr_SlotMgr() = default;
    ~CMgr_SlotMgr() = default;
    CMgr_SlotMgr(const CMgr_SlotMgr&) = delete;
    CMgr_SlotMgr& operator=(const CMgr_SlotMgr&) = delete;

    static std::recursive_mutex& ModelMutex();
    static ModelLock Lock() { return ModelLock(ModelMutex()); }

    // Builds the model from the module's slot list; false when the list
    // cannot be read or changes between its two reads.
    bool Initialize();
    CMgr_Slot* GetSlot(CK_SLOT_ID id);
    void _AddSlot(CK_SLOT_ID id);
    bool _TokenInserted(CK_SLOT_ID id);
    void _TokenRemoved(CK_SLOT_ID id);
    // Stops the monitor, deletes every slot.
    bool Finalize();
    void _StopMonitor();
    // Start the slot-event monitor and the login time-out thread (defined
    // with the threads, in mgr_ui/).
    bool StartMonitor();
    bool StartTimeOut();

    std::map<CK_SLOT_ID, CMgr_Slot*> slotMap;
    std::atomic<bool> stopMonitor{false};
    std::atomic<bool> monitorStopped{true};
};

CMgr_SlotMgr* GetMgr_SlotMgr();

#endif  // MGR_MGR_SLOT_MGR_H
