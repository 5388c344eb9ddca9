// The PC/SC bus: watches a fixed table of reader names on a monitor thread.
#pragma once

#include <PCSC/winscard.h>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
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

    // Stops the monitor thread (the destructor does too).
    void StopMonitor();
    // Waits until the monitor has made its first status pass (or has ended
    // without one); false when that takes longer than waitMs.
    bool WaitFirstPass(int waitMs);

    // The watched reader names, in table order.
    std::vector<std::string> WatchedNames() const;
    // The same names without a bus.
    static std::vector<std::string> ReaderNames();

    // Every monitor of this process that watches the reader reports its
    // card removed and, while the reader still shows one, arrived again, as
    // soon as it can: the card behind the reader's token is another one.
    static void RenewReader(const std::string& name);

private:
    // What a status pass asks of the monitor before the next round.
    enum class PassEnd { kNextRound, kShortPause, kLongPause, kEnd, kServiceFailed };

    static void FillReaderNameTable(char (*table)[kNameSize]);
    static int MonitorProc(void* self);
    static int StopProc(void* self);
    int Monitor();
    void BuildReaderTable();
    // One status pass. The first pass holds the first-pass mutex over its
    // status wait and the reports that follow.
    PassEnd PollStatus();
    PassEnd WaitAndReport(SCARDCONTEXT ctx);
    // Drops watched readers that left the system's reader list; answers the
    // indices of those present, or false when the list cannot be had.
    bool ListPresent(SCARDCONTEXT ctx, std::vector<size_t>* present, LONG* rv);
    void ProcessChanges(const std::vector<size_t>& indices);
    // Reports the readers asked for by RenewReader: removed, and arrived
    // again when a card is there.
    void ProcessRenewals();
    void AskRenewal(const std::string& name);
    // The service was restarted under the monitor: every card it knew is
    // reported removed and will be reported again as it is found anew.
    void ForgetAllCards();
    void ReleaseContext();
    bool TakeFirstPassMutex();
    void EndFirstPass();
    // Sleeps, waking at once when a stop is asked (or, with renewalWakes, a
    // renewal); false when stopping.
    bool Pause(int ms, bool renewalWakes = false);
    bool StopRequested() const;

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
    bool firstPassLocked_ = false;
    // This run of the monitor has reached the PC/SC service once.
    bool serviceSeen_ = false;
    // Set by the monitor when it is about to end by itself.
    std::atomic<bool> ending_{false};
    std::atomic<std::thread::id> monitorThread_{};

    // Under wakeMutex_: the first pass is over (for the life of the bus),
    // the monitor has ended, a stop was asked.
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool firstPassDone_ = false;
    bool monitorEnded_ = true;
    bool stopping_ = false;
    // Reader names whose card is to be reported anew.
    std::set<std::string> renewals_;
    // The next bus of the process's list (under the list's mutex).
    PCSCBus* nextBus_ = nullptr;
};
