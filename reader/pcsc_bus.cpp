#include "reader/pcsc_bus.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>

#include "common/result_codes.h"
#include "reader/pcsc_dev.h"
#include "reader/rdr_mgr.h"

namespace {

// pcsc-lite keeps an event counter in the upper half of the event state.
constexpr DWORD kStateBitsMask = 0xFFFF;
constexpr int kEventCounterShift = 16;
constexpr DWORD kStatusTimeoutMs = 1000;
constexpr int kRoundPauseMs = 1000;
constexpr int kContextPauseMs = 50;
constexpr int kNoContextPauseMs = 500;
constexpr int kBadHandlePauseMs = 1000;
constexpr int kStopPollMs = 3000;
// A stop repeats its cancel of the status wait this often.
constexpr int kCancelRepeatMs = 20;
constexpr int kStopAccepted = 1;

const char kEvenPattern[] = "Orlimar KavelWren %.2d 00";
const char kOddPattern[] = "ZR  KavelWrenRiro %.2d 00";

std::unique_ptr<pcsc_dev_t> MakeDevice(const SCARD_READERSTATE& s) {
    DWORD atrLen = s.cbAtr <= MAX_ATR_SIZE ? s.cbAtr : MAX_ATR_SIZE;
    return std::unique_ptr<pcsc_dev_t>(
        new (std::nothrow) pcsc_dev_t(s.szReader, s.rgbAtr, atrLen, 0, 0));
}

DWORD EventCounter(DWORD state) { return state >> kEventCounterShift; }

// Whether the service that made the context still answers for it.
bool ServiceAnswers(SCARDCONTEXT ctx) {
    DWORD len = 0;
    const LONG rv = SCardListReaders(ctx, nullptr, nullptr, &len);
    return rv != SCARD_E_NO_SERVICE && rv != SCARD_E_INVALID_HANDLE &&
           rv != SCARD_E_SERVICE_STOPPED;
}

// The buses of this process, for RenewReader: a list through the buses
// themselves, so that nothing is allocated for it (the module may be
// unloaded and loaded again) and nothing is left to destroy at exit.
std::mutex g_busesMutex;
PCSCBus* g_firstBus = nullptr;

}  // namespace

PCSCBus::PCSCBus(RdrMgr* owner) : DevBus(owner), thread_(new Thread()), ownerPid_(getpid()) {
    FillReaderNameTable(readerNameTable_);
    eventCreated_ = event_.Create();
    std::lock_guard<std::mutex> hold(g_busesMutex);
    nextBus_ = g_firstBus;
    g_firstBus = this;
}

void PCSCBus::RenewReader(const std::string& name) {
    std::lock_guard<std::mutex> hold(g_busesMutex);
    for (PCSCBus* bus = g_firstBus; bus != nullptr; bus = bus->nextBus_) bus->AskRenewal(name);
}

void PCSCBus::AskRenewal(const std::string& name) {
    // A forked copy has no monitor of its own.
    if (getpid() != ownerPid_) return;
    {
        std::lock_guard<std::mutex> hold(wakeMutex_);
        renewals_.insert(name);
        wake_.notify_all();
    }
    // Ends a status wait now; one that begins just after this sees the
    // renewal when it ends.
    const SCARDCONTEXT ctx = context_.load();
    if (ctx != 0) SCardCancel(ctx);
}

void PCSCBus::FillReaderNameTable(char (*table)[kNameSize]) {
    memset(table, 0, sizeof(char[kNameCount][kNameSize]));
    // Names as pcsc-lite forms them: the reader's name, its index among
    // readers of that name and the slot number.
    int evenCounter = 0;
    int oddCounter = 0;
    for (int slot = 0; slot < kNameCount; ++slot) {
        const bool even = (slot % 2) == 0;
        snprintf(table[slot], kNameSize, even ? kEvenPattern : kOddPattern,
                 even ? evenCounter++ : oddCounter++);
    }
}

