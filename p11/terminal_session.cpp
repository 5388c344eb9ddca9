#include "p11/terminal_session.h"

#include <unistd.h>

#include <atomic>

#include "common/slot_notifier.h"
#include "p11/p11_env.h"
#include "p11/p11_session_manager.h"
#include "p11/slot_manager.h"

namespace {

// The registry of one process. A child that enters the module puts a new
// one in front and keeps the parent's behind it, reachable and untouched.
struct ProcessRegistry {
    explicit ProcessRegistry(pid_t owner, ProcessRegistry* parent)
        : pid(owner), inherited(parent) {}
    const pid_t pid;
    ProcessRegistry* const inherited;
    std::once_flag once;
    std::shared_ptr<TerminalSession> session;
};

std::atomic<ProcessRegistry*> g_registry{nullptr};

// Ends this process's objects when the module is unloaded or the process
// exits, so that no monitor or listener thread outlives the module's code.
// Objects inherited from a parent process are left alone.
void ReapRegistry() {
    ProcessRegistry* current = g_registry.load();
    if (current == nullptr || current->pid != getpid()) return;
    std::shared_ptr<TerminalSession> session;
    session.swap(current->session);
    session.reset();
    if (current->inherited == nullptr && g_registry.compare_exchange_strong(current, nullptr))
        delete current;
}

struct RegistryReaper {
    RegistryReaper() = default;
    ~RegistryReaper() { ReapRegistry(); }
    RegistryReaper(const RegistryReaper&) = delete;
    RegistryReaper& operator=(const RegistryReaper&) = delete;
};

ProcessRegistry* CurrentRegistry() {
    // Made at the first registry of this module: reaps whatever a later
    // reaper has not.
    static RegistryReaper lastReaper;
    const pid_t self = getpid();
    ProcessRegistry* current = g_registry.load();
    while (current == nullptr || current->pid != self) {
        ProcessRegistry* fresh = new ProcessRegistry(self, current);
        if (g_registry.compare_exchange_strong(current, fresh)) return fresh;
        delete fresh;  // another thread was first; current holds its registry
    }
    return current;
}

}  // namespace

TerminalSession::~TerminalSession() {
    slotManager_.reset();
    sessionManager_.reset();
    env_.reset();
}

std::shared_ptr<TerminalSession> GetTerminalSession() {
    ProcessRegistry* registry = CurrentRegistry();
    std::call_once(registry->once,
                   [registry] { registry->session = std::make_shared<TerminalSession>(); });
    return registry->session;
}

std::shared_ptr<CP11Env> GetP11Env() {
    const std::shared_ptr<TerminalSession> session = GetTerminalSession();
    if (!session) return nullptr;
    std::call_once(session->envOnce_, [&session] {
        auto env = std::make_shared<CP11Env>();
        env->CreateEnvLock();
        session->env_ = env;
    });
    return session->env_;
}

std::shared_ptr<CP11SessionManager> GetSessionManager() {
    const std::shared_ptr<TerminalSession> session = GetTerminalSession();
    if (!session) return nullptr;
    std::call_once(session->sessionManagerOnce_, [&session] {
        auto manager = std::make_shared<CP11SessionManager>();
        manager->Init();
        session->sessionManager_ = manager;
    });
    return session->sessionManager_;
}

std::shared_ptr<SlotManager> GetSlotManager() {
    const std::shared_ptr<TerminalSession> session = GetTerminalSession();
    if (!session) return nullptr;
    std::call_once(session->slotManagerOnce_, [&session] {
        auto manager = std::make_shared<SlotManager>();
        // A token that leaves its slot takes the sessions opened on it along.
        std::weak_ptr<CP11SessionManager> sessions = GetSessionManager();
        manager->SetSlotRetiredHandler([sessions](const Slot* slot) {
            if (const std::shared_ptr<CP11SessionManager> live = sessions.lock())
                live->DropSessionsOf(slot);
        });
        manager->Init();
        session->slotManager_ = manager;
    });
    // Made after the slot manager and whatever it set up, so it runs before
    // their destruction at unload or exit: the threads stop first.
    static RegistryReaper firstReaper;
    const std::shared_ptr<SlotManager> manager = session->slotManager_;
    if (manager) manager->StartMonitor();
    return manager;
}

std::shared_ptr<ISlotNotifier> GetSlotNotifier() { return GetSlotManager(); }
