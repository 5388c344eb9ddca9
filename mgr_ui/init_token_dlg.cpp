/*
 * Re-initialises a token and gives it a new user PIN in one press of OK. The constructor binds the
 * fields and fills in the slot's present label; from then on each edit runs OnTextUpdate, which
 * decides whether OK can be pressed. OnButtonInit checks the input again as bytes, closes the
 * slot's sessions, initialises the token, then logs in as SO on a fresh session to set the user
 * PIN. These token calls must keep their order, as each needs the state the one before it leaves.
 */
#include "mgr_ui/init_token_dlg.h"

#include <algorithm>

#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/layouts.h"
#include "mgr_ui/pin_error_msg.h"
#include "share/source/multilang/text_table.h"
#include "share/source/multilang/wx_multilang.h"

MGR_UI_EMBEDDED_LAYOUT(Dlg_InitToken);

namespace {

const char kNewPinLabelKey[] = "wxID_INIT_NEW_UP_STATIC";
const char kNewPinLabelDefault[] = "Input new user PIN(%d to %d characters):";
constexpr unsigned char kLabelPad = ' ';

}  // namespace

std::string TrimmedTokenName(const wxString& name) {
    wxString trimmed = name;
    trimmed.Trim(true);
    trimmed.Trim(false);
    return std::string(trimmed.utf8_str());
}

// On false the label is left untouched. A name of 4 bytes gives those 4 bytes followed by 28
// blanks; one of exactly 32 bytes fills the label with no blank left.
bool MakeTokenLabel(const std::string& utf8Name, TokenLabel* label) {
    if (utf8Name.empty() || utf8Name.size() > kTokenLabelSize) {
        return false;
    }
    label->fill(kLabelPad);
    std::copy(utf8Name.begin(), utf8Name.end(), label->begin());
    return true;
}

void InitITokenDialog() { RegisterEmbeddedLayout("Dlg_InitToken.xrc", kXrc_Dlg_InitToken, kXrc_Dlg_InitToken_size); }

wxBEGIN_EVENT_TABLE(wxInitTokenDlg, wxPinDialogBase)
    EVT_TEXT(XRCID("ID_TEXTCTRL_PIN"), wxInitTokenDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_NEWPIN"), wxInitTokenDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_CONFIRMPIN"), wxInitTokenDlg::OnTextUpdate)
    EVT_TEXT(XRCID("ID_TEXTCTRL_TOKENNAME"), wxInitTokenDlg::OnTextUpdate)
    EVT_BUTTON(wxID_OK, wxInitTokenDlg::OnButtonInit)
wxEND_EVENT_TABLE()

wxInitTokenDlg::wxInitTokenDlg(unsigned long slotID, wxWindow* parent) : wxPinDialogBase(slotID, parent) {
    LoadLayout("ID_DIALOG_INITTOKEN");
    soPinField_ = FindControl<wxTextCtrl>("ID_TEXTCTRL_PIN");
    newPinField_ = FindControl<wxTextCtrl>("ID_TEXTCTRL_NEWPIN");
    confirmField_ = FindControl<wxTextCtrl>("ID_TEXTCTRL_CONFIRMPIN");
    nameField_ = FindControl<wxTextCtrl>("ID_TEXTCTRL_TOKENNAME");
    newPinLabel_ = FindControl<wxStaticText>(kNewPinLabelKey);
    unsigned long minLen = 0;
    unsigned long maxLen = 0;
    ReadPinBounds(&minLen, &maxLen);
    if (newPinLabel_ != nullptr) {
        newPinLabel_->SetLabel(wx_ml_format2d(kNewPinLabelKey, kNewPinLabelDefault, static_cast<int>(minLen),
                                              static_cast<int>(maxLen)));
    }
    if (okButton_ != nullptr) {
        okButton_->Disable();
    }
    loggedOut = false;
    std::string label;
    bool known = false;
    {
        // The label is copied out under the lock, so the lock is already released when SetValue
        // below triggers the text handler.
        auto lock = CMgr_SlotMgr::Lock();
        if (CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotID)) {
            label = slot->label;
            known = true;
        }
    }
    // A change of the field: the content rule runs.
    if (known && nameField_ != nullptr) {
        nameField_->SetValue(wxString::FromUTF8(label));
    }
}

