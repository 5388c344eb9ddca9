/*
 * Gives token dialogs their shared steps over the slot model. A derived dialog is constructed
 * without a window; LoadLayout then creates it and finds the buttons, which the button helpers
 * rely on. FieldChars, WithinPinBounds and ApplyOkRule fit together to decide whether OK is
 * enabled, and SlotForOperationOrEnd guards the operation itself. Each access to the slot model
 * here is made under its lock.
 */
#include "mgr_ui/pin_dialog_base.h"

#include <cstring>

#include <mbedtls/platform_util.h>
#include <wx/xrc/xmlres.h>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/layouts.h"
#include "share/source/multilang/text_table.h"
#include "share/source/multilang/wx_multilang.h"

wxPinDialogBase::wxPinDialogBase(unsigned long slotID, wxWindow* parent) : parent_(parent), slotID_(slotID) {}

wxPinDialogBase::~wxPinDialogBase() = default;

int wxPinDialogBase::XrcId(const char* name) { return wxXmlResource::GetXRCID(name); }

bool wxPinDialogBase::LoadLayout(const char* rootName) {
    if (!wxXmlResource::Get()->LoadDialog(this, parent_, rootName)) {
        return false;
    }
    wx_ml_loadDlgStr(this);
    KeepClientSize(this);
    okButton_ = dynamic_cast<wxButton*>(FindWindow(wxID_OK));
    cancelButton_ = dynamic_cast<wxButton*>(FindWindow(wxID_CANCEL));
    // Nothing has been entered yet, so OK starts disabled; a layout without an OK button is
    // accepted.
    if (okButton_ != nullptr) {
        okButton_->Disable();
    }
    return true;
}

bool wxPinDialogBase::ReadPinBounds(unsigned long* minLen, unsigned long* maxLen) const {
    auto lock = CMgr_SlotMgr::Lock();
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotID_);
    // Both outputs stay untouched for an unknown slot.
    if (slot == nullptr) {
        return false;
    }
    *minLen = slot->GetTokenRetLongInfo(kInfoMinPinLen);
    *maxLen = slot->GetTokenRetLongInfo(kInfoMaxPinLen);
    return true;
}

bool wxPinDialogBase::WithinPinBounds(size_t length) const {
    unsigned long minLen = 0;
    unsigned long maxLen = 0;
    if (!ReadPinBounds(&minLen, &maxLen)) {
        return false;
    }
    // Both ends count: with bounds 6 and 8, lengths 6 and 8 pass, 5 and 9 fail.
    return minLen <= length && length <= maxLen;
}

size_t wxPinDialogBase::FieldChars(const wxTextCtrl* field) {
    if (field == nullptr) {
        return 0;
    }
    // Counts characters, not bytes: a single é is 1 here but 2 bytes in FieldBytes. A negative
    // answer counts as 0.
    const int length = field->GetLineLength(0);
    return length < 0 ? 0 : static_cast<size_t>(length);
}

SecureBytes wxPinDialogBase::FieldBytes(const wxTextCtrl* field) {
    SecureBytes bytes;
    if (field == nullptr) {
        return bytes;
    }
    wxCharBuffer utf8 = field->GetValue().mb_str(wxConvUTF8);
    const size_t length = utf8.length();
    bytes.assign(utf8.data(), utf8.data() + length);
    // The conversion's own copy goes as well.
    mbedtls_platform_zeroize(utf8.data(), length);
    return bytes;
}

void wxPinDialogBase::ApplyOkRule(bool ok) {
    if (okButton_ == nullptr) {
        return;
    }
    okButton_->SetDefault();
    okButton_->Enable(ok);
}

void wxPinDialogBase::EnableButtons(bool ok, bool cancel) {
    if (okButton_ != nullptr) {
        okButton_->Enable(ok);
    }
    if (cancelButton_ != nullptr) {
        cancelButton_->Enable(cancel);
    }
}

CMgr_Slot* wxPinDialogBase::SlotForOperationOrEnd(const wxString& failText) {
    CMgr_Slot* slot = nullptr;
    bool tokenPresent = false;
    {
        // The lock covers only the lookup and the copy of the flag; it is released before the
        // message box, which waits for the user.
        auto lock = CMgr_SlotMgr::Lock();
        slot = GetMgr_SlotMgr()->GetSlot(slotID_);
        tokenPresent = slot != nullptr && slot->tokenPresent;
    }
    if (slot != nullptr && tokenPresent && p11Func != nullptr) {
        return slot;
    }
    EndModal(kTokenDlgAbandoned);
    // A missing token takes precedence over an unbound module, so failText is left for an unknown
    // slot, or for an unbound module while the token is present.
    if (slot != nullptr && !tokenPresent) {
        ShowMessage(__(kavel::TXT_TOKEN_REMOVED, "Token is removed!"));
    } else if (!failText.empty()) {
        ShowMessage(failText);
    }
    return nullptr;
}

void wxPinDialogBase::ShowMessage(const wxString& text) {
    mgr::ShowMessageBox(text, __(kavel::TXT_CAPTION, "Vellamore PKI Manager(User)"), wxOK, this);
}