std::vector<std::string> PCSCBus::ReaderNames() {
    char table[kNameCount][kNameSize];
    FillReaderNameTable(table);
    std::vector<std::string> names;
    for (int slot = 0; slot < kNameCount; ++slot) names.emplace_back(table[slot]);
    return names;
}

PCSCBus::~PCSCBus() {
    {
        std::lock_guard<std::mutex> hold(g_busesMutex);
        for (PCSCBus** link = &g_firstBus; *link != nullptr; link = &(*link)->nextBus_) {
            if (*link == this) {
                *link = nextBus_;
                break;
            }
        }
    }
    if (getpid() != ownerPid_) {
        // A forked copy: the thread and the PC/SC context are the parent's.
        thread_.release();
        context_ = 0;
    }
    StopMonitor();
    ReleaseContext();
    if (eventCreated_) event_.Close();
    firstPassMutex_.Close();
}

void PCSCBus::StopMonitor() {
    if (thread_ && getpid() == ownerPid_) thread_->Stop(kStopPollMs);
}

std::vector<std::string> PCSCBus::WatchedNames() const {
    std::vector<std::string> names;
    for (int slot = 0; slot < kNameCount; ++slot) names.emplace_back(readerNameTable_[slot]);
    return names;
}

void PCSCBus::BuildReaderTable() {
    // A restart watches each name once again, from scratch.
    states_.clear();
    for (int slot = 0; slot < kNameCount; ++slot) {
        SCARD_READERSTATE s;
        memset(&s, 0, sizeof(s));
        s.szReader = readerNameTable_[slot];
        s.dwCurrentState = SCARD_STATE_UNAWARE;
        s.dwEventState = SCARD_STATE_UNAWARE;
        states_.push_back(s);
    }
}

void PCSCBus::ReleaseContext() {
    SCARDCONTEXT ctx = context_.exchange(0);
    if (ctx != 0) SCardReleaseContext(ctx);
}

bool PCSCBus::Pause(int ms, bool renewalWakes) {
    std::unique_lock<std::mutex> hold(wakeMutex_);
    wake_.wait_for(hold, std::chrono::milliseconds(ms),
                   [this, renewalWakes] { return stopping_ || (renewalWakes && !renewals_.empty()); });
    return !stopping_;
}

bool PCSCBus::StopRequested() const { return thread_->IsStopRequested(); }

bool PCSCBus::WaitFirstPass(int waitMs) {
    std::unique_lock<std::mutex> hold(wakeMutex_);
    return wake_.wait_for(hold, std::chrono::milliseconds(waitMs),
                          [this] { return firstPassDone_ || monitorEnded_; });
}

int PCSCBus::Start() {
    if (!eventCreated_) return 0;
    // Called back on the monitor's own thread: it cannot restart itself.
    if (std::this_thread::get_id() == monitorThread_.load()) return 1;
    if (thread_->IsRunning() && !ending_) {
        // Between two passes the monitor holds no context: nothing to check.
        // Only a local check here: the monitor's status wait holds its
        // context, and the monitor itself asks the service whether the
        // context still stands before it trusts it.
        const SCARDCONTEXT ctx = context_.load();
        if (ctx != 0 && SCardIsValidContext(ctx) != SCARD_S_SUCCESS)
            std::this_thread::sleep_for(std::chrono::milliseconds(kRoundPauseMs));
        return 1;
    }
    // A monitor that has reported the loss of the service is on its way
    // out: let it finish, then start a new one.
    thread_->Stop(kStopPollMs);
    ending_ = false;
    ReleaseContext();
    BuildReaderTable();
    serviceSeen_ = false;
    {
        std::lock_guard<std::mutex> hold(wakeMutex_);
        monitorEnded_ = false;
        stopping_ = false;
    }
    if (thread_->Start(&PCSCBus::MonitorProc, &PCSCBus::StopProc, this) != 0) {
        std::lock_guard<std::mutex> hold(wakeMutex_);
        monitorEnded_ = true;
        wake_.notify_all();
        return 0;
    }
    event_.Wait();
    return 1;
}

