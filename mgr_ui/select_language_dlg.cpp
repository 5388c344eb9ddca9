#include "mgr_ui/select_language_dlg.h"

#include <wx/sizer.h>

#include "share/source/multilang/wx_multilang.h"

void InitSelectLanguage() {}

wxSelectLanguageDlg::wxSelectLanguageDlg(unsigned long codePage, wxWindow* parent)
    : wxDialog(parent, wxID_ANY, ___("ID_DIALOG_SELECT_LANGUAGE", "Select Language")),
      selectedCodePage(codePage) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxALL, 5);
    SetSizerAndFit(sizer);
    // OK ends the dialog with 1, which the main window takes as the choice.
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(1); }, wxID_OK);
}
