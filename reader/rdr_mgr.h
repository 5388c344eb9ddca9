// The reader manager: owns the PC/SC bus and forwards its reports to the
// slot manager.
#pragma once

#include <memory>
#include <mutex>

class DevBus;
class PCSCBus;
class IReaderListener;
class vl_dev_t;

// The process mutex that the monitor holds during its first pass over the
// readers; initialisation waits on it so that cards present at start-up are
// reported before it returns.
extern const char kMonitorFirstPassMutexName[];

class RdrMgr {
public:
    explicit RdrMgr(IReaderListener* listener) : listener_(listener) {}
    ~RdrMgr();
    RdrMgr(const RdrMgr&) = delete;
    RdrMgr& operator=(const RdrMgr&) = delete;

    // Makes the bus on the first call and starts (or checks) the monitor:
    // 0, 5 when the monitor cannot start or the manager was stopped,
    // SCARD_E_NO_MEMORY without a bus.
    long Start();
    // Deletes the bus, which ends the monitor thread. For good: a Start
    // that comes later (a caller that fetched the manager before) starts
    // nothing.
    void Stop();
    // Waits until this manager's monitor has made its first status pass, or
    // has ended; false when there is no monitor or the wait ran out.
    bool WaitFirstPass(int waitMs);

    bool OnArrival(vl_dev_t* device);
    void OnRemoval(vl_dev_t* device);
    void OnStopped();

private:
    // Shared with a caller waiting for the first pass, so that a Stop
    // meanwhile does not free the bus under it.
    std::shared_ptr<PCSCBus> bus_;
    IReaderListener* listener_;
    bool stopped_ = false;   // under startMutex_
    std::mutex startMutex_;  // one monitor per manager, whoever starts it
};

// Waits until the first status pass of own's monitor (when given) is over,
// then until a monitor of any process that is in its first pass now has
// finished it: opens the first-pass mutex, retrying while it does not exist
// yet, then locks and releases it. 0, or 5 when the lock fails; 0 at once
// when no monitor ever made the mutex.
int WaitMonitorFirstPass(RdrMgr* own = nullptr);
