// The reader manager: owns the PC/SC bus and forwards its reports to the
// slot manager.
#pragma once

#include <mutex>

class DevBus;
class SlotManager;
class vl_dev_t;

// The process mutex that the monitor holds during its first pass over the
// readers; initialisation waits on it so that cards present at start-up are
// reported before it returns.
extern const char kMonitorFirstPassMutexName[];

class RdrMgr {
public:
    explicit RdrMgr(SlotManager* listener) : listener_(listener) {}
    ~RdrMgr();
    RdrMgr(const RdrMgr&) = delete;
    RdrMgr& operator=(const RdrMgr&) = delete;

    // Makes the bus on the first call and starts (or checks) the monitor:
    // 0, 5 when the monitor cannot start, SCARD_E_NO_MEMORY without a bus.
    long Start();
    // Deletes the bus, which ends the monitor thread.
    void Stop();

    bool OnArrival(vl_dev_t* device);
    void OnRemoval(vl_dev_t* device);
    void OnStopped();

private:
    DevBus* bus_ = nullptr;
    SlotManager* listener_;
    std::mutex startMutex_;  // one monitor per manager, whoever starts it
};

// Waits until a monitor that is in its first pass (in any process) has
// finished it: opens the first-pass mutex, retrying while it does not exist
// yet, then locks and releases it. 0, or 5 when the lock fails; 0 at once
// when no monitor ever made the mutex.
int WaitMonitorFirstPass();
