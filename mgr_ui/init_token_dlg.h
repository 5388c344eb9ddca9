// The dialog that initialises the token with the SO PIN. This version only shows an empty
// dialog that does nothing; no control of the program opens it yet.
#ifndef MGR_UI_INIT_TOKEN_DLG_H
#define MGR_UI_INIT_TOKEN_DLG_H

#include <wx/dialog.h>

class wxInitTokenDlg : public wxDialog {
public:
    wxInitTokenDlg(unsigned long slotID, wxWindow* parent);
    ~wxInitTokenDlg() override = default;

    // True once the dialog logged the slot's user out.
    bool loggedOut = false;

private:
    unsigned long slotID_;
};

// Registers the dialog's layout (none yet).
void InitITokenDialog();

#endif  // MGR_UI_INIT_TOKEN_DLG_H
