// The process-wide slot manager, reduced to what the reader monitor and the
// notification service report to: it starts both, forwards broadcasts, and
// lets an observer see (and, for arrivals, take) what is reported.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/util/process_notify.h"
#include "common/util/thread_mutex.h"

class RdrMgr;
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

class SlotManager {
public:
    SlotManager();
    // Notification names built from the given GUID text instead of the
    // product's.
    explicit SlotManager(const std::string& ipcNameGuid);
    ~SlotManager();
    SlotManager(const SlotManager&) = delete;
    SlotManager& operator=(const SlotManager&) = delete;

    // Starts the notification listener; its result.
    int32_t Init();
    // Makes the reader manager on the first call and starts (or checks) the
    // monitor; true when it runs.
    bool StartMonitor();
    void CancelWaiters();
    // Stops the monitor; the next StartMonitor starts a new one.
    void Shutdown();

    // Reader monitor reports. OnReaderArrived answers true when the device
    // was taken.
    bool OnReaderArrived(vl_dev_t* device, int32_t* slotId);
    void OnReaderRemoved(vl_dev_t* device);
    void OnAllReadersReset();
    // A message of another process.
    void OnProcessNotify(const std::string& readerName, int32_t code, int32_t value);

    // Posts locally when alsoLocal, then broadcasts to the other processes.
    void Notify(const std::string& readerName, int32_t code, int32_t value, bool alsoLocal);
    void PostNotifyEvent(const std::string& readerName, int32_t code, int32_t value);

    void SetObserver(SlotManagerObserver* observer);

private:
    RdrMgr* rdrMgr_ = nullptr;
    CProcessNotify processNotify_;
    ThreadMutex mutex_;
    SlotManagerObserver* observer_ = nullptr;
};

// The process-wide slot manager, made (and initialised) on first use; the
// monitor is started or checked on every fetch. Defined with the registry
// (p11/terminal_session.cpp).
std::shared_ptr<SlotManager> GetSlotManager();
