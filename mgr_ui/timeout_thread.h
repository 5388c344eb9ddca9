// The login time-out watcher: once a second it asks the module whether the
// login of a logged-in slot has timed out; for each that has, it refreshes
// the slot's token information (which ends the login in the module) and
// tells the token information panel.
#ifndef MGR_UI_TIMEOUT_THREAD_H
#define MGR_UI_TIMEOUT_THREAD_H

#include <chrono>

#include <wx/thread.h>

class CMgr_SlotMgr;

constexpr std::chrono::milliseconds kTimeOutPollInterval(1000);
// Answer of E_QueryLoginTimeout for a login that has timed out.
constexpr unsigned long kLoginTimedOut = 1;

class isTimeOutThread : public wxThread {
public:
    isTimeOutThread() : wxThread(wxTHREAD_DETACHED) {}
    ~isTimeOutThread() override = default;

    bool SetCMgr_SlotMgr(CMgr_SlotMgr* mgr);
    // One pass over the slots in ascending slot id; answers the number of
    // events posted.
    int CheckLoginTimeouts();

protected:
    ExitCode Entry() override;

private:
    CMgr_SlotMgr* slotMgr_ = nullptr;
};

// Asks every running time-out thread to end and waits (up to bound) until
// they have; true when none is left. The program never calls it (it ends
// with _Exit while the thread runs); tests do, before they tear down what
// the thread reads.
bool StopTimeOutThreads(std::chrono::milliseconds bound);

#endif  // MGR_UI_TIMEOUT_THREAD_H
