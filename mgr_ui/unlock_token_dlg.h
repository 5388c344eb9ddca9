// Unblocks the user PIN with the SO PIN: logs in as SO and sets a new user
// PIN. Opened from the token panel's hidden "Unlock Token" button.
#ifndef MGR_UI_UNLOCK_TOKEN_DLG_H
#define MGR_UI_UNLOCK_TOKEN_DLG_H

#include "mgr_ui/pin_dialog_base.h"

class wxStaticText;

class wxUnlockTokenDlg : public wxPinDialogBase {
public:
    wxUnlockTokenDlg(unsigned long slotID, wxWindow* parent);
    ~wxUnlockTokenDlg() override;

    void OnTextUpdate(wxCommandEvent& event);
    void OnButtonUnlockToken(wxCommandEvent& event);

    // True once a press has logged the slot's user out; the opener then
    // shows the slot as logged out, whatever the result.
    bool loggedOut = false;

private:
    wxTextCtrl* soPinField_ = nullptr;
    wxTextCtrl* newPinField_ = nullptr;
    wxTextCtrl* confirmField_ = nullptr;
    wxStaticText* newPinLabel_ = nullptr;

    wxDECLARE_EVENT_TABLE();
};

void InitUnlockTokenDialog();

#endif  // MGR_UI_UNLOCK_TOKEN_DLG_H
