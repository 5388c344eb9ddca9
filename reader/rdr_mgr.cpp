#include "reader/rdr_mgr.h"

#include <PCSC/winscard.h>

#include <chrono>
#include <new>
#include <thread>

#include "common/result_codes.h"
#include "common/util/process_mutex.h"
#include "reader/dev_bus.h"
#include "reader/pcsc_bus.h"
#include "reader/reader_listener.h"

const char kMonitorFirstPassMutexName[] = "vl_monitor_run_complete_mtx";

namespace {
constexpr int kFirstPassOpenRetries = 10;
constexpr int kFirstPassRetryPauseMs = 20;
constexpr int kFirstPassLockFailed = 5;
constexpr int kOwnFirstPassWaitMs = 30000;
constexpr long kStartFailed = 5;
}  // namespace

bool DevBus::ReportArrival(vl_dev_t* device) { return owner_ != nullptr && owner_->OnArrival(device); }

void DevBus::ReportRemoval(vl_dev_t* device) {
    if (owner_ != nullptr) owner_->OnRemoval(device);
}

void DevBus::ReportStopped() {
    if (owner_ != nullptr) owner_->OnStopped();
}

RdrMgr::~RdrMgr() { Stop(); }

long RdrMgr::Start() {
    std::lock_guard<std::mutex> hold(startMutex_);
    if (stopped_) return kStartFailed;
    if (!bus_) {
        bus_.reset(new (std::nothrow) PCSCBus(this));
        if (!bus_) return SCARD_E_NO_MEMORY;
    }
    return bus_->Start() == 1 ? 0 : kStartFailed;
}

void RdrMgr::Stop() {
    std::lock_guard<std::mutex> hold(startMutex_);
    stopped_ = true;
    if (!bus_) return;
    // The monitor ends now, also when a waiter still holds the bus.
    bus_->StopMonitor();
    bus_.reset();
}

bool RdrMgr::WaitFirstPass(int waitMs) {
    std::shared_ptr<PCSCBus> bus;
    {
        std::lock_guard<std::mutex> hold(startMutex_);
        bus = bus_;
    }
    // Outside the start mutex: the monitor's own reports may fetch the
    // slot manager, which starts (checks) the monitor.
    return bus && bus->WaitFirstPass(waitMs);
}

bool RdrMgr::OnArrival(vl_dev_t* device) {
    return listener_ != nullptr && listener_->OnReaderArrived(device, nullptr);
}

void RdrMgr::OnRemoval(vl_dev_t* device) {
    if (listener_ != nullptr) listener_->OnReaderRemoved(device);
}

void RdrMgr::OnStopped() {
    if (listener_ != nullptr) listener_->OnAllReadersReset();
}

int WaitMonitorFirstPass(RdrMgr* own) {
    // A first pass that does not end within this bound has met a broken
    // service; the start goes on without it.
    if (own != nullptr) own->WaitFirstPass(kOwnFirstPassWaitMs);
    CProcessMutex mutex;
    int32_t rc = mutex.Open(kMonitorFirstPassMutexName);
    for (int retry = 0; rc == IPC_NOT_FOUND && retry < kFirstPassOpenRetries; ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kFirstPassRetryPauseMs));
        rc = mutex.Open(kMonitorFirstPassMutexName);
    }
    if (rc != IPC_OK) return 0;
    if (mutex.Lock() != IPC_OK) return kFirstPassLockFailed;
    mutex.Unlock();
    mutex.Close();
    return 0;
}
