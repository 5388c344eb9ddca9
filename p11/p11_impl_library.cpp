// C_Initialize, C_Finalize, C_GetInfo and the functions with a fixed answer.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/product_config.h"
#include "common/token/token_wren.h"
#include "common/util/ipc_owner.h"
#include "common/util/process_notify.h"
#include "common/util/thread_mutex.h"
#include "p11/fill_blank_padded.h"
#include "p11/p11_entry.h"
#include "p11/p11_env.h"
#include "p11/p11_impl.h"
#include "p11/p11_prologue.h"
#include "p11/slot_manager.h"
#include "p11/terminal_session.h"
#include "reader/lock_wait.h"
#include "reader/pcsc_bus.h"
#include "reader/rdr_mgr.h"

namespace {

// What C_Initialize keeps for one process: its mutex and whether the one-time
// set-up is done. A forked child makes its own, so it sets itself up anew
// and never waits on a mutex that a parent's thread held at the fork.
struct InitState {
    explicit InitState(pid_t owner, InitState* parent) : pid(owner), inherited(parent) {}
    const pid_t pid;
    InitState* const inherited;  // kept, never touched
    ThreadMutex mutex;
    bool setUp = false;  // under mutex
};

std::atomic<InitState*> g_initState{nullptr};

// Frees this process's state when the module is unloaded; a child leaves the
// state it inherited alone.
struct InitStateReaper {
    InitStateReaper() = default;
    ~InitStateReaper() {
        InitState* current = g_initState.load();
        if (current == nullptr || current->pid != getpid() || current->inherited != nullptr) return;
        if (g_initState.compare_exchange_strong(current, nullptr)) delete current;
    }
    InitStateReaper(const InitStateReaper&) = delete;
    InitStateReaper& operator=(const InitStateReaper&) = delete;
};

InitState& CurrentInitState() {
    static InitStateReaper reaper;
    const pid_t self = getpid();
    InitState* current = g_initState.load();
    while (current == nullptr || current->pid != self) {
        InitState* fresh = new InitState(self, current);
        if (g_initState.compare_exchange_strong(current, fresh)) return *fresh;
        delete fresh;
    }
    return *current;
}

// The objects that a start of the module opens by name: the monitor's
// first-pass mutex, the card mutexes of the watched readers and the
// notification service's. One that another user made first cannot be used
// (the cards would not show); the start fails with one line naming it.
CK_RV CheckIpcOwners() {
    std::vector<IpcObjectName> names = {{IpcKind::kSemaphoreSet, kMonitorFirstPassMutexName}};
    for (const std::string& reader : PCSCBus::ReaderNames())
        names.push_back({IpcKind::kSemaphoreSet, PROCESS_MUTEX_PREFIX + reader});
    const std::vector<IpcObjectName> notify = CProcessNotify::IpcObjects();
    names.insert(names.end(), notify.begin(), notify.end());
    ForeignIpcObject found;
    if (!FindForeignIpcObject(names, &found)) return CKR_OK;
    fprintf(stderr, "C_Initialize: %s\n", DescribeForeignIpcObject(found).c_str());
    return CKR_GENERAL_ERROR;
}

std::string ConfigText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

}  // namespace

CK_RV C_InitializeImpl(CK_VOID_PTR pInitArgs) {
    InitState& state = CurrentInitState();
    ThreadMutexHolder hold(state.mutex);

    const std::shared_ptr<CP11Env> env = GetP11Env();
    if (!env) return CKR_HOST_MEMORY;
    const CK_RV owners = CheckIpcOwners();
    if (owners != CKR_OK) return owners;

    if (!state.setUp) {
        const CK_RV rv = env->SetInitArgs(static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs));
        if (rv != CKR_OK) return rv;
        if (!GetSlotManager()) return CKR_HOST_MEMORY;
        if (!GetSessionManager()) return CKR_HOST_MEMORY;
        state.setUp = true;
    }

    // A C_Finalize stopped the reader monitor for good; this start runs one
    // again, and the cards present are reported before the caller goes on.
    const std::shared_ptr<SlotManager> slotManager = GetSlotManager();
    if (!slotManager) return CKR_HOST_MEMORY;
    slotManager->ReopenMonitor();
    slotManager->StartMonitor();
    if (slotManager->WaitMonitorFirstPass() != 0) return CKR_GENERAL_ERROR;

    LockP11EnvHolder envLock(env.get());
    const CK_RV rv = env->Initialize();
    if (rv == CKR_OK) {
        // Waits cancelled by an earlier C_Finalize work again.
        slotManager->ResumeWaiters();
        // A C_Finalize of another thread may have stopped the monitor since
        // it was started above; none can come between here and the count.
        slotManager->ReopenMonitor();
        slotManager->StartMonitor();
    }
    return rv;
}

CK_RV C_FinalizeImpl(CK_VOID_PTR pReserved) {
    if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<CP11Env> env;
    CK_RV rv = RequireInitializedEnv(&env);
    if (rv != CKR_OK) return rv;
    std::shared_ptr<SlotManager> slotManager;
    rv = RequireSlotManager(&slotManager);
    if (rv != CKR_OK) return rv;

    // Waiting threads return before the count goes down.
    slotManager->CancelWaiters();

    LockP11EnvHolder envLock(env.get());
    rv = env->Finalize();
    if (rv == CKR_OK) {
        slotManager->Shutdown();
        StopPcscWaitWorkers();
    }
    return rv;
}

CK_RV C_GetInfoImpl(CK_INFO_PTR pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_RV rv = RequireInitializedEnv(nullptr);
    if (rv != CKR_OK) return rv;

    const ProductConfig& config = GetProductConfig();
    CK_INFO info;
    memset(&info, 0, sizeof(info));
    info.cryptokiVersion.major = kCryptokiVersionMajor;
    info.cryptokiVersion.minor = kCryptokiVersionMinor;
    FillBlankPadded(reinterpret_cast<char*>(info.manufacturerID),
                    ConfigText(config.manufacturerId, sizeof(config.manufacturerId)).c_str(),
                    sizeof(info.manufacturerID));
    info.flags = 0;
    FillBlankPadded(
        reinterpret_cast<char*>(info.libraryDescription),
        ConfigText(config.libraryDescription, sizeof(config.libraryDescription)).c_str(),
        sizeof(info.libraryDescription));
    info.libraryVersion.major = kLibraryVersionMajor;
    info.libraryVersion.minor = kLibraryVersionMinor;
    *pInfo = info;
    return CKR_OK;
}

// Functions this module does not offer: the same answer in every state.

CK_RV C_GetOperationStateImpl(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SetOperationStateImpl(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                              CK_OBJECT_HANDLE) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_CopyObjectImpl(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                       CK_OBJECT_HANDLE_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_GetObjectSizeImpl(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DigestKeyImpl(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV C_DigestEncryptUpdateImpl(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DecryptDigestUpdateImpl(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_SignEncryptUpdateImpl(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_DecryptVerifyUpdateImpl(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_GetFunctionStatusImpl(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV C_CancelFunctionImpl(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV C_SeedRandomImpl(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
}
