/*
 * Counts library initialisation and supplies the environment lock around it. CreateEnvLock has to
 * run first, since LockP11EnvHolder on an environment without a mutex locks nothing; Initialize
 * and Finalize then run inside such a holder.
 */
#include "p11/p11_env.h"

#include "common/util/thread_mutex.h"

P11Mutex::~P11Mutex() { Destroy(); }

void P11Mutex::CreateInternal() {
    if (threadMutex_ == nullptr) threadMutex_ = new ThreadMutex;
}

CK_RV P11Mutex::Lock() {
    if (threadMutex_ != nullptr) threadMutex_->Lock();
    return CKR_OK;
}

CK_RV P11Mutex::Unlock() {
    if (threadMutex_ != nullptr) threadMutex_->Unlock();
    return CKR_OK;
}

CK_RV P11Mutex::Destroy() {
    delete threadMutex_;
    // Reset so that the destructor's own Destroy after an explicit one deletes null, which does
    // nothing.
    threadMutex_ = nullptr;
    return CKR_OK;
}

CK_RV CP11Env::Initialize() {
    // Load and store are separate atomic steps; the environment lock makes them one.
    if (initCount_.load() >= 1) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    initCount_.store(1);
    return CKR_OK;
}

CK_RV CP11Env::Finalize() {
    const int64_t count = initCount_.load();
    if (count <= 0) return CKR_CRYPTOKI_NOT_INITIALIZED;
    initCount_.store(count - 1);
    return CKR_OK;
}

CK_RV CP11Env::SetInitArgs(const CK_C_INITIALIZE_ARGS* args) const {
    if (args == nullptr) return CKR_OK;
    const CK_C_INITIALIZE_ARGS empty{};
    const bool allZero = args->CreateMutex == empty.CreateMutex &&
                         args->DestroyMutex == empty.DestroyMutex &&
                         args->LockMutex == empty.LockMutex &&
                         args->UnlockMutex == empty.UnlockMutex && args->flags == 0 &&
                         args->pReserved == nullptr;
    if (allZero) return CKR_OK;
    if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    constexpr CK_FLAGS kThreadingFlags = CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK;
    // With the flag values 1 and 2, flags 4 is refused, while 6 passes because one known bit is
    // enough.
    if (args->flags != 0 && (args->flags & kThreadingFlags) == 0) return CKR_ARGUMENTS_BAD;
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    // All four callbacks or none: three given answers CKR_ARGUMENTS_BAD.
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

void CP11Env::CreateEnvLock() { envLock_.CreateInternal(); }

LockP11EnvHolder::LockP11EnvHolder(CP11Env* env) : heldEnv_(env) {
    if (heldEnv_ != nullptr) heldEnv_->EnvLock().Lock();
}

LockP11EnvHolder::~LockP11EnvHolder() {
    if (heldEnv_ != nullptr) heldEnv_->EnvLock().Unlock();
}
