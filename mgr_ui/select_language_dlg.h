// The language choice of File > Select Language. This version offers the
// current language only; the scan of the language folder comes with the
// language dialog.
#ifndef MGR_UI_SELECT_LANGUAGE_DLG_H
#define MGR_UI_SELECT_LANGUAGE_DLG_H

#include <wx/dialog.h>

class wxSelectLanguageDlg : public wxDialog {
public:
    wxSelectLanguageDlg(unsigned long codePage, wxWindow* parent);
    ~wxSelectLanguageDlg() override = default;

    // The code page handed back; 0 when no language file was found.
    unsigned long selectedCodePage;
};

// Registers the dialog's layout (none yet).
void InitSelectLanguage();

#endif  // MGR_UI_SELECT_LANGUAGE_DLG_H
