/*
 * Guards one token with a mutex and a card transaction, builds the object and container managers
 * over it on demand, and logs the process out when its login has been idle too long. Work on the
 * card runs between Lock and Unlock: Lock checks the time-out before it restarts the timer, and
 * Unlock restarts it again, so the idle time counts from the end of the last transaction. The
 * time-out last read or set is cached, which lets QueryLoginTimedOut answer without the card. An
 * empty slot has a null token_, which the methods test before they forward a call.
 */
#include "common/slot.h"

#include <atomic>
#include <cassert>
#include <new>

#include "common/auth_manager.h"
#include "common/cont_mgr_with_obj.h"
#include "common/containers/cont_mgr_fs_store.h"
#include "common/obj_mgr_with_cont.h"
#include "common/obj_mgr_with_store.h"
#include "common/obj_store/store.h"
#include "common/result_codes.h"
#include "common/token.h"
#include "reader/vl_dev.h"

namespace {

// Atomic, so that a clock can be swapped while other threads read the time.
std::atomic<SlotClock> g_clock{nullptr};

time_t Now() {
    // Loaded once: a swap to null between the test and the call cannot lead to a call through
    // null.
    const SlotClock clock = g_clock.load();
    return clock != nullptr ? clock() : time(nullptr);
}

// IStore::Sync: drop every cached object state and read the store again.
constexpr int kStoreFullReload = 1;
// First value of a token object manager's handle counter.
constexpr uint32_t kFirstObjectHandleBase = 1;

}  // namespace

SlotClock SetSlotClock(SlotClock clock) { return g_clock.exchange(clock); }

Slot::Slot(IToken* token) : token_(token), loginStart_(Now()) {}

Slot::~Slot() { Release(); }

// The mutex comes first, then the card transaction, and each failure path undoes them in reverse.
// An empty slot succeeds with the mutex alone held, so the caller must still call Unlock.
CK_RV Slot::Lock() {
    mutex_.Lock();
    if (token_ == nullptr) return CKR_OK;
    CK_RV rv = token_->BeginTransaction();
    if (rv != CKR_OK) {
        mutex_.Unlock();
        return rv;
    }
    // No other process can change the time-out while the card transaction
    // is held: one read serves the check and the restart.
    uint32_t ms = 0;
    // An unreadable time-out counts as 0, which means no timer: nobody is logged out because of a
    // failed read.
    if (ReadLoginTimeout(&ms) != CKR_OK) ms = 0;
    if (TimedOutAnswer(ms) == LOGIN_TIMED_OUT) {
        rv = LogoutAll();
        if (rv != CKR_OK) {
            token_->EndTransaction();
            mutex_.Unlock();
        }
        // After a successful logout this is CKR_OK with mutex and transaction still held. The
        // caller goes on, but without a login.
        return rv;
    }
    if (token_->IsLoggedIn()) {
        ArmLoginTimer(ms);
    } else {
        loginTimerArmed_ = false;
    }
    return CKR_OK;
}

CK_RV Slot::LogoutAll() {
    IAuthManager* auth = token_->GetAuthManager();
    if (auth == nullptr) return CKR_GENERAL_ERROR;
    const CK_USER_TYPE kRoles[] = {CKU_USER, CKU_SO};
    for (CK_USER_TYPE role : kRoles) {
        uint32_t pinId = 0;
        const CK_RV rv = auth->GetPinId(role, &pinId);
        if (rv != CKR_OK) return rv;
        // The result is not looked at, so a failed logout of the user does not keep the SO from
        // being logged out.
        auth->Logout(pinId);
    }
    return CKR_OK;
}

void Slot::Unlock() {
    // The time-out is read while the card transaction still stands: a read
    // that misses the file cache goes to the card under the cache lock, and
    // taking the card mutex there, after the cache lock, would wait on a
    // process that holds the card mutex and waits for the cache lock.
    RestartLoginTimer();
    // Reverse order of Lock: the card is given back before another thread of this process can
    // enter.
    if (token_ != nullptr) token_->EndTransaction();
    mutex_.Unlock();
}

