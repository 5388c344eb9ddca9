#include "mgr_ui/login_dlg.h"

#include <wx/xrc/xmlres.h>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/layouts.h"
#include "mgr_ui/pin_error_msg.h"

MGR_UI_EMBEDDED_LAYOUT(Dlg_Login);

void InitLoginDialog() { RegisterEmbeddedLayout("Dlg_Login.xrc", kXrc_Dlg_Login, kXrc_Dlg_Login_size); }

wxBEGIN_EVENT_TABLE(wxLoginDlg, wxPinDialogBase)
    EVT_BUTTON(wxID_OK, wxLoginDlg::OnButtonLogin)
    EVT_TEXT(XRCID("ID_TEXTCTRL_USERPIN"), wxLoginDlg::OnTextUpdate)
wxEND_EVENT_TABLE()

wxLoginDlg::wxLoginDlg(unsigned long slotID, wxWindow* parent) : wxPinDialogBase(slotID, parent) {
    LoadLayout("ID_DIALOG_LOGIN");
    pinField_ = FindControl<wxTextCtrl>("ID_TEXTCTRL_USERPIN");
}

wxLoginDlg::~wxLoginDlg() = default;

void wxLoginDlg::OnTextUpdate(wxCommandEvent&) { ApplyOkRule(WithinPinBounds(FieldChars(pinField_))); }

void wxLoginDlg::OnButtonLogin(wxCommandEvent&) {
    if (pinField_ == nullptr || okButton_ == nullptr || cancelButton_ == nullptr) {
        return;
    }
    SecureBytes pin = FieldBytes(pinField_);
    // Characters that take more than one byte can pass the rule on the
    // field and still exceed the bound here: the press then does nothing.
    if (pin.empty() || !WithinPinBounds(pin.size())) {
        return;
    }
    EnableButtons(false, false);
    CMgr_Slot* slot = SlotForOperationOrEnd(wxString());
    if (slot == nullptr) {
        return;
    }
    const CK_RV rv = slot->LoginUser(pin.data(), pin.size());
    pin = SecureBytes();
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
        slot->RefreshTokenInfo();
        EndModal(kTokenDlgDone);
        return;
    }
    ViewErrorUsrPinMsg(rv, p11Func, slotID_, this);
    // Clearing the field runs the content rule, which disables OK again.
    okButton_->Enable();
    pinField_->Clear();
    cancelButton_->Enable();
}
