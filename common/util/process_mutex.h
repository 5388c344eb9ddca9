// A recursive mutex shared between processes, held in a System V semaphore
// set of one semaphore, and thin helpers on single semaphores used as
// counting signals between processes.
//
// Names are plain: the caller's user id is appended (see ipc_name.h), sets
// are created with mode 0600, and a set of that name owned by another user
// is refused. Every semaphore operation uses SEM_UNDO, so the system gives a
// mutex back when its holder dies.
//
// Results are IpcResultCode values: IPC_OK, IPC_EXISTS (Create: the set
// exists), IPC_NOT_FOUND (no set of that name), IPC_BAD_NAME (no usable key,
// or the set of that name belongs to another user), IPC_NOT_OPEN,
// IPC_SYSCALL_FAILED.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/util/thread_mutex.h"  // CounterStep

class CProcessMutex {
public:
    CProcessMutex() = default;
    virtual ~CProcessMutex();
    CProcessMutex(const CProcessMutex&) = delete;
    CProcessMutex& operator=(const CProcessMutex&) = delete;

    // Opens the existing set of that name; waits briefly for a fresh set's
    // creator to finish setting it up. Already open: IPC_OK.
    int32_t Open(const std::string& name);
    // Creates the set (value 0, free) and registers its key with the
    // notification service. IPC_EXISTS when the set exists or this object is
    // open already.
    int32_t Create(const std::string& name);

    // Recursive for the holding thread; other threads and processes wait.
    int32_t Lock();
    // As Lock, but a mutex held elsewhere answers IPC_SYSCALL_FAILED at once.
    int32_t TryLock();
    // Gives one level back; a thread that does not hold the mutex changes
    // nothing (IPC_OK).
    int32_t Unlock();

    // Forgets the set without removing it.
    int32_t Close();
    // Removes the set of that name, which need not be open here.
    int32_t Remove(const std::string& name);
    // Removes the open set and closes this object.
    int32_t Destroy();

    bool IsOpen() const { return setId_ != -1; }

private:
    int32_t LockImpl(bool noWait);
    bool HeldByCaller() const;

    int32_t setId_ = -1;
    // The holding thread of this process; owned_ says whether owner_ is valid.
    std::atomic<pthread_t> owner_{};
    std::atomic<bool> owned_{false};
    int32_t count_ = 0;  // touched only by the holder
    bool created_ = false;
};

// Opens the mutex of that name, creating it when there is none; also
// succeeds when another process creates it at the same moment.
int32_t OpenOrCreateProcessMutex(CProcessMutex& mutex, const std::string& name);

// Single-semaphore helpers. A set id of -1 stands for failure or none.
int32_t SemCreate(const std::string& name);   // new set, value 0
int32_t SemOpen(const std::string& name);     // existing set of the caller
int32_t SemWait(int32_t semId);               // one -1, blocking
int32_t SemWaitAll(const int32_t* semIds, int32_t count);
int32_t SemPost(int32_t semId);               // one +1
int32_t SemRemove(int32_t semId);             // -1 is ignored
int32_t SemClose(int32_t semId);              // nothing to release

// Changes *counter by one under the process mutex of that name (opened or
// created for the call, closed afterwards without removal): 1 on success,
// 0 on failure.
int32_t AdjustCounterProcessLocked(const std::string& name, int32_t* counter, CounterStep step);
