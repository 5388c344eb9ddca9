/*
 * Maps System V shared segments under per-user keys and hands them out under a named process
 * mutex. CShareMem finds or creates a segment, and both paths end in AttachAndClear, which checks
 * the owner and wipes contents that no other process is attached to. CMutexShareMem takes its
 * mutex first and maps afterwards, counting its locks so that each one is given back once.
 * MutexShareMemHolder ties one such lock to a scope.
 */
#include "common/util/share_mem.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include "common/result_codes.h"
#include "common/util/convert.h"  // kIpcKeyUnusable
#include "common/util/ipc_name.h"

namespace {

constexpr int kIpcMode = 0600;
// shmat reports failure with this value, not with a null pointer.
void* const kAttachFailed = reinterpret_cast<void*>(-1);

}  // namespace

CShareMem::~CShareMem() { Detach(); }

// Attaches segId_, checks the owner and clears the segment when this is the
// only process attached. On failure nothing stays attached.
int32_t CShareMem::AttachAndClear(const std::string& plainName) {
    shmid_ds ds{};
    if (shmctl(segId_, IPC_STAT, &ds) != 0) return IPC_SYSCALL_FAILED;
    // Checked before shmat, so that a segment of another user is never mapped.
    if (!IpcOwnedByCaller(ds.shm_perm.uid, ds.shm_perm.cuid)) return IPC_BAD_NAME;
    void* addr = shmat(segId_, nullptr, 0);
    if (addr == kAttachFailed) return IPC_SYSCALL_FAILED;
    // Read again because shm_nattch must now include this mapping: a count of 1 then means that no
    // other attachment exists.
    if (shmctl(segId_, IPC_STAT, &ds) != 0) {
        shmdt(addr);
        return IPC_SYSCALL_FAILED;
    }
    const size_t size = ds.shm_segsz;
    if (ds.shm_nattch == 1) {
        size_t clear = size;
        // The notification registry outlives the processes that use it.
        if (plainName == kSemKeyRegistrySegmentName) {
            // A registry segment of 4096 bytes has its first 3072 cleared; one of 1024 bytes or
            // less is left as it is.
            clear = size > kSemKeyRegistryTailBytes ? size - kSemKeyRegistryTailBytes : 0;
        }
        std::memset(addr, 0, clear);
    }
    addr_ = addr;
    size_ = size;
    return IPC_OK;
}

int32_t CShareMem::Open(const std::string& name, int /*sizeUnused*/) {
    if (addr_ != nullptr) return IPC_EXISTS;
    const int32_t key = IpcUserKey(name);
    if (key == kIpcKeyUnusable) return IPC_BAD_NAME;
    // Size 0 without IPC_CREAT only looks up an existing segment and accepts any size.
    const int segId = shmget(key, 0, 0);
    if (segId < 0) return IPC_SYSCALL_FAILED;
    segId_ = segId;
    const int32_t rc = AttachAndClear(name);
    if (rc != IPC_OK) segId_ = -1;
    return rc;
}

int32_t CShareMem::Create(const std::string& name, int size) {
    if (addr_ != nullptr) return IPC_EXISTS;
    if (size <= 0) return IPC_BAD_NAME;
    const int32_t key = IpcUserKey(name);
    if (key == kIpcKeyUnusable) return IPC_BAD_NAME;
    const int segId = shmget(key, static_cast<size_t>(size), IPC_CREAT | IPC_EXCL | kIpcMode);
    if (segId < 0) return errno == EEXIST ? IPC_EXISTS : IPC_SYSCALL_FAILED;
    segId_ = segId;
    if (AttachAndClear(name) != IPC_OK) {
        // The segment was made by this call, so it is removed again rather than left behind
        // without a user.
        shmctl(segId_, IPC_RMID, nullptr);
        segId_ = -1;
        return IPC_SYSCALL_FAILED;
    }
    return IPC_OK;
}

