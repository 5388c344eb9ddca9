#include "reader/lock_wait.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/result_codes.h"

namespace {

constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
constexpr char kNoticePrefix[] = "pcsc_lock_wait_";

// One waiting call, shared by the caller and the worker that runs it.
struct PendingCall {
    LONG rv = SCARD_F_UNKNOWN_ERROR;
    PcscAbandoned given;
    std::string reader;
    SCARDHANDLE card = 0;  // the handle a connection made
    DWORD protocol = 0;
};

// Closes what a caller left to the worker once the call has returned.
void CloseLeftovers(const PendingCall& call, bool beganTransaction) {
    if (beganTransaction) SCardEndTransaction(call.given.card, SCARD_LEAVE_CARD);
    if (call.card != 0) SCardDisconnect(call.card, SCARD_LEAVE_CARD);
    if (call.given.ownCard && call.given.card != 0)
        SCardDisconnect(call.given.card, SCARD_LEAVE_CARD);
    if (call.given.ownContext && call.given.context != 0) SCardReleaseContext(call.given.context);
}

// A thread that runs the bounded PC/SC calls, one at a time, kept between
// calls so that a call does not pay for a new thread. A call that gives up
// leaves its worker to the PC/SC call still waiting: the worker closes what
// it was given once PC/SC lets it go, and ends; the next call starts a new
// one.
struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> job;       // the call handed over, empty when idle
    std::function<void()> leftover;  // closes what an abandoned call held
    bool done = false;
    bool abandoned = false;
    bool stop = false;
    pid_t pid = getpid();  // a forked child has none of its parent's threads
    std::thread thread;
};

void WorkerLoop(const std::shared_ptr<Worker>& w) {
    std::unique_lock<std::mutex> hold(w->mu);
    for (;;) {
        w->cv.wait(hold, [&] { return w->job || w->stop; });
        if (!w->job) return;
        std::function<void()> job = std::move(w->job);
        w->job = nullptr;
        hold.unlock();
        job();
        hold.lock();
        w->done = true;
        if (w->abandoned) {
            std::function<void()> leftover = std::move(w->leftover);
            hold.unlock();
            if (leftover) leftover();
            return;
        }
        w->cv.notify_all();
    }
}

using WorkerRef = std::shared_ptr<Worker>;

// The idle worker of the process, if any (one is enough: calls of several
// readers rarely overlap, and one that finds it busy starts its own).
std::atomic<WorkerRef*> g_idle{nullptr};
// An idle worker a forked child found of its parent's: never run, never
// joined, kept as it is.
WorkerRef* g_parentsIdle = nullptr;

void StopWorker(const WorkerRef& w) {
    {
        std::lock_guard<std::mutex> hold(w->mu);
        w->stop = true;
    }
    w->cv.notify_all();
    if (w->thread.joinable()) w->thread.join();
}

WorkerRef TakeWorker() {
    WorkerRef* idle = g_idle.exchange(nullptr);
    if (idle != nullptr) {
        if ((*idle)->pid == getpid()) {
            WorkerRef w = std::move(*idle);
            delete idle;
            return w;
        }
        g_parentsIdle = idle;
    }
    auto w = std::make_shared<Worker>();
    try {
        w->thread = std::thread([w] { WorkerLoop(w); });
    } catch (...) {
        return nullptr;
    }
    return w;
}

void GiveWorkerBack(WorkerRef w) {
    auto* idle = new WorkerRef(std::move(w));
    WorkerRef* none = nullptr;
    if (g_idle.compare_exchange_strong(none, idle)) return;
    // Another call's worker is idle already.
    StopWorker(*idle);
    delete idle;
}

