#include "mgr_ui/unlock_token_dlg.h"

#include <wx/sizer.h>

#include "share/source/multilang/wx_multilang.h"

void InitUnlockTokenDialog() {}

wxUnlockTokenDlg::wxUnlockTokenDlg(unsigned long slotID, wxWindow* parent)
    : wxDialog(parent, wxID_ANY, __(10010, "Unlock Token")), slotID_(slotID) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(CreateButtonSizer(wxCANCEL), 0, wxALL, 5);
    SetSizerAndFit(sizer);
}
