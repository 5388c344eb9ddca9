/*
 * Passes short messages (name, code, value) between the listed processes of one user. Broadcast
 * writes the message into a shared segment, posts the receive semaphore of the other listed
 * processes and waits for their acknowledgements; the listener thread in each receiver copies the
 * message, acknowledges it and hands it to its listener. The segment also holds the process list,
 * and a second segment records semaphore keys so that leftover sets can be removed. Locks are
 * taken in the order sender mutex, notify segment, key registry. Start registers before it runs
 * the thread, and Stop removes the semaphores after the thread.
 */
#include "common/util/process_notify.h"

#include <errno.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/product_config.h"
#include "common/result_codes.h"
#include "common/util/ipc_name.h"

namespace {

const char kNamePrefix[] = "VL_TORVIK_PROCESS_NOTIFY_";
const char kSegmentPrefix[] = "VL_TORVIK_PROCESS_NOTIFY_SHM_";
const char kMutexPrefix[] = "VL_TORVIK_PROCESS_NOTIFY_MUTEX_";
const char kSenderMutexPrefix[] = "VL_TORVIK_PROCESS_NOTIFY_SENDER_";
const char kRecvSuffix[] = "_recv";
const char kSendSuffix[] = "_send";
const char kCancelSuffix[] = "_cancel";
// Roles of a process's three sets: _recv counts messages posted to it, _send its acknowledgements,
// and _cancel lets its listener finish on Stop.
const char* const kSemSuffixes[] = {kRecvSuffix, kSendSuffix, kCancelSuffix};

// The registry of notification semaphore keys, common to every build.
const char kRegistryMutexName[] = "VL_TORVIK_PROCESS_NOTIFY_MUTEX";
constexpr int32_t kRegistrySegmentSize = 4096;
constexpr size_t kRegistryOffset = 3072;
constexpr size_t kRegistryBytes = 512;
// The count and 127 keys of 4 bytes fill kRegistryBytes exactly: 4 + 127 * 4 = 512. Raising one
// means raising the other.
constexpr int32_t kRegistryMaxKeys = 127;

// Layout of the notify segment: the message area, then the process count
// and the process ids, entry i at kProcessListOffset + 4 i (i from 1).
constexpr size_t kProcessListOffset = 2048;
// Message: length L = n + 9, n name bytes, a zero byte, code, value.
constexpr size_t kMessageFixedBytes = 9;
constexpr size_t kLengthFieldBytes = 4;
// Offsets of the code and the value behind the name.
constexpr size_t kCodeAfterName = 1;
constexpr size_t kValueAfterName = 5;
// Bytes of one entry of the process list or the key registry.
constexpr size_t kEntryBytes = 4;

constexpr int kIpcMode = 0600;
constexpr int kListenerStopMs = 3000;
// Start's answer when the listener thread cannot be started.
constexpr int32_t kThreadNotStarted = 1;

// Linux leaves the fourth argument of semctl to the caller.
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// A key can lead to a set made by another user, so the owner is checked before a set is used or
// removed.
bool StatOwnSet(int semId) {
    semid_ds ds{};
    semun arg;
    arg.buf = &ds;
    return semctl(semId, 0, IPC_STAT, arg) == 0 && IpcOwnedByCaller(ds.sem_perm.uid, ds.sem_perm.cuid);
}

// memcpy, because the offset need not be aligned: a two-letter name puts the code at byte 4 + 2 +
// 1 = 7.
int32_t ReadInt(const uint8_t* base, size_t offset) {
    int32_t v;
    memcpy(&v, base + offset, sizeof(v));
    return v;
}

void WriteInt(uint8_t* base, size_t offset, int32_t v) { memcpy(base + offset, &v, sizeof(v)); }

// The process list of the notify segment.
class ProcessList {
public:
    explicit ProcessList(void* seg) : base_(static_cast<uint8_t*>(seg)) {}