void Slot::Release() {
    // Under the slot mutex: a thread still inside a transaction of this slot
    // finishes before the token goes.
    ThreadMutexHolder hold(mutex_);
    // The facades first: they refer to the two inner managers.
    delete contMgrWithObj_;
    contMgrWithObj_ = nullptr;
    delete objMgrWithCont_;
    objMgrWithCont_ = nullptr;
    delete contMgrFsStore_;
    contMgrFsStore_ = nullptr;
    delete objMgrWithStore_;
    objMgrWithStore_ = nullptr;
    delete token_;
    token_ = nullptr;
    loginTimerArmed_ = false;
}

CK_RV Slot::GenerateRandom(uint8_t* buf, uint32_t len) {
    return token_ != nullptr ? token_->GenerateRandom(buf, len) : CKR_TOKEN_NOT_PRESENT;
}

CK_RV Slot::GetTokenInfo(CK_TOKEN_INFO* info) {
    return token_ != nullptr ? token_->GetTokenInfo(info) : CKR_TOKEN_NOT_PRESENT;
}

CK_RV Slot::SetLabel(const char* label) {
    return token_ != nullptr ? token_->SetLabel(label) : CKR_TOKEN_NOT_PRESENT;
}

CK_RV Slot::GetLoginTimeout(uint32_t* ms) {
    if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
    return ReadLoginTimeout(ms);
}

CK_RV Slot::SetLoginTimeout(uint32_t ms) {
    if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
    const CK_RV rv = token_->SetLoginTimeout(ms);
    if (rv == CKR_OK) {
        // The cache changes only after the token has accepted the value, and under the mutex
        // because QueryLoginTimedOut reads it from other threads.
        ThreadMutexHolder hold(mutex_);
        cachedTimeoutMs_ = ms;
    }
    return rv;
}

CK_RV Slot::ReadLoginTimeout(uint32_t* ms) {
    const CK_RV rv = token_->GetLoginTimeout(ms);
    if (rv == CKR_OK && ms != nullptr) {
        // Lock calls this with mutex_ already held by the same thread, so the mutex must be
        // recursive.
        ThreadMutexHolder hold(mutex_);
        cachedTimeoutMs_ = *ms;
    }
    return rv;
}

CK_RV Slot::FormatToken(const FormatParams* params) {
    return token_ != nullptr ? token_->InitToken(params) : CKR_TOKEN_NOT_RECOGNIZED;
}