int PCSCBus::MonitorProc(void* self) {
    PCSCBus* bus = static_cast<PCSCBus*>(self);
    bus->monitorThread_ = std::this_thread::get_id();
    const int rc = bus->Monitor();
    bus->monitorThread_ = std::thread::id();
    std::lock_guard<std::mutex> hold(bus->wakeMutex_);
    bus->monitorEnded_ = true;
    bus->wake_.notify_all();
    return rc;
}

int PCSCBus::StopProc(void* self) {
    PCSCBus* bus = static_cast<PCSCBus*>(self);
    std::unique_lock<std::mutex> hold(bus->wakeMutex_);
    bus->stopping_ = true;
    // SCardCancel ends a status wait at once; one that comes just before
    // the wait begins is lost, so it is repeated until the monitor is gone.
    while (!bus->monitorEnded_) {
        const SCARDCONTEXT ctx = bus->context_.load();
        bus->wake_.notify_all();
        hold.unlock();
        if (ctx != 0) SCardCancel(ctx);
        hold.lock();
        bus->wake_.wait_for(hold, std::chrono::milliseconds(kCancelRepeatMs),
                            [bus] { return bus->monitorEnded_; });
    }
    return kStopAccepted;
}

int PCSCBus::Monitor() {
    while (!StopRequested()) {
        event_.Post();
        if (!Pause(kRoundPauseMs, true)) break;
        const PassEnd end = PollStatus();
        EndFirstPass();
        switch (end) {
        case PassEnd::kNextRound: break;
        case PassEnd::kShortPause: Pause(kNoContextPauseMs); break;
        case PassEnd::kLongPause: Pause(kBadHandlePauseMs); break;
        case PassEnd::kEnd: return 1;
        case PassEnd::kServiceFailed: return 0;
        }
    }
    EndFirstPass();
    return 0;
}

bool PCSCBus::TakeFirstPassMutex() {
    {
        std::lock_guard<std::mutex> hold(wakeMutex_);
        if (firstPassDone_) return true;
    }
    int32_t rc = OpenOrCreateProcessMutex(firstPassMutex_, kMonitorFirstPassMutexName);
    if (rc == IPC_OK) rc = firstPassMutex_.Lock();
    if (rc != IPC_OK) return false;
    firstPassLocked_ = true;
    return true;
}

void PCSCBus::EndFirstPass() {
    if (firstPassLocked_) {
        firstPassMutex_.Unlock();
        firstPassLocked_ = false;
    }
    std::lock_guard<std::mutex> hold(wakeMutex_);
    firstPassDone_ = true;
    wake_.notify_all();
}

bool PCSCBus::ListPresent(SCARDCONTEXT ctx, std::vector<size_t>* present, LONG* rv) {
    std::set<std::string> listed;
    DWORD len = 0;
    *rv = SCardListReaders(ctx, nullptr, nullptr, &len);
    if (*rv == SCARD_S_SUCCESS && len > 0) {
        std::vector<char> buf(len);
        *rv = SCardListReaders(ctx, nullptr, buf.data(), &len);
        if (*rv == SCARD_S_SUCCESS) {
            if (len > buf.size()) len = static_cast<DWORD>(buf.size());
            // A multi-string: names separated by NULs, ended by an empty one.
            size_t pos = 0;
            while (pos < len && buf[pos] != '\0') {
                size_t end = pos;
                while (end < len && buf[end] != '\0') ++end;
                listed.emplace(&buf[pos], end - pos);
                pos = end + 1;
            }
        }
    }
    if (*rv == SCARD_E_NO_READERS_AVAILABLE) *rv = SCARD_S_SUCCESS;
    if (*rv != SCARD_S_SUCCESS) return false;

    for (size_t i = 0; i < states_.size(); ++i) {
        SCARD_READERSTATE& s = states_[i];
        if (listed.count(s.szReader) != 0) {
            present->push_back(i);
            continue;
        }
        // The reader left the system: its card is gone with it.
        if ((s.dwCurrentState & SCARD_STATE_PRESENT) != 0) {
            std::unique_ptr<pcsc_dev_t> dev = MakeDevice(s);
            if (dev) ReportRemoval(dev.get());
        }
        s.dwCurrentState = SCARD_STATE_UNAWARE;
        s.dwEventState = SCARD_STATE_UNAWARE;
        s.cbAtr = 0;
    }
    return true;
}