    int32_t Count() const {
        const int32_t n = ReadInt(base_, kProcessListOffset);
        // The count comes from shared memory; clamping it keeps the loops and offsets built on it
        // within the list.
        if (n < 0) return 0;
        return n > CProcessNotify::kMaxProcesses ? CProcessNotify::kMaxProcesses : n;
    }
    pid_t At(int32_t i) const { return ReadInt(base_, kProcessListOffset + kEntryBytes * i); }
    // Does not check for room: the caller must hold the segment and have seen Count() below
    // kMaxProcesses.
    void Append(pid_t pid) {
        const int32_t n = Count() + 1;
        WriteInt(base_, kProcessListOffset + kEntryBytes * n, pid);
        WriteInt(base_, kProcessListOffset, n);
    }
    // Closes the gap so that entries 1 to n stay contiguous: removing 20 from 10, 20, 30 leaves
    // 10, 30, 0 and a count of 2. Entries behind the removed one change their index, which matters
    // to a caller looping over the list.
    bool Remove(pid_t pid) {
        const int32_t n = Count();
        for (int32_t i = 1; i <= n; ++i) {
            if (At(i) != pid) continue;
            for (int32_t j = i; j < n; ++j) WriteInt(base_, kProcessListOffset + kEntryBytes * j, At(j + 1));
            WriteInt(base_, kProcessListOffset + kEntryBytes * n, 0);
            WriteInt(base_, kProcessListOffset, n - 1);
            return true;
        }
        return false;
    }

private:
    uint8_t* base_;
};

// The key registry in the common segment, under its own mutex.
class KeyRegistry {
public:
    // holder_ is built on mem_, so mem_ must stay declared before it; it is then also destroyed
    // after it.
    KeyRegistry()
        : mem_(kSemKeyRegistrySegmentName, kRegistryMutexName, kRegistrySegmentSize),
          holder_(mem_) {}

