/*
 * Changes the user PIN or the SO PIN of a token in one shared dialog class, where so_ selects
 * layout, texts and login type. Each text event leads to TextUpdate, which decides whether OK is
 * available. The button leads to ButtonChange, which checks the fields again, logs in with the old
 * PIN, sets the new one and logs out. The matching Init function has to register the layout before
 * a dialog is built.
 */
#include "mgr_ui/change_pin_dlg.h"

#include <climits>

#include <wx/xrc/xmlres.h>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/layouts.h"
#include "mgr_ui/pin_error_msg.h"
#include "share/source/multilang/text_table.h"
#include "share/source/multilang/wx_multilang.h"

MGR_UI_EMBEDDED_LAYOUT(Dlg_ChangeUserPin);
MGR_UI_EMBEDDED_LAYOUT(Dlg_ChangeSOPin);

void InitChangeUserPinDialog() {
    RegisterEmbeddedLayout("Dlg_ChangeUserPin.xrc", kXrc_Dlg_ChangeUserPin, kXrc_Dlg_ChangeUserPin_size);
}

void InitChangeSOPinDialog() {
    RegisterEmbeddedLayout("Dlg_ChangeSOPin.xrc", kXrc_Dlg_ChangeSOPin, kXrc_Dlg_ChangeSOPin_size);
}

namespace {

// Token limits are unsigned long, while the label's format takes int. A larger value, such as the
// one for unavailable information, is held at INT_MAX instead of turning negative.
int ClampToInt(unsigned long value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

}  // namespace

wxChangePinDlgCommon::wxChangePinDlgCommon(unsigned long slotID, wxWindow* parent, bool so)
    : wxPinDialogBase(slotID, parent), so_(so) {
    LoadLayout(so ? "ID_DIALOG_CHANGESOPIN" : "ID_DIALOG_CHANGEUSERPIN");
    // The controls can be looked up only once the layout is loaded. A lookup may give null, which
    // is why the later code tests the pointers.
    pinField_ = FindControl<wxTextCtrl>("ID_TEXTCTRL_PIN");
    newPinField_ = FindControl<wxTextCtrl>("ID_TEXTCTRL_NEWPIN");
    confirmPinField_ = FindControl<wxTextCtrl>("ID_TEXTCTRL_CONFIRMPIN");
    const char* labelName = so ? "wxID_CHSP_NEW_STATIC" : "wxID_CHUP_NEW_STATIC";
    newLabel_ = FindControl<wxWindow>(labelName);
    unsigned long minLen = 0;
    unsigned long maxLen = 0;
    ReadPinBounds(&minLen, &maxLen);
    // A translation is used only when it is a two-number format.
    const char* format = so ? "Input new SO PIN(%d to %d characters):" : "Input new user PIN(%d to %d characters):";
    if (newLabel_ != nullptr) {
        newLabel_->SetLabel(wx_ml_format2d(labelName, format, ClampToInt(minLen), ClampToInt(maxLen)));
    }
    if (okButton_ != nullptr) {
        okButton_->Disable();
    }
    // Comes after SetLabel, since the text with its numbers can need more room than the one in the
    // layout.
    Fit();
}

wxChangePinDlgCommon::~wxChangePinDlgCommon() = default;

wxString wxChangePinDlgCommon::NewPinLabel() const { return newLabel_ == nullptr ? wxString() : newLabel_->GetLabel(); }

wxString wxChangePinDlgCommon::FailText() const {
    return so_ ? __(kavel::TXT_CHANGE_SO_PIN_FAILED, "Change SO PIN failed!")
               : __(kavel::TXT_CHANGE_USER_PIN_FAILED, "Change User PIN failed!");
}

void wxChangePinDlgCommon::TextUpdate() {
    if (pinField_ == nullptr || newPinField_ == nullptr || confirmPinField_ == nullptr) {
        return;
    }
    // The confirmation needs no length check of its own because it must equal the new PIN.
    ApplyOkRule(WithinPinBounds(FieldChars(pinField_)) && WithinPinBounds(FieldChars(newPinField_)) &&
                confirmPinField_->GetValue() == newPinField_->GetValue());
}

void wxChangePinDlgCommon::ButtonChange() {
    if (pinField_ == nullptr || newPinField_ == nullptr || confirmPinField_ == nullptr || okButton_ == nullptr ||
        cancelButton_ == nullptr) {
        return;
    }
    // These two are not const, because they are emptied as soon as the module no longer needs
    // them.
    SecureBytes pin = FieldBytes(pinField_);
    SecureBytes newPin = FieldBytes(newPinField_);
    const SecureBytes confirm = FieldBytes(confirmPinField_);
    // Only the confirmation is measured against the bounds; the comparison with newPin makes the
    // result hold for both.
    if (pin.empty() || !WithinPinBounds(pin.size()) || newPin.empty() || !WithinPinBounds(confirm.size()) ||
        newPin != confirm) {
        return;
    }
    // Both buttons are off while the module works, so each path below that leaves the dialog open
    // has to switch them on again.
    EnableButtons(false, false);
    // The user dialog ends silently when the slot or the module is gone.
    CMgr_Slot* slot = SlotForOperationOrEnd(so_ ? FailText() : wxString());
    if (slot == nullptr) {
        return;
    }
    // In PKCS#11 a login counts for all sessions the program has on the token, and C_Login fails
    // while someone is logged in. The old login therefore has to end first.
    slot->LogoutUser();
    // Set before the outcome is known, because the earlier login is gone even if the change fails.
    if (loggedOutFlag_ != nullptr) {
        *loggedOutFlag_ = true;
    }

    CK_SESSION_HANDLE session = 0;
    if (slot->GetSessionHandle(&session) != CKR_OK) {
        ShowMessage(FailText());
        EnableButtons(true, true);
        return;
    }
    CK_RV rv = CKR_OK;
    {
        auto lock = CMgr_SlotMgr::Lock();
        // Clears a login that might still be in force. Its result is ignored, as having nobody
        // logged in is the normal case, and the lock spans both calls so that no other holder of
        // it comes between them.
        p11Func->C_Logout(session);
        rv = p11Func->C_Login(session, so_ ? CKU_SO : CKU_USER, pin.data(), pin.size());
    }
    if (rv != CKR_OK) {
        // The PINs are emptied before the message, which may stay open for a long time.
        pin = SecureBytes();
        newPin = SecureBytes();
        if (so_) {
            ViewErrorSOPinMsg(rv, p11Func, slotID_, this);
        } else {
            ViewErrorUsrPinMsg(rv, p11Func, slotID_, this);
        }
        // Comes before Clear, which sends a text event: TextUpdate then applies the OK rule to the
        // emptied field. The new PIN and its confirmation stay for another try.
        okButton_->Enable();
        pinField_->Clear();
        cancelButton_->Enable();
        return;
    }
    {
        auto lock = CMgr_SlotMgr::Lock();
        // C_SetPIN changes the PIN of whoever is logged in, so the user type given to C_Login
        // above decides which of the two is replaced.
        rv = p11Func->C_SetPIN(session, pin.data(), pin.size(), newPin.data(), newPin.size());
    }
    pin = SecureBytes();
    newPin = SecureBytes();
    if (rv != CKR_OK) {
        ShowMessage(FailText());
        EnableButtons(true, true);
        return;
    }
    {
        auto lock = CMgr_SlotMgr::Lock();
        p11Func->C_Logout(session);
    }
    // A login and a new PIN can change the token's PIN flags, so the cached record is read again
    // before the dialog closes.
    slot->RefreshTokenInfo();
    EndModal(kTokenDlgDone);
}

wxBEGIN_EVENT_TABLE(wxChangeUserPinDlg, wxChangePinDlgCommon)
    EVT_TEXT(XRCID("ID_TEXTCTRL_PIN"), wxChangeUserPinDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_NEWPIN"), wxChangeUserPinDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_CONFIRMPIN"), wxChangeUserPinDlg::OnTextUpdate)
    EVT_BUTTON(wxID_OK, wxChangeUserPinDlg::OnButtonChange)
