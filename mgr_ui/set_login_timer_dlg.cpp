#include "mgr_ui/set_login_timer_dlg.h"

#include <wx/xrc/xmlres.h>

#include "mgr/mgr_pkcs11.h"
#include "mgr_ui/layouts.h"
#include "share/source/multilang/text_table.h"
#include "share/source/multilang/wx_multilang.h"

MGR_UI_EMBEDDED_LAYOUT(Dlg_SetLoginTimer);

void InitSetLoginTimer() {
    RegisterEmbeddedLayout("Dlg_SetLoginTimer.xrc", kXrc_Dlg_SetLoginTimer, kXrc_Dlg_SetLoginTimer_size);
}

namespace {

constexpr unsigned long kMsPerSecond = 1000;

}  // namespace

// Spin edits arrive as text changes or as spin events depending on how
// they are made; both run the same rule.
wxBEGIN_EVENT_TABLE(wxSetLoginTimerDlg, wxPinDialogBase)
    EVT_TEXT(XRCID("ID_SPINCTRL_LOGIN_TIMER"), wxSetLoginTimerDlg::OnSpinCtrlText)
    EVT_TEXT_ENTER(XRCID("ID_SPINCTRL_LOGIN_TIMER"), wxSetLoginTimerDlg::OnSpinCtrlText)
    EVT_SPINCTRL(XRCID("ID_SPINCTRL_LOGIN_TIMER"), wxSetLoginTimerDlg::OnSpinCtrl)
    EVT_BUTTON(wxID_OK, wxSetLoginTimerDlg::OnButtonSet)
    EVT_CHECKBOX(XRCID("ID_CHECKBOX_SET_TIMEOUT"), wxSetLoginTimerDlg::OnChoiceButtons)
    EVT_CHAR_HOOK(wxSetLoginTimerDlg::OnCharHook)
wxEND_EVENT_TABLE()

wxSetLoginTimerDlg::wxSetLoginTimerDlg(unsigned long slotID, wxWindow* parent) : wxPinDialogBase(slotID, parent) {
    LoadLayout("ID_DIALOG_SETLOGINTIMER");
    spin_ = FindControl<wxSpinCtrl>("ID_SPINCTRL_LOGIN_TIMER");
    check_ = FindControl<wxCheckBox>("ID_CHECKBOX_SET_TIMEOUT");
    unsigned long ms = 0;
    if (spin_ != nullptr && check_ != nullptr && ReadTimeout(&ms)) {
        currentTimeout_ = ms / kMsPerSecond;
        inSpinUpdate_ = true;
        if (ms != 0) {
            check_->SetValue(true);
            spin_->Enable();
            spin_->SetValue(static_cast<int>(currentTimeout_ > kMaxLoginTimeoutSec ? kMaxLoginTimeoutSec
                                                                                  : currentTimeout_));
        } else {
            check_->SetValue(false);
            spin_->Disable();
        }
        inSpinUpdate_ = false;
    }
    if (okButton_ != nullptr) {
        okButton_->Disable();
    }
}

wxSetLoginTimerDlg::~wxSetLoginTimerDlg() = default;

bool wxSetLoginTimerDlg::ReadTimeout(unsigned long* ms) const {
    auto getTimeout = GetAuxEntry<E_GetLoginTimeout_t>(GetP11AuxFunc(), kAuxGetLoginTimeout);
    if (getTimeout == nullptr) {
        return false;
    }
    CK_ULONG value = 0;
    if (getTimeout(slotID_, &value) != CKR_OK) {
        return false;
    }
    *ms = value;
    return true;
}

void wxSetLoginTimerDlg::OnChoiceButtons(wxCommandEvent&) {
    if (spin_ == nullptr || check_ == nullptr || okButton_ == nullptr) {
        return;
    }
    if (!check_->IsChecked()) {
        check_->SetValue(false);
        spin_->Disable();
        // Switching an existing time-out off is a change.
        okButton_->Enable(currentTimeout_ != 0);
        return;
    }
    unsigned long ms = 0;
    if (!ReadTimeout(&ms)) {
        return;
    }
    spin_->Enable();
    currentTimeout_ = ms / kMsPerSecond;
    inSpinUpdate_ = true;
    if (currentTimeout_ != 0) {
        spin_->SetValue(static_cast<int>(currentTimeout_ > kMaxLoginTimeoutSec ? kMaxLoginTimeoutSec
                                                                              : currentTimeout_));
        okButton_->Disable();
    } else {
        spin_->SetValue(1);
        okButton_->Enable();
    }
    inSpinUpdate_ = false;
    check_->SetValue(true);
}

void wxSetLoginTimerDlg::OnSpinCtrlText(wxCommandEvent& event) {
    // Emptying the field below raises another text event.
    if (inSpinUpdate_ || spin_ == nullptr || okButton_ == nullptr) {
        return;
    }
    okButton_->SetDefault();
    // The typed text, as the event brings it: reading the value makes the
    // control clamp its text into range, and a typed 36001 must not pass
    // as 36000.
    const wxString typed = event.GetString().empty() ? spin_->GetTextValue() : event.GetString();
    const int v = spin_->GetValue();
    long typedValue = 0;
    if (typed.ToLong(&typedValue) && typedValue != v) {
        okButton_->Disable();
        return;
    }
    if (v == 0) {
        inSpinUpdate_ = true;
        spin_->SetValue(wxString());
        inSpinUpdate_ = false;
        okButton_->Disable();
        return;
    }
    okButton_->Enable(v >= 1 && v <= kMaxLoginTimeoutSec && static_cast<unsigned long>(v) != currentTimeout_);
}

void wxSetLoginTimerDlg::OnSpinCtrl(wxSpinEvent& event) { OnSpinCtrlText(event); }

void wxSetLoginTimerDlg::OnCharHook(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    if ((key != WXK_RETURN && key != WXK_NUMPAD_ENTER) || spin_ == nullptr ||
        event.GetEventObject() != spin_) {
        event.Skip();
        return;
    }
    // Left to itself, the spin field presses the default button on Return
    // even while it is disabled, after clamping the typed text into range
    // (36001 becomes 36000, an empty field 0). Return here does what OK
    // does, and only while OK is enabled.
    if (okButton_ != nullptr && okButton_->IsEnabled()) {
        wxCommandEvent click(wxEVT_BUTTON, okButton_->GetId());
        click.SetEventObject(okButton_);
        okButton_->GetEventHandler()->ProcessEvent(click);
    }
}

void wxSetLoginTimerDlg::OnButtonSet(wxCommandEvent&) {
    if (spin_ == nullptr || check_ == nullptr) {
        return;
    }
    const int v = spin_->GetValue();
    if (v == 0) {
        inSpinUpdate_ = true;
        spin_->SetValue(wxString());
        inSpinUpdate_ = false;
    }
    const CK_ULONG ms = check_->IsChecked() && v > 0 ? static_cast<CK_ULONG>(v) * kMsPerSecond : 0;
    auto setTimeout = GetAuxEntry<E_SetLoginTimeout_t>(GetP11AuxFunc(), kAuxSetLoginTimeout);
    if (setTimeout == nullptr || setTimeout(slotID_, ms) != CKR_OK) {
        ShowMessage(__(kavel::TXT_SET_LOGIN_TIMEOUT_FAILED, "Set login timeout error!"));
    }
    EndModal(kTokenDlgDone);
}
