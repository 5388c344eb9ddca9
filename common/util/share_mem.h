// Named System V shared segments, alone or under a named process mutex.
//
// Names are plain: the caller's user id is appended (see ipc_name.h),
// segments are created with mode 0600, and a segment of that name owned by
// another user is refused. A segment is zeroed whenever a process maps it
// while no other process has it attached; the notification registry segment
// (plain name kSemKeyRegistrySegmentName) keeps its last
// kSemKeyRegistryTailBytes, the semaphore-key registry.
//
// CShareMem results are IpcResultCode values: IPC_OK, IPC_EXISTS (already
// mapped here; Create: the segment exists), IPC_BAD_NAME (unusable name or
// size, or a segment of another user), IPC_SYSCALL_FAILED.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/util/process_mutex.h"

constexpr char kSemKeyRegistrySegmentName[] = "VL_TORVIK_PROCESS_NOTIFY_SHM";
constexpr size_t kSemKeyRegistryTailBytes = 1024;

class CShareMem {
public:
    CShareMem() = default;
    virtual ~CShareMem();  // detaches
    CShareMem(const CShareMem&) = delete;
    CShareMem& operator=(const CShareMem&) = delete;

    // Maps the existing segment of that name, whatever its size.
    int32_t Open(const std::string& name, int sizeUnused);
    // Creates a segment of size bytes and maps it.
    int32_t Create(const std::string& name, int size);

    void* GetAddr() const { return addr_; }
    // The size of the mapped segment in bytes; 0 when nothing is mapped.
    size_t GetSize() const { return addr_ != nullptr ? size_ : 0; }

    // Unmaps; the segment and its id stay.
    int32_t Detach();
    // Unmaps and removes the segment.
    int32_t Destroy();

private:
    int32_t AttachAndClear(const std::string& plainName);

    int32_t segId_ = -1;
    void* addr_ = nullptr;
    size_t size_ = 0;
};

// A segment handed out under a named process mutex. Lock takes the mutex
// (creating it when needed) and maps the segment (creating and zeroing it
// when needed); each Unlock gives one lock back; the mapping lasts until the
// object is destroyed. The destructor gives back every lock still held.
// Use it from the thread that locks it, through MutexShareMemHolder.
class CMutexShareMem {
public:
    CMutexShareMem(const std::string& segmentName, const std::string& mutexName, int32_t size);
    ~CMutexShareMem();
    CMutexShareMem(const CMutexShareMem&) = delete;
    CMutexShareMem& operator=(const CMutexShareMem&) = delete;

    // The segment's address under the mutex, or NULL, in which case no lock
    // is held.
    void* Lock();
    int32_t Unlock();
    // The same pair without the synchronisation step.
    void* Acquire();
    int32_t Release();

    // The size the segment is created with; a mapped segment is never
    // smaller.
    int32_t Size() const { return size_; }

private:
    void* Map();
    int32_t Sync() { return 1; }
    void* TakeLock();

    std::string segmentName_;
    CShareMem segment_;
    int32_t size_;
    std::string mutexName_;
    CProcessMutex mutex_;
    uint32_t lockCount_ = 0;
};

// Holds one lock of a CMutexShareMem from the first Get to the end of the
// scope. A holder whose Get was never called gives nothing back.
class MutexShareMemHolder {
public:
    enum class Access { kLock, kAcquire };

    explicit MutexShareMemHolder(CMutexShareMem& mem, Access access = Access::kLock)
        : mem_(mem), access_(access) {}
    ~MutexShareMemHolder();
    MutexShareMemHolder(const MutexShareMemHolder&) = delete;
    MutexShareMemHolder& operator=(const MutexShareMemHolder&) = delete;

    // Takes the lock on first use and answers the segment's address; after
    // a success later calls answer the same address, after a failure (NULL)
    // they try again.
    void* Get();

private:
    CMutexShareMem& mem_;
    Access access_;
    bool locked_ = false;
    void* addr_ = nullptr;
};
