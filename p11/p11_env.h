// The library environment: the initialisation count of this process and the
// lock under which it changes.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/p11_types.h"

class ThreadMutex;

// The environment lock: a recursive in-process mutex made on demand.
class P11Mutex {
public:
    P11Mutex() = default;
    virtual ~P11Mutex();
    P11Mutex(const P11Mutex&) = delete;
    P11Mutex& operator=(const P11Mutex&) = delete;

    // Makes the mutex (once).
    void CreateInternal();
    CK_RV Lock();
    CK_RV Unlock();
    // Deletes the mutex; a later Lock or Unlock does nothing.
    CK_RV Destroy();

private:
    ThreadMutex* threadMutex_ = nullptr;
};

class CP11Env {
public:
    CP11Env() = default;
    virtual ~CP11Env() = default;
    CP11Env(const CP11Env&) = delete;
    CP11Env& operator=(const CP11Env&) = delete;

    // Read without the lock.
    bool IsInitialized() const { return initCount_.load() > 0; }
    // Both run under the environment lock (LockP11EnvHolder).
    CK_RV Initialize();
    CK_RV Finalize();
    // Checks the arguments of C_Initialize; the module always uses its own
    // locking and threads, whatever the caller offers.
    CK_RV SetInitArgs(const CK_C_INITIALIZE_ARGS* args) const;
    void CreateEnvLock();

    P11Mutex& EnvLock() { return envLock_; }

private:
    std::atomic<int64_t> initCount_{0};
    P11Mutex envLock_;
};

// Holds the environment lock of an environment for the lifetime of the scope.
class LockP11EnvHolder {
public:
    explicit LockP11EnvHolder(CP11Env* env);
    virtual ~LockP11EnvHolder();
    LockP11EnvHolder(const LockP11EnvHolder&) = delete;
    LockP11EnvHolder& operator=(const LockP11EnvHolder&) = delete;

private:
    CP11Env* heldEnv_;
};