// Runs fn on a worker and waits for it at most ms. SCARD_E_TIMEOUT when it
// has not returned by then (cleanup then runs on the worker after fn), else
// fn's result. Without a worker fn runs here.
template <class Fn, class Cleanup>
LONG RunWithin(const std::shared_ptr<PendingCall>& call, int ms, Fn fn, Cleanup cleanup) {
    WorkerRef w = TakeWorker();
    if (!w) return fn(*call);
    std::unique_lock<std::mutex> hold(w->mu);
    w->done = false;
    w->job = [call, fn] { call->rv = fn(*call); };
    w->cv.notify_all();
    if (!w->cv.wait_for(hold, std::chrono::milliseconds(ms), [&] { return w->done; })) {
        w->abandoned = true;
        w->leftover = [call, cleanup] { cleanup(*call); };
        w->thread.detach();
        return SCARD_E_TIMEOUT;
    }
    const LONG rv = call->rv;
    hold.unlock();
    GiveWorkerBack(std::move(w));
    return rv;
}

// Ends the idle worker when the module is unloaded without C_Finalize.
struct IdleWorkerStopper {
    ~IdleWorkerStopper() { StopPcscWaitWorkers(); }
} g_idleWorkerStopper;

}  // namespace

void StopPcscWaitWorkers() {
    WorkerRef* idle = g_idle.exchange(nullptr);
    if (idle == nullptr) return;
    if ((*idle)->pid != getpid()) {
        g_parentsIdle = idle;
        return;
    }
    StopWorker(*idle);
    delete idle;
}

LONG ConnectWithin(const PcscAbandoned& given, const std::string& reader, int ms,
                   SCARDHANDLE* card, DWORD* protocol) {
    auto call = std::make_shared<PendingCall>();
    call->given = given;
    call->given.card = 0;
    call->reader = reader;
    const LONG rv = RunWithin(
        call, ms,
        [](PendingCall& c) {
            return SCardConnect(c.given.context, c.reader.c_str(), SCARD_SHARE_SHARED, kProtocols,
                                &c.card, &c.protocol);
        },
        [](PendingCall& c) { CloseLeftovers(c, false); });
    if (rv == SCARD_E_TIMEOUT) return rv;
    *card = call->card;
    *protocol = call->protocol;
    return rv;
}

LONG BeginWithin(const PcscAbandoned& given, int ms) {
    auto call = std::make_shared<PendingCall>();
    call->given = given;
    return RunWithin(
        call, ms, [](PendingCall& c) { return SCardBeginTransaction(c.given.card); },
        [](PendingCall& c) { CloseLeftovers(c, c.rv == SCARD_S_SUCCESS); });
}

bool LockWaitNotice::Attach(const std::string& reader) {
    if (segment_.GetAddr() != nullptr) return true;
    const std::string name = kNoticePrefix + reader;
    const int size = static_cast<int>(sizeof(uint32_t));
    int32_t rc = segment_.Open(name, size);
    if (rc != IPC_OK) {
        rc = segment_.Create(name, size);
        // Another process may have made it between the two calls.
        if (rc == IPC_EXISTS) rc = segment_.Open(name, size);
    }
    if (rc != IPC_OK || segment_.GetSize() < sizeof(uint32_t)) {
        segment_.Detach();
        return false;
    }
    seen_ = __atomic_load_n(Counter(), __ATOMIC_ACQUIRE);
    return true;
}

uint32_t* LockWaitNotice::Counter() const { return static_cast<uint32_t*>(segment_.GetAddr()); }

void LockWaitNotice::Post() {
    if (segment_.GetAddr() == nullptr) return;
    __atomic_fetch_add(Counter(), 1u, __ATOMIC_ACQ_REL);
}

bool LockWaitNotice::TakeNews() {
    if (segment_.GetAddr() == nullptr) return false;
    const uint32_t now = __atomic_load_n(Counter(), __ATOMIC_ACQUIRE);
    if (now == seen_) return false;
    seen_ = now;
    return true;
}

uint32_t LockWaitNotice::Posted() const {
    return segment_.GetAddr() != nullptr ? __atomic_load_n(Counter(), __ATOMIC_ACQUIRE) : 0;
}
