#include "mgr_ui/about_dlg.h"

#include <wx/sizer.h>
#include <wx/stattext.h>

#include "share/source/multilang/wx_multilang.h"

void InitAboutDialog() {}

wxAboutDlg::wxAboutDlg(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, ___("ID_DIALOG_ABOUT", "About Vellamore PKI Manager")) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(this, wxID_ANY, ___("wxID_ABOUT_V_STATIC", "Vellamore PKI Manager v1.0")), 0,
               wxALL, 5);
    sizer->Add(CreateButtonSizer(wxOK), 0, wxALL | wxALIGN_RIGHT, 5);
    SetSizerAndFit(sizer);
}
