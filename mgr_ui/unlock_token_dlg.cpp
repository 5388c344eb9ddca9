/*
 * Sets a new user PIN with the help of the SO PIN. Typing in a field runs OnTextUpdate, which
 * decides whether OK is offered. OK then checks the input again, ends the user login, logs in as
 * SO, sets the PIN, logs out and refreshes the model. When a step on the session fails, the dialog
 * stays open for another try. The caller reads loggedOut, which stays true even if the unlocking
 * fails.
 */
#include "mgr_ui/unlock_token_dlg.h"

#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/layouts.h"
#include "mgr_ui/pin_error_msg.h"
#include "share/source/multilang/text_table.h"
#include "share/source/multilang/wx_multilang.h"

MGR_UI_EMBEDDED_LAYOUT(Dlg_UnlockToken);

namespace {

// Serves both as the control's name in the layout and as the key of its text.
const char kNewPinLabelKey[] = "wxID_UNLOCK_NEW_UP_STATIC";
const char kNewPinLabelDefault[] = "Input new user PIN(%d to %d characters):";

}  // namespace

void InitUnlockTokenDialog() {
    RegisterEmbeddedLayout("Dlg_UnlockToken.xrc", kXrc_Dlg_UnlockToken, kXrc_Dlg_UnlockToken_size);
}

wxBEGIN_EVENT_TABLE(wxUnlockTokenDlg, wxPinDialogBase)
    EVT_TEXT(XRCID("ID_TEXTCTRL_PIN"), wxUnlockTokenDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_NEWPIN"), wxUnlockTokenDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_CONFIRMPIN"), wxUnlockTokenDlg::OnTextUpdate)
    EVT_BUTTON(wxID_OK, wxUnlockTokenDlg::OnButtonUnlockToken)
wxEND_EVENT_TABLE()

wxUnlockTokenDlg::wxUnlockTokenDlg(unsigned long slotID, wxWindow* parent) : wxPinDialogBase(slotID, parent) {
    LoadLayout("ID_DIALOG_UNLOCKTOKEN");
    soPinField_ = FindControl<wxTextCtrl>("ID_TEXTCTRL_PIN");
    newPinField_ = FindControl<wxTextCtrl>("ID_TEXTCTRL_NEWPIN");
    confirmField_ = FindControl<wxTextCtrl>("ID_TEXTCTRL_CONFIRMPIN");
    newPinLabel_ = FindControl<wxStaticText>(kNewPinLabelKey);
    unsigned long minLen = 0;
    unsigned long maxLen = 0;
    ReadPinBounds(&minLen, &maxLen);
    if (newPinLabel_ != nullptr) {
        // The order is minimum, then maximum: bounds of 6 and 16 give "Input new user PIN(6 to 16
        // characters):".
        newPinLabel_->SetLabel(wx_ml_format2d(kNewPinLabelKey, kNewPinLabelDefault, static_cast<int>(minLen),
                                              static_cast<int>(maxLen)));
    }
    if (okButton_ != nullptr) {
        okButton_->Disable();
    }
    loggedOut = false;
}

wxUnlockTokenDlg::~wxUnlockTokenDlg() = default;

void wxUnlockTokenDlg::OnTextUpdate(wxCommandEvent&) {
    if (soPinField_ == nullptr || newPinField_ == nullptr || confirmField_ == nullptr) {
        return;
    }
    // The confirmation needs no length check of its own, since it must equal the new PIN.
    ApplyOkRule(WithinPinBounds(FieldChars(soPinField_)) && WithinPinBounds(FieldChars(newPinField_)) &&
                confirmField_->GetValue() == newPinField_->GetValue());
}

void wxUnlockTokenDlg::OnButtonUnlockToken(wxCommandEvent&) {
    if (soPinField_ == nullptr || newPinField_ == nullptr || confirmField_ == nullptr || okButton_ == nullptr ||
        cancelButton_ == nullptr) {
        return;
    }
    SecureBytes soPin = FieldBytes(soPinField_);
    SecureBytes newPin = FieldBytes(newPinField_);
    const SecureBytes confirm = FieldBytes(confirmField_);
    if (soPin.empty() || !WithinPinBounds(soPin.size()) || newPin.empty() || !WithinPinBounds(confirm.size()) ||
        newPin != confirm) {
        return;
    }
    EnableButtons(false, false);
    CMgr_Slot* slot = SlotForOperationOrEnd(wxString());
    if (slot == nullptr) {
        return;
    }
    // PKCS#11 refuses an SO login while the user is logged in, so that login has to end first.
    slot->LogoutUser();
    loggedOut = true;
    CK_SESSION_HANDLE session = 0;
    if (slot->GetSessionHandle(&session) != CKR_OK) {
        ShowMessage(__(kavel::TXT_UNLOCK_TOKEN_FAILED, "Unblock token failed!"));
        EnableButtons(true, true);
        return;
    }
    // Clears any login left on the token; the result is ignored because having none is fine.
    p11Func->C_Logout(session);
    CK_RV rv = p11Func->C_Login(session, CKU_SO, soPin.data(), soPin.size());
    // The PIN is dropped before a message box can keep this method waiting.
    soPin = SecureBytes();
    if (rv != CKR_OK) {
        ViewErrorSOPinMsg(rv, p11Func, slotID_, this);
        // Clearing runs the content rule; OK is enabled after it, so that
        // this dialog offers OK again at once.
        soPinField_->Clear();
        EnableButtons(true, true);
        return;
    }
    rv = p11Func->C_InitPIN(session, newPin.data(), newPin.size());
    newPin = SecureBytes();
    if (rv != CKR_OK) {
        // Leaves no SO login behind, then says so.
        p11Func->C_Logout(session);
        ShowMessage(__(kavel::TXT_UNLOCK_TOKEN_FAILED, "Unblock token failed!"));
        EnableButtons(true, true);
        return;
    }
    p11Func->C_Logout(session);
    // The panel fills its lists from the model, so the changed PIN flags must be read before the
    // dialog ends.
    slot->RefreshTokenInfo();
    EndModal(kTokenDlgDone);
}