CK_RV Slot::ReloadStore() {
    if (token_ == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    IStore* store = token_->GetStore();
    if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    // Drops the cached object states; the managers built over the store stay in place.
    return store->Sync(kStoreFullReload);
}

IAuthManager* Slot::GetAuthManager() {
    return token_ != nullptr ? token_->GetAuthManager() : nullptr;
}

AlgFactory* Slot::GetAlgFactory() { return token_ != nullptr ? token_->GetAlgFactory() : nullptr; }

bool Slot::IsTokenRemoved() const {
    if (token_ == nullptr) return false;
    const vl_dev_t* device = token_->GetCurrentDevice();
    return device != nullptr && device->IsCardRemoved();
}

CK_RV Slot::RemovalAnswer(CK_RV rv) const {
    const bool cardFailure = rv == CKR_GENERAL_ERROR || rv == CKR_DEVICE_ERROR ||
                             rv == CKR_FUNCTION_FAILED || rv == CKR_TOKEN_NOT_RECOGNIZED;
    // The device is asked only after one of the four card failures. Other codes, such as
    // CKR_PIN_INCORRECT, pass unchanged even when the card is gone.
    return cardFailure && IsTokenRemoved() ? CKR_DEVICE_REMOVED : rv;
}

std::string Slot::GetReaderName() const {
    return token_ != nullptr ? token_->GetReaderName() : std::string();
}

bool Slot::IsBoundTo(vl_dev_t* device) const {
    return token_ != nullptr && token_->IsBoundTo(device);
}

// Each manager is made only if it is still missing, so repeated calls are cheap, and a call after
// CKR_HOST_MEMORY continues where the last one stopped. The two inner managers come first because
// the facades are constructed with pointers to them; Release deletes in the opposite order.
CK_RV Slot::BuildManagers() {
    ThreadMutexHolder hold(mutex_);
    if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
    IFileSystem* fs = token_->GetFileSystem();
    if (fs == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    IStore* store = token_->GetStore();
    if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    const std::string reader = token_->GetReaderName();
    if (objMgrWithStore_ == nullptr) {
        objMgrWithStore_ = new (std::nothrow) ObjMgrWithStore(kFirstObjectHandleBase, reader, store);
        if (objMgrWithStore_ == nullptr) return CKR_HOST_MEMORY;
    }
    if (contMgrFsStore_ == nullptr) {
        contMgrFsStore_ = new (std::nothrow) ContMgrFsStore(fs);
        if (contMgrFsStore_ == nullptr) return CKR_HOST_MEMORY;
    }
    if (objMgrWithCont_ == nullptr) {
        objMgrWithCont_ =
            new (std::nothrow) ObjMgrWithCont(objMgrWithStore_, contMgrFsStore_, reader);
        if (objMgrWithCont_ == nullptr) return CKR_HOST_MEMORY;
    }
    if (contMgrWithObj_ == nullptr) {
        contMgrWithObj_ =
            new (std::nothrow) ContMgrWithObj(contMgrFsStore_, objMgrWithStore_, reader);
        if (contMgrWithObj_ == nullptr) return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

ObjMgrWithCont* Slot::GetObjectManager() {
    if (BuildManagers() != CKR_OK) return nullptr;
    return objMgrWithCont_;
}

ContMgrWithObj* Slot::GetContainerManager() {
    if (BuildManagers() != CKR_OK) return nullptr;
    return contMgrWithObj_;
}

CK_RV Slot::LoadObjects() {
    const CK_RV rv = BuildManagers();
    if (rv != CKR_OK) return rv;
    // BuildManagers has succeeded, so objMgrWithCont_ is not null here.
    return objMgrWithCont_->SyncObjects(nullptr, nullptr, nullptr);
}

// Arms the timer only for a logged-in token. Otherwise it disarms it, so that a later login does
// not inherit an old start time.
void Slot::RestartLoginTimer() {
    if (token_ == nullptr) return;
    if (!token_->IsLoggedIn()) {
        loginTimerArmed_ = false;
        return;
    }
    uint32_t ms = 0;
    if (ReadLoginTimeout(&ms) != CKR_OK) ms = 0;
    ArmLoginTimer(ms);
}

void Slot::ArmLoginTimer(uint32_t ms) {
    // A time-out of 0 leaves the timer as it is.
    if (ms == 0) return;
    loginStart_ = Now();
    loginTimerArmed_ = true;
}

// Asks the token for the current time-out, which may reach the card; QueryLoginTimedOut uses the
// cached one instead.
uint32_t Slot::IsLoginTimedOut() {
    if (token_ == nullptr) return LOGIN_NO_TIMER;
    uint32_t ms = 0;
    if (ReadLoginTimeout(&ms) != CKR_OK) ms = 0;
    return TimedOutAnswer(ms);
}

uint32_t Slot::QueryLoginTimedOut() {
    ThreadMutexHolder hold(mutex_);
    if (token_ == nullptr) return LOGIN_NO_TIMER;
    return TimedOutAnswer(cachedTimeoutMs_);
}

// Callers must have checked token_, which is used here without a test. The login state is asked
// last, only once the time has run out.
uint32_t Slot::TimedOutAnswer(uint32_t ms) {
    if (ms == 0 || !loginTimerArmed_) return LOGIN_NO_TIMER;
    const double elapsed = difftime(Now(), loginStart_);
    // Whole seconds, rounded down, and the limit itself is still in time: 1500 ms gives a limit of
    // 1, so an elapsed time of 1 second passes and 2 seconds time out.
    const double limit = static_cast<double>(ms / 1000u);
    return (elapsed > limit && token_->IsLoggedIn()) ? LOGIN_TIMED_OUT : LOGIN_NOT_TIMED_OUT;
}

bool Slot::IsCorrectStore(uint32_t value) {
    assert(NULL != token_);
    return token_->IsCorrectStore(value, 0);
}
