// The About box of the Help menu. This version shows the program name; its
// layout and logo come with the About dialog.
#ifndef MGR_UI_ABOUT_DLG_H
#define MGR_UI_ABOUT_DLG_H

#include <wx/dialog.h>

class wxAboutDlg : public wxDialog {
public:
    explicit wxAboutDlg(wxWindow* parent);
    ~wxAboutDlg() override = default;
};

// Registers the dialog's layout (none yet).
void InitAboutDialog();

#endif  // MGR_UI_ABOUT_DLG_H