    // Must succeed before the other methods are called, as they use base_ unchecked.
    bool Open() {
        base_ = static_cast<uint8_t*>(holder_.Get());
        return base_ != nullptr;
    }
    int32_t Count() const {
        const int32_t n = ReadInt(base_, kRegistryOffset);
        if (n < 0) return 0;
        return n > kRegistryMaxKeys ? kRegistryMaxKeys : n;
    }
    int32_t At(int32_t i) const { return ReadInt(base_, kRegistryOffset + kEntryBytes * i); }
    bool Contains(int32_t key) const {
        for (int32_t i = 1, n = Count(); i <= n; ++i)
            if (At(i) == key) return true;
        return false;
    }
    bool Add(int32_t key) {
        const int32_t n = Count();
        if (n >= kRegistryMaxKeys) return false;
        WriteInt(base_, kRegistryOffset + kEntryBytes * (n + 1), key);
        WriteInt(base_, kRegistryOffset, n + 1);
        return true;
    }
    // Shifts later keys down as ProcessList::Remove does; a key that is not recorded changes
    // nothing.
    void Remove(int32_t key) {
        const int32_t n = Count();
        for (int32_t i = 1; i <= n; ++i) {
            if (At(i) != key) continue;
            for (int32_t j = i; j < n; ++j) WriteInt(base_, kRegistryOffset + kEntryBytes * j, At(j + 1));
            WriteInt(base_, kRegistryOffset + kEntryBytes * n, 0);
            WriteInt(base_, kRegistryOffset, n - 1);
            return;
        }
    }
    void Clear() { memset(base_ + kRegistryOffset, 0, kRegistryBytes); }

private:
    CMutexShareMem mem_;
    MutexShareMemHolder holder_;
    uint8_t* base_ = nullptr;
};

bool EndsWith(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Names of the per-process notification semaphores; only these are
// recorded, since only these are ever removed.
bool IsNotifySemName(const std::string& name) {
    // The prefix alone is not enough, since the names of the segment and the two mutexes begin
    // with it too; the suffix tells the semaphores apart.
    if (name.compare(0, strlen(kNamePrefix), kNamePrefix) != 0) return false;
    for (const char* suffix : kSemSuffixes)
        if (EndsWith(name, suffix)) return true;
    return false;
}

// Opens the registry once for the whole batch. If that fails, the keys simply stay recorded.
void UnregisterSemKeys(const std::vector<int32_t>& keys) {
    KeyRegistry registry;
    if (!registry.Open()) return;
    for (int32_t key : keys) registry.Remove(key);
}

// The caller's existing set of that plain name, or -1; never waits.
int OpenNotifySem(const std::string& name) {
    const int32_t key = IpcUserKey(name);
    if (key == -1) return -1;
    // Asking for 0 semaphores without IPC_CREAT finds an existing set only. SemOpen would not do
    // here: it polls up to 100 times for a first semop, which a set nobody has posted to yet has
    // not had.
    const int semId = semget(key, 0, kIpcMode);
    if (semId < 0) return -1;
    return StatOwnSet(semId) ? semId : -1;
}

// The notification semaphores count messages and acknowledgements between
// processes, so their operations are made without SEM_UNDO: an undo record
// would hand a post back when the poster exits and stops the poster once it
// has made some 32000 posts.
int SignalPost(int semId) {
    sembuf op{};
    op.sem_op = 1;
    return semop(semId, &op, 1) == 0 ? IPC_OK : IPC_SYSCALL_FAILED;
}

int SignalWait(int semId) {
    sembuf op{};
    op.sem_op = -1;
    int r;
    do {
        r = semop(semId, &op, 1);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? IPC_OK : IPC_SYSCALL_FAILED;
}

// Waits for one post until the deadline.
int SignalWaitUntil(int semId, const std::chrono::steady_clock::time_point& deadline) {
    sembuf op{};
    op.sem_op = -1;
    // The time left is worked out afresh on each round, so interruptions by signals do not extend
    // the wait. With 1.5 s left, ns is 1500000000, giving tv_sec 1 and tv_nsec 500000000.
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return IPC_SYSCALL_FAILED;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts;
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        if (semtimedop(semId, &op, 1, &ts) == 0) return IPC_OK;
        // The receiver removed its semaphores: it has left the service,
        // after taking the message or with no more use for it.
        if (errno == EIDRM || errno == EINVAL) return IPC_OK;
        // A timeout arrives as EAGAIN and fails here; EINTR goes round again.
        if (errno != EINTR) return IPC_SYSCALL_FAILED;
    }
}

void ClearSignal(int semId) {
    semun arg;
    arg.val = 0;
    semctl(semId, 0, SETVAL, arg);
}

std::string SemBaseNameOf(const std::string& semPrefix, pid_t pid) {
    char digits[16];
    // Process id 1234 gives "_00001234". A sender rebuilds a receiver's semaphore names from its
    // listed id this way, so both sides must use the same format.
    snprintf(digits, sizeof(digits), "_%08d", static_cast<int>(pid));
    return semPrefix + digits;
}

std::string ProductIpcNameGuid() {
    const ProductConfig& config = GetProductConfig();
    // The length is bounded because the field may fill its whole width without a closing zero.
    return std::string(config.IpcNameGuid, strnlen(config.IpcNameGuid, kIpcNameGuidLen));
}

}  // namespace

bool RegisterSemKey(const std::string& name) {
    // CProcessMutex::Create calls this for whatever name it is given and fails on false, so names
    // that are not recorded must answer true.
    if (name == kRegistryMutexName || !IsNotifySemName(name)) return true;
    const int32_t key = IpcUserKey(name);
    if (key == -1) return false;
    KeyRegistry registry;
    if (!registry.Open()) return false;
    if (registry.Contains(key)) return true;
    if (registry.Add(key)) return true;
    fprintf(stderr, "ulSemCnt >=128 \n");
    return false;
}

CProcessNotify::CProcessNotify() : CProcessNotify(ProductIpcNameGuid()) {}

CProcessNotify::CProcessNotify(const std::string& ipcNameGuid)
    : thread_(new Thread()),
      segment_(kSegmentPrefix + ipcNameGuid, kMutexPrefix + ipcNameGuid, kSegmentSize),
      semPrefix_(kNamePrefix + ipcNameGuid),
      senderMutexName_(kSenderMutexPrefix + ipcNameGuid) {}

CProcessNotify::~CProcessNotify() { Stop(); }

std::string CProcessNotify::SemBaseName(pid_t pid) const { return SemBaseNameOf(semPrefix_, pid); }

std::vector<IpcObjectName> CProcessNotify::IpcObjects(const std::string& ipcNameGuid, pid_t pid) {
    std::vector<IpcObjectName> names = {
        {IpcKind::kSharedSegment, kSegmentPrefix + ipcNameGuid},
        {IpcKind::kSemaphoreSet, kMutexPrefix + ipcNameGuid},
        {IpcKind::kSemaphoreSet, kSenderMutexPrefix + ipcNameGuid},
        {IpcKind::kSharedSegment, kSemKeyRegistrySegmentName},
        {IpcKind::kSemaphoreSet, kRegistryMutexName},
    };
    // The per-process names depend on pid, so the answer covers the semaphores of that one
    // process.
    const std::string base = SemBaseNameOf(kNamePrefix + ipcNameGuid, pid);
    for (const char* suffix : kSemSuffixes) names.push_back({IpcKind::kSemaphoreSet, base + suffix});
    return names;
}

std::vector<IpcObjectName> CProcessNotify::IpcObjects() {
    return IpcObjects(ProductIpcNameGuid(), getpid());
}

// A second call while started answers IPC_OK and keeps the first listener. Dead entries are
// cleared first, which frees room in the list and may empty it, and listener_ is set before the
// thread that reads it exists.
int32_t CProcessNotify::Start(IProcessNotifyListener* listener) {
    if (started_) return IPC_OK;
    RemoveDeadProcesses();
    listener_ = listener;
    const int32_t rc = RegisterProcess();
    if (rc != IPC_OK) return rc;
    stop_ = 0;
    if (thread_->Start(&CProcessNotify::ListenProc, &CProcessNotify::StopListenProc, this) != 0) {
        // UnregisterProcess leaves this process's own sets in place, so they need the separate
        // call.
        UnregisterProcess(0);
        ClearOwnSemaphores();
        return kThreadNotStarted;
    }
    started_ = true;
    ownerPid_ = getpid();
    return IPC_OK;
}

void CProcessNotify::RemoveProcessSemaphores(pid_t pid) {
    const std::string base = SemBaseName(pid);
    std::vector<int32_t> keys;
    for (const char* suffix : kSemSuffixes) {
        const std::string name = base + suffix;
        // A missing set gives -1, which SemRemove ignores. Its key is still collected, so a stale
        // registry entry goes as well.
        SemRemove(OpenNotifySem(name));
        keys.push_back(IpcUserKey(name));
    }
    UnregisterSemKeys(keys);
}

// Also serves as the rollback of a partly failed registration: ids still at -1 are skipped, and
// keys never recorded are ignored.
void CProcessNotify::ClearOwnSemaphores() {
    SemRemove(recvSem_);
    SemRemove(sendSem_);
    SemRemove(cancelSem_);
    recvSem_ = sendSem_ = cancelSem_ = -1;
    const std::string base = SemBaseName(getpid());
    std::vector<int32_t> keys;
    for (const char* suffix : kSemSuffixes) keys.push_back(IpcUserKey(base + suffix));
    UnregisterSemKeys(keys);
}

// Works from the recorded keys alone, because the process ids that the set names were built from
// are no longer listed.
void CProcessNotify::RemoveRegisteredSemaphores() {
    KeyRegistry registry;
    if (!registry.Open()) return;
    for (int32_t i = 1, n = registry.Count(); i <= n; ++i) {
        const int semId = semget(registry.At(i), 0, kIpcMode);
        if (semId < 0) continue;
        if (StatOwnSet(semId)) SemRemove(semId);
    }
    registry.Clear();
}

int32_t CProcessNotify::RegisterProcess() {
    const pid_t self = getpid();
    const std::string base = SemBaseName(self);
    // Held until return, so a sender cannot read the list halfway through a registration.
    MutexShareMemHolder hold(segment_);
    void* seg = hold.Get();
    if (seg == nullptr) return IPC_SYSCALL_FAILED;
    ProcessList list(seg);

    // An empty list means no registered process is left to clean up after itself, so recorded sets
    // are treated as leftovers.
    if (list.Count() == 0) RemoveRegisteredSemaphores();
    // Sets under this process id can only be left over from an ended
    // process that had the same id; they would block the creation.
    list.Remove(self);
    RemoveProcessSemaphores(self);

    int32_t rc = IPC_OK;
    recvSem_ = SemCreate(base + kRecvSuffix);
    sendSem_ = SemCreate(base + kSendSuffix);
    cancelSem_ = SemCreate(base + kCancelSuffix);
    if (recvSem_ == -1 || sendSem_ == -1 || cancelSem_ == -1) rc = IPC_SYSCALL_FAILED;
    for (const char* suffix : kSemSuffixes)
        if (rc == IPC_OK && !RegisterSemKey(base + suffix)) rc = IPC_SYSCALL_FAILED;
    if (rc == IPC_OK) {
        // The entry is added last, once the three sets exist and are recorded; Broadcast drops a
        // listed process whose _recv or _send set it cannot open.
        if (list.Count() < kMaxProcesses) {
            list.Append(self);
            return IPC_OK;
        }
        rc = IPC_LIST_FULL;
    }
    ClearOwnSemaphores();
    return rc;
}

int32_t CProcessNotify::UnregisterProcess(pid_t pid) {
    const pid_t self = getpid();
    // 0 stands for the calling process. A process that is not listed still gives IPC_OK.
    if (pid == 0) pid = self;
    MutexShareMemHolder hold(segment_);
    void* seg = hold.Get();
    if (seg == nullptr) return IPC_SYSCALL_FAILED;
    ProcessList(seg).Remove(pid);
    // Another process's sets go with its entry; this process removes its
    // own when its listener has stopped.
    if (pid != self) RemoveProcessSemaphores(pid);
    return IPC_OK;
}

bool CProcessNotify::RemoveDeadProcesses() {
    const pid_t self = getpid();
    MutexShareMemHolder hold(segment_);
    void* seg = hold.Get();
    if (seg == nullptr) return false;
    ProcessList list(seg);
    // Runs from the end because UnregisterProcess shifts later entries down, and those have been
    // visited already. It takes the segment again while hold is alive, so the segment's lock must
    // allow nesting within a thread.
    for (int32_t i = list.Count(); i >= 1; --i) {
        const pid_t pid = list.At(i);
        if (pid == self) continue;
        // Signal 0 only probes. ESRCH means the process is gone; another error, such as EPERM,
        // means it still exists and keeps its entry.
        if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) UnregisterProcess(pid);
    }
    return true;
}

