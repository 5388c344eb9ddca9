// The process-wide registry of the module: the library environment, the
// session manager and the slot manager, each made on first use.
//
// The registry belongs to the process that made it. A forked child that
// enters the module gets a registry of its own; the parent's objects, whose
// threads, PC/SC contexts and notification registration live in the parent,
// are left untouched in the child (never stopped, joined or destroyed).
#pragma once

#include <memory>
#include <mutex>

class CP11Env;
class CP11SessionManager;
class SlotManager;

class TerminalSession {
public:
    TerminalSession() = default;
    // Releases the slot manager, then the session manager, then the
    // environment.
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

private:
    friend std::shared_ptr<CP11Env> GetP11Env();
    friend std::shared_ptr<CP11SessionManager> GetSessionManager();
    friend std::shared_ptr<SlotManager> GetSlotManager();

    std::shared_ptr<CP11Env> env_;
    std::shared_ptr<CP11SessionManager> sessionManager_;
    std::shared_ptr<SlotManager> slotManager_;
    // First-use creation of each member, once even under concurrent calls.
    std::once_flag envOnce_;
    std::once_flag sessionManagerOnce_;
    std::once_flag slotManagerOnce_;
};

// The registry of this process, made on first use.
std::shared_ptr<TerminalSession> GetTerminalSession();
// The environment; made with its lock on first use. Empty without registry.
std::shared_ptr<CP11Env> GetP11Env();
// The session manager; made and initialised on first use.
std::shared_ptr<CP11SessionManager> GetSessionManager();
// The slot manager; made on first use, which starts the notification
// listener. Every call starts the device monitor when none runs.
std::shared_ptr<SlotManager> GetSlotManager();
