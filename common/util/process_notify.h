// Cross-process notification: every process that uses the module registers
// here and runs a listener thread; a broadcast hands a small message (reader
// name, code, value) to the slot manager of every other registered process.
//
// One shared segment holds the message area and the list of registered
// processes, under a named process mutex; each process has three semaphores
// (receive, acknowledge, cancel) named after its process id. A second
// segment, common to every build, keeps the keys of the notification
// semaphores so that sets left behind by processes that ended without
// clean-up can be removed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/util/ipc_owner.h"
#include "common/util/process_mutex.h"
#include "common/util/sem_key_registry.h"
#include "common/util/share_mem.h"
#include "common/util/thread.h"

// Receives the messages of the other processes, on the listener thread,
// after each has been acknowledged.
class IProcessNotifyListener {
public:
    virtual ~IProcessNotifyListener() = default;
    virtual void OnProcessNotify(const std::string& readerName, int32_t code,
                                 int32_t value) = 0;
};

class CProcessNotify {
public:
    static constexpr int32_t kSegmentSize = 4096;
    static constexpr int32_t kMessageAreaSize = 2048;
    static constexpr int32_t kMaxProcesses = 500;
    // The longest reader name a message can carry.
    static constexpr size_t kMaxNameLength = 2035;
    // How long a sender waits for the acknowledgements of one message.
    static constexpr int kAckTimeoutMs = 5000;

    // Names built from the product's IPC name GUID.
    CProcessNotify();
    // Names built from the given GUID text.
    explicit CProcessNotify(const std::string& ipcNameGuid);
    ~CProcessNotify();
    CProcessNotify(const CProcessNotify&) = delete;
    CProcessNotify& operator=(const CProcessNotify&) = delete;

    // The objects that every process of the user shares under the GUID's
    // names, and the process's own semaphores: for a check of their owners
    // before the start.
    static std::vector<IpcObjectName> IpcObjects(const std::string& ipcNameGuid, pid_t pid);
    // The same with the product's GUID, for this process.
    static std::vector<IpcObjectName> IpcObjects();

    // Registers this process and starts the listener, which hands every
    // message of another process to listener->OnProcessNotify. 0, 5, 6 when
    // the process list is full, 1 when the thread cannot be started.
    int32_t Start(IProcessNotifyListener* listener);
    // Sends the message to every other registered process and waits until
    // each has taken it: 0; 3 for a name too long; 5 when no other process
    // listens, a system call fails or an acknowledgement does not come.
    int32_t Broadcast(const std::string& name, int32_t code, int32_t value);
    // Takes this process off the list, stops the listener and removes this
    // process's semaphores. Run by the destructor.
    void Stop();

private:
    int32_t RegisterProcess();
    int32_t UnregisterProcess(pid_t pid);
    bool RemoveDeadProcesses();
    void RemoveRegisteredSemaphores();
    static int ListenProc(void* self);
    static int StopListenProc(void* self);
    int Listen();
    void Dispatch(const std::string& name, int32_t code, int32_t value);

    std::string SemBaseName(pid_t pid) const;
    void RemoveProcessSemaphores(pid_t pid);
    void ClearOwnSemaphores();

    int32_t recvSem_ = -1;
    int32_t sendSem_ = -1;
    int32_t cancelSem_ = -1;
    // Held by pointer so that a forked copy of this object can forget the
    // thread, which exists only in the process that started it.
    std::unique_ptr<Thread> thread_;
    std::atomic<int32_t> stop_{0};
    bool started_ = false;
    CMutexShareMem segment_;
    std::string semPrefix_;
    IProcessNotifyListener* listener_ = nullptr;
    // Held by a sender from writing its message until every receiver has
    // acknowledged it, so that no second message overwrites it meanwhile.
    CProcessMutex senderMutex_;
    std::string senderMutexName_;
    pid_t ownerPid_ = 0;  // the process that started the service
};