int32_t CProcessNotify::Broadcast(const std::string& name, int32_t code, int32_t value) {
    if (!RemoveDeadProcesses()) return IPC_SYSCALL_FAILED;
    if (name.size() > kMaxNameLength) return IPC_BAD_NAME;

    // For the name "abc" length is 12: the name starts at byte 4, its zero is at 7, the code at 8
    // and the value at 12, 16 bytes in all.
    const int32_t length = static_cast<int32_t>(name.size() + kMessageFixedBytes);
    std::vector<uint8_t> message(kLengthFieldBytes + length, 0);
    WriteInt(message.data(), 0, length);
    memcpy(message.data() + kLengthFieldBytes, name.data(), name.size());
    WriteInt(message.data(), kLengthFieldBytes + name.size() + kCodeAfterName, code);
    WriteInt(message.data(), kLengthFieldBytes + name.size() + kValueAfterName, value);

    if (OpenOrCreateProcessMutex(senderMutex_, senderMutexName_) != IPC_OK) return IPC_SYSCALL_FAILED;
    // Kept until the acknowledgements are in or the time is up; otherwise another sender could
    // overwrite the message before the receivers have copied it.
    if (senderMutex_.Lock() != IPC_OK) return IPC_SYSCALL_FAILED;

    std::vector<int> acks;
    {
        // The block ends before the wait below: receivers need the segment to copy the message,
        // and holding it would stall them until the timeout.
        MutexShareMemHolder hold(segment_);
        void* seg = hold.Get();
        if (seg == nullptr) {
            senderMutex_.Unlock();
            return IPC_SYSCALL_FAILED;
        }
        memcpy(seg, message.data(), message.size());
        ProcessList list(seg);
        const pid_t self = getpid();
        for (int32_t i = list.Count(); i >= 1; --i) {
            const pid_t pid = list.At(i);
            if (pid == self) continue;
            const std::string base = SemBaseName(pid);
            const int recv = OpenNotifySem(base + kRecvSuffix);
            const int send = recv == -1 ? -1 : OpenNotifySem(base + kSendSuffix);
            // A listed process without usable semaphores cannot be reached, so its entry is
            // dropped. The downward loop allows this.
            if (recv == -1 || send == -1) {
                UnregisterProcess(pid);
                continue;
            }
            // An acknowledgement that came after an earlier sender gave up
            // waiting must not count for this message.
            ClearSignal(send);
            // Only processes that were actually posted to are waited for.
            if (SignalPost(recv) == IPC_OK) acks.push_back(send);
        }
    }

    // With no other process reached the call fails, even when this process is the only one listed.
    int32_t rc = acks.empty() ? IPC_SYSCALL_FAILED : IPC_OK;
    // One deadline is shared by all receivers, so the total wait does not grow with their number.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAckTimeoutMs);
    for (int send : acks)
        if (SignalWaitUntil(send, deadline) != IPC_OK) rc = IPC_SYSCALL_FAILED;
    senderMutex_.Unlock();
    return rc;
}

