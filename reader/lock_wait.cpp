#include "reader/lock_wait.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/result_codes.h"

namespace {

constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
constexpr char kNoticePrefix[] = "pcsc_lock_wait_";

// One waiting call, shared by the caller and its helper thread.
struct PendingCall {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    LONG rv = SCARD_F_UNKNOWN_ERROR;
    PcscAbandoned given;
    std::string reader;
    SCARDHANDLE card = 0;  // the handle a connection made
    DWORD protocol = 0;
};

// Closes what a caller left to the helper once the call has returned.
void CloseLeftovers(const PendingCall& call, bool beganTransaction) {
    if (beganTransaction) SCardEndTransaction(call.given.card, SCARD_LEAVE_CARD);
    if (call.card != 0) SCardDisconnect(call.card, SCARD_LEAVE_CARD);
    if (call.given.ownCard && call.given.card != 0)
        SCardDisconnect(call.given.card, SCARD_LEAVE_CARD);
    if (call.given.ownContext && call.given.context != 0) SCardReleaseContext(call.given.context);
}

// Runs fn on a helper thread and waits for it at most ms. SCARD_E_TIMEOUT
// when it has not returned by then (cleanup then runs on the helper after
// fn), else fn's result. A helper that cannot be started runs fn here.
template <class Fn, class Cleanup>
LONG RunWithin(const std::shared_ptr<PendingCall>& call, int ms, Fn fn, Cleanup cleanup) {
    auto body = [call, fn, cleanup]() {
        const LONG rv = fn(*call);
        std::unique_lock<std::mutex> hold(call->mu);
        call->rv = rv;
        call->done = true;
        if (call->abandoned) {
            hold.unlock();
            cleanup(*call);
            return;
        }
        call->cv.notify_all();
    };
    try {
        std::thread(body).detach();
    } catch (...) {
        return fn(*call);
    }
    std::unique_lock<std::mutex> hold(call->mu);
    if (!call->cv.wait_for(hold, std::chrono::milliseconds(ms), [&] { return call->done; })) {
        call->abandoned = true;
        return SCARD_E_TIMEOUT;
    }
    return call->rv;
}

}  // namespace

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
