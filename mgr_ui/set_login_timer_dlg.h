// The login timer dialog of a slot. This version only shows the dialog;
// reading and setting the time-out come with the token dialogs.
#ifndef MGR_UI_SET_LOGIN_TIMER_DLG_H
#define MGR_UI_SET_LOGIN_TIMER_DLG_H

#include <wx/dialog.h>

class wxSetLoginTimerDlg : public wxDialog {
public:
    wxSetLoginTimerDlg(unsigned long slotID, wxWindow* parent);
    ~wxSetLoginTimerDlg() override = default;

private:
    unsigned long slotID_;
};

// Registers the dialog's layout (none yet).
void InitSetLoginTimer();

#endif  // MGR_UI_SET_LOGIN_TIMER_DLG_H
