// The slot-event monitor: waits for the module's slot events, brings the
// slot model up to date and tells the slot tree.
#ifndef MGR_UI_MONITOR_THREAD_H
#define MGR_UI_MONITOR_THREAD_H

#include <chrono>

#include <wx/thread.h>

class CMgr_SlotMgr;

// Pause before a failed C_WaitForSlotEvent is tried again, so that a module
// that keeps failing does not make the thread spin.
constexpr std::chrono::milliseconds kWaitRetryDelay(100);

class wxMonitorThread : public wxThread {
public:
    wxMonitorThread() : wxThread(wxTHREAD_DETACHED) {}
    ~wxMonitorThread() override = default;

    bool SetCMgr_SlotMgr(CMgr_SlotMgr* mgr);

protected:
    ExitCode Entry() override;

private:
    CMgr_SlotMgr* slotMgr_ = nullptr;
};

#endif  // MGR_UI_MONITOR_THREAD_H
