#include "mgr_ui/set_login_timer_dlg.h"

#include <wx/sizer.h>

#include "share/source/multilang/wx_multilang.h"

void InitSetLoginTimer() {}

wxSetLoginTimerDlg::wxSetLoginTimerDlg(unsigned long slotID, wxWindow* parent)
    : wxDialog(parent, wxID_ANY, __(32777, "Set Login &Timer")), slotID_(slotID) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxALL, 5);
    SetSizerAndFit(sizer);
}
