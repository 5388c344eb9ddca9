#include "reader/rdr_mgr.h"

#include <PCSC/winscard.h>

#include <chrono>
#include <new>
#include <thread>

#include "common/result_codes.h"
#include "common/util/process_mutex.h"
#include "p11/slot_manager.h"
#include "reader/dev_bus.h"
#include "reader/pcsc_bus.h"

const char kMonitorFirstPassMutexName[] = "vl_monitor_run_complete_mtx";

namespace {
constexpr int kFirstPassOpenRetries = 10;
constexpr int kFirstPassRetryPauseMs = 20;
constexpr int kFirstPassLockFailed = 5;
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
    if (bus_ == nullptr) {
        bus_ = new (std::nothrow) PCSCBus(this);
        if (bus_ == nullptr) return SCARD_E_NO_MEMORY;
    }
    return bus_->Start() == 1 ? 0 : kStartFailed;
}

void RdrMgr::Stop() {
    std::lock_guard<std::mutex> hold(startMutex_);
    delete bus_;
    bus_ = nullptr;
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

int WaitMonitorFirstPass() {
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
