// The PC/SC bus: watches a fixed table of reader names on a monitor thread.
#pragma once

#include <PCSC/winscard.h>

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/util/process_mutex.h"
#include "common/util/thread.h"
#include "common/util/thread_event.h"
#include "reader/dev_bus.h"

class PCSCBus : public DevBus {
public:
    static constexpr int kNameCount = 15;
    static constexpr int kNameSize = 24;  // terminator included

    explicit PCSCBus(RdrMgr* owner);
    ~PCSCBus() override;

    int Start() override;
    void ReportAllRemoved() override;

    // The watched reader names, in table order.
    std::vector<std::string> WatchedNames() const;

private:
    static int MonitorProc(void* self);
    int Monitor();
    void BuildReaderTable();
    // One status pass; false when the PC/SC service failed.
    bool PollStatus();
    // Drops watched readers that left the system's reader list; answers the
    // indices of those present, or false when the list cannot be had.
    bool ListPresent(SCARDCONTEXT ctx, std::vector<size_t>* present, LONG* rv);
    void ProcessChanges(const std::vector<size_t>& indices);
    void ReleaseContext();
    void EndFirstPass();
    void SleepMs(int ms);

    char readerNameTable_[kNameCount][kNameSize];
    std::vector<SCARD_READERSTATE> states_;
    std::atomic<SCARDCONTEXT> context_{0};
    // Held by pointer so that a forked copy of the bus can forget the
    // thread, which exists only in the process that started it.
    std::unique_ptr<Thread> thread_;
    pid_t ownerPid_;
    vlCThreadEvent event_;
    bool eventCreated_ = false;
    CProcessMutex firstPassMutex_;
    bool firstPassDone_ = false;
    bool firstPassLocked_ = false;
    // This run of the monitor has reached the PC/SC service once.
    bool serviceSeen_ = false;
    // Set by the monitor when it is about to end by itself.
    std::atomic<bool> ending_{false};
    std::atomic<std::thread::id> monitorThread_{};
};
