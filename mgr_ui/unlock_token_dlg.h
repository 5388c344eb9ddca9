// The dialog that unblocks the user PIN with the SO PIN. This version only shows an empty
// dialog that does nothing; no control of the program opens it yet.
#ifndef MGR_UI_UNLOCK_TOKEN_DLG_H
#define MGR_UI_UNLOCK_TOKEN_DLG_H

#include <wx/dialog.h>

class wxUnlockTokenDlg : public wxDialog {
public:
    wxUnlockTokenDlg(unsigned long slotID, wxWindow* parent);
    ~wxUnlockTokenDlg() override = default;

    // True once the dialog logged the slot's user out.
    bool loggedOut = false;

private:
    unsigned long slotID_;
};

// Registers the dialog's layout (none yet).
void InitUnlockTokenDialog();

#endif  // MGR_UI_UNLOCK_TOKEN_DLG_H
