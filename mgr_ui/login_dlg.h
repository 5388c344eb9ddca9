// The user login dialog of a slot's token: one PIN field; the login stays
// on the slot model's cached session after the dialog closes.
#ifndef MGR_UI_LOGIN_DLG_H
#define MGR_UI_LOGIN_DLG_H

#include "mgr_ui/pin_dialog_base.h"

class wxLoginDlg : public wxPinDialogBase {
public:
    wxLoginDlg(unsigned long slotID, wxWindow* parent);
    ~wxLoginDlg() override;

    void OnButtonLogin(wxCommandEvent& event);
    void OnTextUpdate(wxCommandEvent& event);

    wxTextCtrl* PinField() const { return pinField_; }

private:
    wxTextCtrl* pinField_ = nullptr;

    wxDECLARE_EVENT_TABLE();
};

// Registers the dialog's layout.
void InitLoginDialog();

#endif  // MGR_UI_LOGIN_DLG_H