int32_t CShareMem::Detach() {
    if (addr_ == nullptr) return IPC_OK;
    if (shmdt(addr_) != 0) return IPC_SYSCALL_FAILED;
    addr_ = nullptr;
    size_ = 0;
    return IPC_OK;
}

// Unmaps first, and keeps segId_ when the removal fails so that a later call can try again. The
// kernel frees the memory only after the last process has detached.
int32_t CShareMem::Destroy() {
    if (Detach() != IPC_OK) return IPC_SYSCALL_FAILED;
    if (segId_ == -1) return IPC_SYSCALL_FAILED;
    if (shmctl(segId_, IPC_RMID, nullptr) != 0) return IPC_SYSCALL_FAILED;
    segId_ = -1;
    return IPC_OK;
}

CMutexShareMem::CMutexShareMem(const std::string& segmentName, const std::string& mutexName,
                               int32_t size)
    : segmentName_(segmentName), size_(size), mutexName_(mutexName) {}

CMutexShareMem::~CMutexShareMem() {
    if (lockCount_ > 0) Sync();
    // The mutex is locked once per counted lock, so it takes as many unlocks before another
    // process can enter.
    for (; lockCount_ > 0; --lockCount_) mutex_.Unlock();
    mutex_.Close();
    segment_.Detach();
}

// Runs with the mutex held. On a nested lock Open answers IPC_EXISTS because the segment is
// already mapped, and the existing address is used again after the size check.
void* CMutexShareMem::Map() {
    int32_t rc = segment_.Open(segmentName_, size_);
    if (rc != IPC_OK && rc != IPC_EXISTS) {
        rc = segment_.Create(segmentName_, size_);
        if (rc == IPC_OK) {
            if (segment_.GetAddr() == nullptr) return nullptr;
            std::memset(segment_.GetAddr(), 0, segment_.GetSize());
            Sync();
        } else if (rc == IPC_EXISTS) {
            // Another process made it between the two calls.
            rc = segment_.Open(segmentName_, size_);
        }
        if (rc != IPC_OK) return nullptr;
    }
    // A segment left by another build with a smaller size is not used.
    if (size_ <= 0 || segment_.GetSize() < static_cast<size_t>(size_)) return nullptr;
    return segment_.GetAddr();
}

// The mutex comes before the mapping, so processes using the same mutex name cannot interleave
// their create, attach count and clearing steps.
void* CMutexShareMem::TakeLock() {
    if (OpenOrCreateProcessMutex(mutex_, mutexName_) != IPC_OK) return nullptr;
    if (mutex_.Lock() != IPC_OK) return nullptr;
    ++lockCount_;
    void* addr = Map();
    if (addr == nullptr) {
        // A failed Lock holds nothing, so that no caller has to give it back.
        --lockCount_;
        mutex_.Unlock();
    }
    return addr;
}

void* CMutexShareMem::Lock() { return TakeLock(); }

void* CMutexShareMem::Acquire() { return TakeLock(); }

int32_t CMutexShareMem::Unlock() {
    // A surplus call succeeds without touching the mutex, which keeps lockCount_ from wrapping
    // below 0.
    if (lockCount_ == 0) return IPC_OK;
    Sync();
    --lockCount_;
    return mutex_.Unlock();
}

int32_t CMutexShareMem::Release() {
    if (lockCount_ == 0) return IPC_OK;
    --lockCount_;
    return mutex_.Unlock();
}

MutexShareMemHolder::~MutexShareMemHolder() {
    if (!locked_) return;
    if (access_ == Access::kLock) {
        mem_.Unlock();
    } else {
        mem_.Release();
    }
}

void* MutexShareMemHolder::Get() {
    if (locked_) return addr_;
    addr_ = (access_ == Access::kLock) ? mem_.Lock() : mem_.Acquire();
    // Set only on success, so the destructor gives back exactly what was taken and a failed Get
    // can be repeated.
    locked_ = addr_ != nullptr;
    return addr_;
}
