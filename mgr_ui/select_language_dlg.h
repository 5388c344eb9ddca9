// The language choice of File > Select Language: lists the languages of
// the installed language files and hands the chosen code page back to the
// main window, which applies and stores it.
#ifndef MGR_UI_SELECT_LANGUAGE_DLG_H
#define MGR_UI_SELECT_LANGUAGE_DLG_H

#include <map>
#include <string>

#include <wx/dialog.h>

class wxComboBox;

class wxSelectLanguageDlg : public wxDialog {
public:
    // Scans the language folder with codePage as the current code page.
    wxSelectLanguageDlg(unsigned long codePage, wxWindow* parent);
    ~wxSelectLanguageDlg() override = default;

    // Typing a listed language name chooses its code page.
    void OnComboTextChanged(wxCommandEvent& event);
    // Takes the selected list entry, then ends the dialog with 1.
    void OnButtonSelect(wxCommandEvent& event);

    wxComboBox* comboBox = nullptr;
    // The code page handed back: the current one when its file was found,
    // 1033 when files were found but not that one, 0 when none was found.
    unsigned long selectedCodePage;
    // Language name (UTF-8) -> code page; the first file with a name keeps it.
    std::map<std::string, unsigned long> languages;

private:
    void ScanLanguageFiles(unsigned long codePage);

    wxDECLARE_EVENT_TABLE();
};

// Registers the dialog's layout.
void InitSelectLanguage();

#endif  // MGR_UI_SELECT_LANGUAGE_DLG_H
