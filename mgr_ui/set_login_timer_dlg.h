// The login timer dialog of a slot: shows and sets the login time-out that
// the module keeps on the token, in whole seconds, or switches it off.
#ifndef MGR_UI_SET_LOGIN_TIMER_DLG_H
#define MGR_UI_SET_LOGIN_TIMER_DLG_H

#include <wx/checkbox.h>
#include <wx/spinctrl.h>

#include "mgr_ui/pin_dialog_base.h"

// Longest time-out the dialog sets, in seconds.
constexpr int kMaxLoginTimeoutSec = 36000;

class wxSetLoginTimerDlg : public wxPinDialogBase {
public:
    wxSetLoginTimerDlg(unsigned long slotID, wxWindow* parent);
    ~wxSetLoginTimerDlg() override;

    void OnSpinCtrlText(wxCommandEvent& event);
    void OnSpinCtrl(wxSpinEvent& event);
    void OnButtonSet(wxCommandEvent& event);
    void OnChoiceButtons(wxCommandEvent& event);
    // Return in the spin field: OK's action while OK is enabled, else
    // nothing.
    void OnCharHook(wxKeyEvent& event);

    wxSpinCtrl* SpinField() const { return spin_; }
    wxCheckBox* CheckBox() const { return check_; }

private:
    // E_GetLoginTimeout in milliseconds; false without the entry or on failure.
    bool ReadTimeout(unsigned long* ms) const;

    wxSpinCtrl* spin_ = nullptr;
    wxCheckBox* check_ = nullptr;
    unsigned long currentTimeout_ = 0;  // whole seconds, 0 = none
    bool inSpinUpdate_ = false;

    wxDECLARE_EVENT_TABLE();
};

// Registers the dialog's layout.
void InitSetLoginTimer();

#endif  // MGR_UI_SET_LOGIN_TIMER_DLG_H
