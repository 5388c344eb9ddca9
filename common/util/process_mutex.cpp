#include "common/util/process_mutex.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

#include "common/result_codes.h"
#include "common/util/convert.h"  // kIpcKeyUnusable
#include "common/util/ipc_name.h"
#include "common/util/sem_key_registry.h"

namespace {

// Linux leaves the fourth argument of semctl to the caller.
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

constexpr int kIpcMode = 0600;
constexpr int kCreatorWaitRounds = 100;
constexpr useconds_t kCreatorWaitPauseUs = 20;
constexpr useconds_t kReleasePauseUs = 1;

int SemOpRetrying(int semId, sembuf* ops, size_t count) {
    int r;
    do {
        r = semop(semId, ops, count);
    } while (r != 0 && errno == EINTR);
    return r;
}

bool StatSet(int semId, semid_ds* ds) {
    semun arg;
    arg.buf = ds;
    return semctl(semId, 0, IPC_STAT, arg) == 0;
}

// Checks the owner of an existing set and waits, a bounded while, for its
// creator to finish setting it up: a set that no semop has touched yet may
// still be waiting for its first value. IPC_OK, IPC_BAD_NAME for a set of
// another user, IPC_SYSCALL_FAILED when the set cannot be read.
int32_t AdoptExistingSet(int semId) {
    semid_ds ds{};
    if (!StatSet(semId, &ds)) return IPC_SYSCALL_FAILED;
    if (!IpcOwnedByCaller(ds.sem_perm.uid, ds.sem_perm.cuid)) return IPC_BAD_NAME;
    for (int round = 0; round < kCreatorWaitRounds; ++round) {
        if (!StatSet(semId, &ds)) return IPC_SYSCALL_FAILED;
        if (ds.sem_otime != 0) break;
        usleep(kCreatorWaitPauseUs);
    }
    return IPC_OK;
}

}  // namespace

CProcessMutex::~CProcessMutex() { Close(); }

bool CProcessMutex::HeldByCaller() const {
    return owned_.load() && pthread_equal(owner_.load(), pthread_self());
}

int32_t CProcessMutex::Open(const std::string& name) {
    if (IsOpen()) return IPC_OK;
    const int32_t key = IpcUserKey(name);
    if (key == kIpcKeyUnusable) return IPC_BAD_NAME;
    const int semId = semget(key, 0, kIpcMode);
    if (semId < 0) return IPC_NOT_FOUND;
    const int32_t rc = AdoptExistingSet(semId);
    if (rc != IPC_OK) return rc;
    setId_ = semId;
    return IPC_OK;
}

int32_t CProcessMutex::Create(const std::string& name) {
    if (IsOpen()) return IPC_EXISTS;
    const int32_t key = IpcUserKey(name);
    if (key == kIpcKeyUnusable) return IPC_BAD_NAME;
    const int semId = semget(key, 1, IPC_CREAT | IPC_EXCL | kIpcMode);
    if (semId < 0) return errno == EEXIST ? IPC_EXISTS : IPC_SYSCALL_FAILED;
    setId_ = semId;
    if (!RegisterSemKey(name)) return IPC_SYSCALL_FAILED;
    unsigned short values[1] = {0};
    semun arg;
    arg.array = values;
    if (semctl(setId_, 0, SETALL, arg) != 0) return IPC_SYSCALL_FAILED;
    created_ = true;
    return IPC_OK;
}

int32_t CProcessMutex::LockImpl(bool noWait) {
    if (!IsOpen()) return IPC_NOT_OPEN;
    if (HeldByCaller()) {
        ++count_;
        return IPC_OK;
    }
    // Wait until the value is 0, then take it to 1, in one step.
    sembuf ops[2] = {};
    ops[0].sem_num = 0;
    ops[0].sem_op = 0;
    ops[0].sem_flg = static_cast<short>(noWait ? IPC_NOWAIT : 0);
    ops[1].sem_num = 0;
    ops[1].sem_op = 1;
    ops[1].sem_flg = SEM_UNDO;
    if (SemOpRetrying(setId_, ops, 2) != 0) {
        if (!noWait) {
            std::fprintf(stderr, "common/util/process_mutex  semop  errno = %#0x m_hMutex = %d\n",
                         static_cast<unsigned>(errno), setId_);
        }
        return IPC_SYSCALL_FAILED;
    }
    owner_.store(pthread_self());
    owned_.store(true);
    count_ = 1;
    return IPC_OK;
}

int32_t CProcessMutex::Lock() { return LockImpl(false); }

int32_t CProcessMutex::TryLock() { return LockImpl(true); }

