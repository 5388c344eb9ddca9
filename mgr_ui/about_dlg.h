// The About box of the Help menu, built from its embedded layout with the
// program's logo beside it.
#ifndef MGR_UI_ABOUT_DLG_H
#define MGR_UI_ABOUT_DLG_H

#include <wx/dialog.h>

class wxAboutDlg : public wxDialog {
public:
    explicit wxAboutDlg(wxWindow* parent);
    ~wxAboutDlg() override = default;

    // Ends the modal dialog with 1.
    void OnButtonAbout(wxCommandEvent& event);

private:
    wxDECLARE_EVENT_TABLE();
};

// Registers the logo and the dialog's layout.
void InitAboutDialog();

#endif  // MGR_UI_ABOUT_DLG_H