PCSCBus::PassEnd PCSCBus::PollStatus() {
    // pcsc-lite keeps a context of a service that has been restarted looking
    // valid, and the new service's event counters may equal the old ones:
    // only a call that reaches the service tells whether it still stands.
    const SCARDCONTEXT old = context_.load();
    const bool serviceLost = old != 0 && !ServiceAnswers(old);
    ReleaseContext();
    if (!Pause(kContextPauseMs)) return PassEnd::kNextRound;
    SCARDCONTEXT ctx = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    if (rv != SCARD_S_SUCCESS || ctx == 0) {
        event_.Post();
        // A service that answered before and is gone now has stopped
        // between two status waits: every reader is lost.
        if (serviceSeen_ && rv == SCARD_E_NO_SERVICE) {
            ending_ = true;
            ReportStopped();
            return PassEnd::kServiceFailed;
        }
        return PassEnd::kShortPause;
    }
    context_.store(ctx);
    serviceSeen_ = true;
    // Cards held through the old service are gone with it; those still in
    // their readers arrive again through the new one.
    if (serviceLost) ForgetAllCards();
    return WaitAndReport(ctx);
}

PCSCBus::PassEnd PCSCBus::WaitAndReport(SCARDCONTEXT ctx) {
    // The first pass holds the first-pass mutex over its status wait and
    // reports only, so that processes starting together queue for a few
    // milliseconds each.
    if (!TakeFirstPassMutex()) {
        ending_ = true;
        event_.Post();
        return PassEnd::kEnd;
    }
    LONG rv = SCARD_S_SUCCESS;
    // pcsc-lite refuses the whole status wait when one name is not a present
    // reader, so only the watched readers that exist are waited on.
    std::vector<size_t> present;
    if (ListPresent(ctx, &present, &rv) && !present.empty()) {
        ProcessRenewals();
        std::vector<SCARD_READERSTATE> active;
        for (size_t i : present) active.push_back(states_[i]);
        rv = SCardGetStatusChange(ctx, kStatusTimeoutMs, active.data(),
                                  static_cast<DWORD>(active.size()));
        for (size_t k = 0; k < present.size(); ++k) {
            SCARD_READERSTATE& s = states_[present[k]];
            s.dwEventState = active[k].dwEventState;
            s.cbAtr = active[k].cbAtr <= MAX_ATR_SIZE ? active[k].cbAtr : MAX_ATR_SIZE;
            memcpy(s.rgbAtr, active[k].rgbAtr, s.cbAtr);
        }
        if (rv == SCARD_S_SUCCESS) {
            ProcessChanges(present);
            ProcessRenewals();
            return PassEnd::kNextRound;
        }
    } else if (rv == SCARD_S_SUCCESS) {
        rv = SCARD_E_TIMEOUT;  // no watched reader: wait for the next round
    }

    event_.Post();
    // A stop interrupts the wait; the monitor then ends without a report.
    if (rv == SCARD_E_CANCELLED && StopRequested()) return PassEnd::kNextRound;
    // So does a renewal, which is reported now.
    if (rv == SCARD_E_CANCELLED || rv == SCARD_E_TIMEOUT) {
        ProcessRenewals();
        return PassEnd::kNextRound;
    }
    if (rv == SCARD_E_TIMEOUT || rv == SCARD_E_NO_SMARTCARD || rv == SCARD_E_UNKNOWN_READER ||
        rv == SCARD_E_NO_READERS_AVAILABLE)
        return PassEnd::kNextRound;
    if (rv == SCARD_E_INVALID_HANDLE || rv == SCARD_E_INVALID_VALUE) return PassEnd::kLongPause;
    ending_ = true;
    ReportStopped();
    return PassEnd::kServiceFailed;
}