wxInitTokenDlg::~wxInitTokenDlg() = default;

void wxInitTokenDlg::OnTextUpdate(wxCommandEvent&) {
    if (soPinField_ == nullptr || newPinField_ == nullptr || confirmField_ == nullptr || nameField_ == nullptr) {
        return;
    }
    const std::string name = TrimmedTokenName(nameField_->GetValue());
    // The PINs are counted in characters here but the name in UTF-8 bytes: 11 characters of three
    // bytes each make 33 and keep OK off. The confirmation needs no bounds check, since it must
    // equal the new PIN.
    ApplyOkRule(WithinPinBounds(FieldChars(soPinField_)) && WithinPinBounds(FieldChars(newPinField_)) &&
                confirmField_->GetValue() == newPinField_->GetValue() && !nameField_->GetLineText(0).empty() &&
                !name.empty() && name.size() <= kTokenLabelSize);
}

void wxInitTokenDlg::OnButtonInit(wxCommandEvent&) {
    if (soPinField_ == nullptr || newPinField_ == nullptr || confirmField_ == nullptr || nameField_ == nullptr ||
        okButton_ == nullptr || cancelButton_ == nullptr) {
        return;
    }
    SecureBytes soPin = FieldBytes(soPinField_);
    SecureBytes newPin = FieldBytes(newPinField_);
    const SecureBytes confirm = FieldBytes(confirmField_);
    const std::string name = TrimmedTokenName(nameField_->GetValue());
    if (name.empty()) {
        return;
    }
    TokenLabel label{};
    // The PINs are now measured in bytes, so a press can be refused although the field rule
    // passed. The length of the confirmation stands for that of the new PIN, because the two must
    // match. Nothing on the token has changed up to this point.
    if (soPin.empty() || !WithinPinBounds(soPin.size()) || newPin.empty() || !WithinPinBounds(confirm.size()) ||
        newPin != confirm || !MakeTokenLabel(name, &label)) {
        return;
    }
    EnableButtons(false, false);
    CMgr_Slot* slot = SlotForOperationOrEnd(wxString());
    if (slot == nullptr) {
        return;
    }
    // PKCS#11 refuses C_InitToken while the application has a session open on the token, so all of
    // them go first, the slot's cached handle included. loggedOut is set before the outcome is
    // known: the user's login is gone even if the initialisation fails.
    p11Func->C_CloseAllSessions(slotID_);
    slot->LogoutUser();
    loggedOut = true;
    slot->CloseSessionHandle();
    CK_RV rv = p11Func->C_InitToken(slotID_, soPin.data(), soPin.size(), label.data());
    if (rv != CKR_OK) {
        ViewErrorSOPinMsg(rv, p11Func, slotID_, this);
        soPinField_->Clear();
        EnableButtons(false, true);
        return;
    }
    // The old sessions were closed above, so setting the user PIN needs a new one.
    CK_SESSION_HANDLE session = 0;
    if (slot->GetSessionHandle(&session) != CKR_OK) {
        ShowMessage(__(kavel::TXT_INIT_TOKEN_FAILED, "Initialize token failed!"));
        soPinField_->Clear();
        newPinField_->Clear();
        confirmField_->Clear();
        EnableButtons(false, true);
        return;
    }
    // The result is ignored: this only clears a login that might still stand, as C_Login fails
    // while one is active. C_InitPIN works only in a session logged in as SO.
    p11Func->C_Logout(session);
    rv = p11Func->C_Login(session, CKU_SO, soPin.data(), soPin.size());
    // The SO PIN has had its last use, so its buffer is dropped before a failure is reported.
    soPin = SecureBytes();
    if (rv != CKR_OK) {
        ViewErrorSOPinMsg(rv, p11Func, slotID_, this);
        EnableButtons(false, true);
        return;
    }
    rv = p11Func->C_InitPIN(session, newPin.data(), newPin.size());
    newPin = SecureBytes();
    if (rv != CKR_OK) {
        ShowMessage(__(kavel::TXT_INIT_TOKEN_FAILED, "Initialize token failed!"));
        EnableButtons(false, true);
        return;
    }
    // Ends the SO login, since PKCS#11 refuses a user login while the SO is logged in.
    p11Func->C_Logout(session);
    slot->RefreshTokenInfo();
    EndModal(kTokenDlgDone);
}
