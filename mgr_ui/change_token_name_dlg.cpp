/*
 * Lets the user replace the label of the token in one slot. The constructor copies the current
 * label out of the slot model into a static text and the edit field, OnTextUpdate applies the
 * length rule on each edit, and OnButtonChange checks the name again, pads it and writes it to the
 * token. The slot model is shared, so it is looked up under the slot manager's lock, and the
 * dialog reports its outcome through EndModal.
 */
#include "mgr_ui/change_token_name_dlg.h"

#include <cstring>
#include <string>

#include <wx/xrc/xmlres.h>

#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/layouts.h"
#include "share/source/multilang/text_table.h"
#include "share/source/multilang/wx_multilang.h"

MGR_UI_EMBEDDED_LAYOUT(Dlg_ChangeTokenName);

void InitChangeTokenNameDialog() {
    RegisterEmbeddedLayout("Dlg_ChangeTokenName.xrc", kXrc_Dlg_ChangeTokenName, kXrc_Dlg_ChangeTokenName_size);
}

namespace {

// Counts bytes, not characters: 16 two-byte letters already fill the label.
constexpr size_t kTokenLabelSize = 32;

// The field's text without white space at either end, as UTF-8.
std::string TrimmedUtf8(const wxTextCtrl* field) {
    wxString text = field->GetValue();
    text.Trim(true);
    text.Trim(false);
    return std::string(text.utf8_str());
}

}  // namespace

wxBEGIN_EVENT_TABLE(wxChangeTokenNameDlg, wxPinDialogBase)
    EVT_TEXT(XRCID("ID_TEXTCTRL_TOKENNAME"), wxChangeTokenNameDlg::OnTextUpdate)
    EVT_BUTTON(wxID_OK, wxChangeTokenNameDlg::OnButtonChange)
wxEND_EVENT_TABLE()

wxChangeTokenNameDlg::wxChangeTokenNameDlg(unsigned long slotID, wxWindow* parent) : wxPinDialogBase(slotID, parent) {
    LoadLayout("ID_DIALOG_CHANGETOKENNAME");
    nameField_ = FindControl<wxTextCtrl>("ID_TEXTCTRL_TOKENNAME");
    currentName_ = FindControl<wxWindow>("wxID_STATIC_TOKENNAME");
    bool known = false;
    wxString label;
    {
        auto lock = CMgr_SlotMgr::Lock();
        if (CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotID)) {
            known = true;
            label = wxString::FromUTF8(slot->label);
        }
    }
    // An unknown slot leaves the layout's own texts in place.
    if (known && currentName_ != nullptr && nameField_ != nullptr) {
        // A label shows "&" as a mnemonic marker unless it is doubled.
        wxString shown = label;
        shown.Replace("&", "&&");
        currentName_->SetLabel(shown);
        // SetValue sends a text event, so OnTextUpdate judges the old label before the user types
        // anything.
        nameField_->SetValue(label);
        nameField_->SelectAll();
        Fit();
    }
}

wxChangeTokenNameDlg::~wxChangeTokenNameDlg() = default;

void wxChangeTokenNameDlg::OnTextUpdate(wxCommandEvent&) {
    if (nameField_ == nullptr) {
        return;
    }
    const size_t length = TrimmedUtf8(nameField_).size();
    ApplyOkRule(length >= 1 && length <= kTokenLabelSize);
}

void wxChangeTokenNameDlg::OnButtonChange(wxCommandEvent&) {
    if (nameField_ == nullptr || okButton_ == nullptr || cancelButton_ == nullptr) {
        return;
    }
    EnableButtons(false, false);
    const std::string name = TrimmedUtf8(nameField_);
    if (name.empty() || name.size() > kTokenLabelSize) {
        // OK stays disabled here, so the dialog can be left but the same bad name cannot be
        // pressed again.
        cancelButton_->Enable();
        return;
    }
    char label[kTokenLabelSize];
    // The label has a fixed width and no terminator: "abc" becomes those 3 bytes and 29 blanks.
    std::memset(label, ' ', sizeof(label));
    std::memcpy(label, name.data(), name.size());

    CMgr_Slot* slot = nullptr;
    bool tokenPresent = false;
    {
        auto lock = CMgr_SlotMgr::Lock();
        slot = GetMgr_SlotMgr()->GetSlot(slotID_);
        tokenPresent = slot != nullptr && slot->tokenPresent;
    }
    if (slot != nullptr && !tokenPresent) {
        ShowMessage(__(kavel::TXT_TOKEN_REMOVED, "Token is removed!"));
        EndModal(kTokenDlgAbandoned);
        return;
    }
    if (slot != nullptr) {
        auto lock = CMgr_SlotMgr::Lock();
        if (slot->SetTokenName(label) == CKR_OK) {
            // The model keeps the unpadded name, so it matches the token without being read again.
            slot->label = name;
            EndModal(kTokenDlgDone);
            return;
        }
    }
    // Reached for an unknown slot as well as for a failed write; both buttons come back for
    // another try.
    ShowMessage(__(kavel::TXT_CHANGE_TOKEN_NAME_FAILED, "Change Token name failed!"));
    EnableButtons(true, true);
}