wxEND_EVENT_TABLE()

wxChangeUserPinDlg::wxChangeUserPinDlg(unsigned long slotID, wxWindow* parent)
    : wxChangePinDlgCommon(slotID, parent, false) {}

wxChangeUserPinDlg::~wxChangeUserPinDlg() = default;

void wxChangeUserPinDlg::OnTextUpdate(wxCommandEvent&) { TextUpdate(); }

void wxChangeUserPinDlg::OnButtonChange(wxCommandEvent&) { ButtonChange(); }

wxBEGIN_EVENT_TABLE(wxChangeSOPinDlg, wxChangePinDlgCommon)
    EVT_TEXT(XRCID("ID_TEXTCTRL_PIN"), wxChangeSOPinDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_NEWPIN"), wxChangeSOPinDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_CONFIRMPIN"), wxChangeSOPinDlg::OnTextUpdate)
    EVT_BUTTON(wxID_OK, wxChangeSOPinDlg::OnButtonChange)
wxEND_EVENT_TABLE()

wxChangeSOPinDlg::wxChangeSOPinDlg(unsigned long slotID, wxWindow* parent)
    : wxChangePinDlgCommon(slotID, parent, true) {
    // ButtonChange reports through this pointer, so loggedOut tells that the earlier login was
    // ended, whether or not the PIN was changed.
    loggedOutFlag_ = &loggedOut;
}

wxChangeSOPinDlg::~wxChangeSOPinDlg() = default;

void wxChangeSOPinDlg::OnTextUpdate(wxCommandEvent&) { TextUpdate(); }

void wxChangeSOPinDlg::OnButtonChange(wxCommandEvent&) { ButtonChange(); }
