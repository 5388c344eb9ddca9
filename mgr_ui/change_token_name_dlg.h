// The token name dialog: shows the token's label and writes a new one of
// 1 to 32 bytes (UTF-8, blank padded) through the slot model.
#ifndef MGR_UI_CHANGE_TOKEN_NAME_DLG_H
#define MGR_UI_CHANGE_TOKEN_NAME_DLG_H

#include "mgr_ui/pin_dialog_base.h"

class wxChangeTokenNameDlg : public wxPinDialogBase {
public:
    wxChangeTokenNameDlg(unsigned long slotID, wxWindow* parent);
    ~wxChangeTokenNameDlg() override;

    void OnTextUpdate(wxCommandEvent& event);
    void OnButtonChange(wxCommandEvent& event);

    wxTextCtrl* NameField() const { return nameField_; }
    wxWindow* CurrentNameLabel() const { return currentName_; }

private:
    wxTextCtrl* nameField_ = nullptr;
    wxWindow* currentName_ = nullptr;

    wxDECLARE_EVENT_TABLE();
};

// Registers the dialog's layout.
void InitChangeTokenNameDialog();

#endif  // MGR_UI_CHANGE_TOKEN_NAME_DLG_H