void PCSCBus::ForgetAllCards() {
    for (SCARD_READERSTATE& s : states_) {
        if ((s.dwCurrentState & SCARD_STATE_PRESENT) != 0) {
            std::unique_ptr<pcsc_dev_t> dev = MakeDevice(s);
            if (dev) ReportRemoval(dev.get());
        }
        s.dwCurrentState = SCARD_STATE_UNAWARE;
        s.dwEventState = SCARD_STATE_UNAWARE;
        s.cbAtr = 0;
    }
}

void PCSCBus::ProcessChanges(const std::vector<size_t>& indices) {
    for (size_t i : indices) {
        SCARD_READERSTATE& s = states_[i];
        const DWORD cur = s.dwCurrentState;
        const DWORD ev = s.dwEventState;
        const DWORD changed = (ev ^ cur) & kStateBitsMask;
        std::unique_ptr<pcsc_dev_t> dev = MakeDevice(s);
        if (!dev) continue;

        const bool presentNow = (ev & SCARD_STATE_PRESENT) != 0;
        const bool presentBefore = (cur & SCARD_STATE_PRESENT) != 0;
        const bool mute = (ev & SCARD_STATE_MUTE) != 0;
        // A card taken out and another put in between two passes shows only
        // as a higher event counter: the old card leaves, the new one comes.
        const bool swapped =
            presentBefore && presentNow && EventCounter(cur) != EventCounter(ev);

        if (swapped) {
            ReportRemoval(dev.get());
            if (!mute && ReportArrival(dev.get())) dev.release();
        } else if (presentNow && (changed & SCARD_STATE_PRESENT) != 0 && !mute) {
            if (ReportArrival(dev.get())) dev.release();
        } else if (((ev & SCARD_STATE_UNAVAILABLE) != 0 && (changed & SCARD_STATE_UNAVAILABLE) != 0) ||
                   ((ev & SCARD_STATE_EMPTY) != 0 && (changed & SCARD_STATE_EMPTY) != 0) ||
                   (presentBefore && !presentNow)) {
            ReportRemoval(dev.get());
        } else if (!((cur & SCARD_STATE_INUSE) != 0 && (changed & SCARD_STATE_INUSE) != 0) &&
                   (changed & SCARD_STATE_CHANGED) == 0) {
            event_.Post();
        }
        s.dwCurrentState = ev & ~(SCARD_STATE_UNAVAILABLE | SCARD_STATE_IGNORE | SCARD_STATE_CHANGED);
    }
}

void PCSCBus::ProcessRenewals() {
    std::set<std::string> names;
    {
        std::lock_guard<std::mutex> hold(wakeMutex_);
        names.swap(renewals_);
    }
    for (SCARD_READERSTATE& s : states_) {
        if (names.count(s.szReader) == 0) continue;
        // A card already reported gone needs nothing more.
        if ((s.dwCurrentState & SCARD_STATE_PRESENT) == 0) continue;
        std::unique_ptr<pcsc_dev_t> dev = MakeDevice(s);
        if (!dev) continue;
        ReportRemoval(dev.get());
        if ((s.dwCurrentState & SCARD_STATE_MUTE) == 0 && ReportArrival(dev.get())) dev.release();
    }
}

void PCSCBus::ReportAllRemoved() {
    for (SCARD_READERSTATE& s : states_) {
        if ((s.dwCurrentState & SCARD_STATE_PRESENT) == 0) continue;
        s.dwEventState &= ~(SCARD_STATE_CHANGED | SCARD_STATE_PRESENT);
        s.dwCurrentState = s.dwEventState;
        std::unique_ptr<pcsc_dev_t> dev = MakeDevice(s);
        if (dev) ReportRemoval(dev.get());
    }
}