int CProcessNotify::ListenProc(void* self) { return static_cast<CProcessNotify*>(self)->Listen(); }

int CProcessNotify::StopListenProc(void* self) {
    if (self == nullptr) return 0;
    CProcessNotify* notify = static_cast<CProcessNotify*>(self);
    // stop_ is set before the posts, so a listener woken by the first one sees it and does not
    // take the wake-up for a message.
    notify->stop_ = 1;
    SignalPost(notify->recvSem_);
    SignalPost(notify->cancelSem_);
    return 1;
}

int CProcessNotify::Listen() {
    // A private copy, so the segment is free again while the listener handles the message.
    std::vector<uint8_t> area(kMessageAreaSize);
    while (stop_ == 0) {
        if (SignalWait(recvSem_) != IPC_OK) return IPC_SYSCALL_FAILED;  // set removed
        if (stop_ != 0) {
            // Waits for the second post of StopListenProc, so the thread does not end between the
            // two. If this wait fails, the loop condition ends the loop.
            if (SignalWait(cancelSem_) == IPC_OK) break;
            continue;
        }
        {
            MutexShareMemHolder hold(segment_);
            void* seg = hold.Get();
            if (seg == nullptr) return IPC_SYSCALL_FAILED;
            memcpy(area.data(), seg, area.size());
        }
        // Acknowledge before handling, so that a slow handler does not hold
        // up the sender.
        SignalPost(sendSem_);

        const int32_t length = ReadInt(area.data(), 0);
        // The minimum of 9, an empty name, also rejects negative lengths before the cast to
        // size_t. A rejected message has been acknowledged already.
        if (length < static_cast<int32_t>(kMessageFixedBytes) ||
            static_cast<size_t>(length) + kLengthFieldBytes > area.size())
            continue;
        const size_t nameLen = static_cast<size_t>(length) - kMessageFixedBytes;
        const char* text = reinterpret_cast<const char*>(area.data() + kLengthFieldBytes);
        // A name with a zero byte inside is cut there, but the code and value are still found
        // through nameLen.
        const std::string name(text, strnlen(text, nameLen));
        const int32_t code = ReadInt(area.data(), kLengthFieldBytes + nameLen + kCodeAfterName);
        const int32_t value = ReadInt(area.data(), kLengthFieldBytes + nameLen + kValueAfterName);
        Dispatch(name, code, value);
    }
    return IPC_OK;
}

void CProcessNotify::Dispatch(const std::string& name, int32_t code, int32_t value) {
    // Called on the listener thread, so the handler must cope with running beside the thread that
    // called Start. A slow one delays this process's next acknowledgement.
    if (listener_ != nullptr) listener_->OnProcessNotify(name, code, value);
}

void CProcessNotify::Stop() {
    // Makes a repeated call harmless, including the destructor's call after an explicit Stop.
    if (!started_) return;
    if (getpid() != ownerPid_) {
        // A forked copy: the registration, the semaphores and the listener
        // belong to the parent.
        thread_.release();
        started_ = false;
        return;
    }
    // The process leaves the list first, so that no new message is posted
    // to it while the listener stops.
    UnregisterProcess(0);
    // A sender that is waiting for this process is let go.
    SignalPost(sendSem_);
    thread_->Stop(kListenerStopMs);
    // Comes after the thread's stop because Listen and StopListenProc still use these ids.
    ClearOwnSemaphores();
    started_ = false;
}
