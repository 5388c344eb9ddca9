#include "mgr_ui/init_token_dlg.h"

#include <wx/sizer.h>

#include "share/source/multilang/wx_multilang.h"

void InitITokenDialog() {}

wxInitTokenDlg::wxInitTokenDlg(unsigned long slotID, wxWindow* parent)
    : wxDialog(parent, wxID_ANY, __(10011, "Initialize Token")), slotID_(slotID) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(CreateButtonSizer(wxCANCEL), 0, wxALL, 5);
    SetSizerAndFit(sizer);
}