int32_t CProcessMutex::Unlock() {
    if (!IsOpen()) return IPC_NOT_OPEN;
    if (!HeldByCaller() || count_ == 0) return IPC_OK;
    if (--count_ > 0) return IPC_OK;
    owned_.store(false);
    // Lock waits for the value to reach zero, so its waiters are counted by
    // GETZCNT. Taken before the release: the kernel hands the mutex to a
    // waiter during the release itself.
    const bool othersWait = semctl(setId_, 0, GETZCNT) > 0;
    // Without waiting: a value already at 0 (nothing to give back) makes the
    // operation fail with EAGAIN and change nothing, which spares a GETVAL.
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = -1;
    op.sem_flg = static_cast<short>(SEM_UNDO | IPC_NOWAIT);
    if (SemOpRetrying(setId_, &op, 1) != 0) {
        return errno == EAGAIN ? IPC_OK : IPC_SYSCALL_FAILED;
    }
    // The pause lets a waiter in before this thread locks again; with
    // nobody waiting it only costs time (the timer slack makes even a 1 us
    // sleep last tens of microseconds).
    if (othersWait) usleep(kReleasePauseUs);
    return IPC_OK;
}

int32_t CProcessMutex::Close() {
    setId_ = -1;
    owned_.store(false);
    count_ = 0;
    return IPC_OK;
}

int32_t CProcessMutex::Remove(const std::string& name) {
    const int32_t key = IpcUserKey(name);
    if (key == kIpcKeyUnusable) return IPC_BAD_NAME;
    const int semId = semget(key, 0, 0);
    if (semId < 0) return IPC_NOT_FOUND;
    semid_ds ds{};
    if (!StatSet(semId, &ds)) return IPC_SYSCALL_FAILED;
    if (!IpcOwnedByCaller(ds.sem_perm.uid, ds.sem_perm.cuid)) return IPC_BAD_NAME;
    if (semctl(semId, 0, IPC_RMID) != 0) return IPC_SYSCALL_FAILED;
    created_ = false;
    return IPC_OK;
}

int32_t CProcessMutex::Destroy() {
    if (!IsOpen()) return IPC_NOT_OPEN;
    if (semctl(setId_, 0, IPC_RMID) != 0) return IPC_SYSCALL_FAILED;
    created_ = false;
    return Close();
}

int32_t OpenOrCreateProcessMutex(CProcessMutex& mutex, const std::string& name) {
    int32_t rc = mutex.Open(name);
    if (rc == IPC_OK) return rc;
    rc = mutex.Create(name);
    // Another process may have made the set between the two calls.
    if (rc == IPC_EXISTS) rc = mutex.Open(name);
    return rc;
}

int32_t SemCreate(const std::string& name) {
    const int32_t key = IpcUserKey(name);
    if (key == kIpcKeyUnusable) return -1;
    const int semId = semget(key, 1, IPC_CREAT | IPC_EXCL | kIpcMode);
    if (semId < 0) return -1;
    semun arg;
    arg.val = 0;
    if (semctl(semId, 0, SETVAL, arg) != 0) {
        semctl(semId, 0, IPC_RMID);
        return -1;
    }
    return semId;
}

int32_t SemOpen(const std::string& name) {
    const int32_t key = IpcUserKey(name);
    if (key == kIpcKeyUnusable) return -1;
    const int semId = semget(key, 1, kIpcMode);
    if (semId < 0) return -1;
    return AdoptExistingSet(semId) == IPC_OK ? semId : -1;
}

int32_t SemWait(int32_t semId) {
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = -1;
    op.sem_flg = SEM_UNDO;
    return SemOpRetrying(semId, &op, 1) == 0 ? IPC_OK : IPC_SYSCALL_FAILED;
}

int32_t SemWaitAll(const int32_t* semIds, int32_t count) {
    if (count > 0 && semIds == nullptr) return IPC_SYSCALL_FAILED;
    for (int32_t i = 0; i < count; ++i) {
        if (SemWait(semIds[i]) != IPC_OK) return IPC_SYSCALL_FAILED;
    }
    return IPC_OK;
}

int32_t SemPost(int32_t semId) {
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = 1;
    op.sem_flg = SEM_UNDO;
    return semop(semId, &op, 1) == 0 ? IPC_OK : IPC_SYSCALL_FAILED;
}

int32_t SemRemove(int32_t semId) {
    if (semId == -1) return IPC_OK;
    return semctl(semId, 0, IPC_RMID) == 0 ? IPC_OK : IPC_SYSCALL_FAILED;
}

int32_t SemClose(int32_t /*semId*/) { return IPC_OK; }

int32_t AdjustCounterProcessLocked(const std::string& name, int32_t* counter, CounterStep step) {
    if (counter == nullptr) return 0;
    CProcessMutex mutex;
    if (OpenOrCreateProcessMutex(mutex, name) != IPC_OK) return 0;
    if (mutex.Lock() != IPC_OK) return 0;
    const uint32_t delta = (step == CounterStep::kIncrement) ? 1u : 0xFFFFFFFFu;
    *counter = static_cast<int32_t>(static_cast<uint32_t>(*counter) + delta);
    return mutex.Unlock() == IPC_OK ? 1 : 0;
}
