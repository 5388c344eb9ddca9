/*
 * Shows one slot's details and its token's details in two lists and runs the token operations
 * behind the buttons. FillListCtrlContent is the central path: it stores the slot id that the
 * button handlers work on, copies the values out of the shared slot model under its lock, then
 * updates the lists and the buttons. A button handler opens a modal dialog for that id and,
 * depending on the result, brings the panel and the slot tree up to date. The tree is reached
 * through g_SlotsTree, which may be null. A login that has elapsed comes in as a posted event,
 * handled by SetLogOut.
 */
#include "mgr_ui/token_info_panel.h"

#include <wx/xrc/xmlres.h>

#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/change_pin_dlg.h"
#include "mgr_ui/change_token_name_dlg.h"
#include "mgr_ui/flag_text.h"
#include "mgr_ui/init_token_dlg.h"
#include "mgr_ui/layouts.h"
#include "mgr_ui/list_columns.h"
#include "mgr_ui/login_dlg.h"
#include "mgr_ui/slot_event.h"
#include "mgr_ui/slot_tree.h"
#include "mgr_ui/unlock_token_dlg.h"
#include "share/source/multilang/text_table.h"
#include "share/source/multilang/wx_multilang.h"

MGR_UI_EMBEDDED_LAYOUT(TokenInfoPanel);

namespace {

constexpr int kFieldWidth = 253;
constexpr int kValueWidth = 670;
// The slot list's height in the layout.
constexpr int kSlotListHeight = 120;
// Sizes the label array and the value array, and a label belongs to the value with the same index.
// A new row needs the count, a label and a value together; with too few labels the code still
// compiles and shows blank ones.
constexpr long kSlotRows = 5;
constexpr long kTokenRows = 14;

// Trim(true) strips the right end and Trim(false) the left, so a text made only of blanks comes
// out empty. FillListCtrlContent relies on this to tell that a token reports no time.
wxString Trimmed(const std::string& utf8) {
    wxString text = wxString::FromUTF8(utf8);
    text.Trim(true);
    text.Trim(false);
    return text;
}

// Both arrays must hold at least the given number of rows.
void FillRows(wxListCtrl* list, const wxString* labels, const wxString* values, long rows) {
    if (list == nullptr) {
        return;
    }
    // The rows are rebuilt on each call; without this a second fill would add its rows to those of
    // the first.
    list->DeleteAllItems();
    for (long row = 0; row < rows; ++row) {
        // InsertItem creates the row and sets column 0; SetItem can then fill column 1, as it
        // needs an existing row.
        list->InsertItem(row, labels[row]);
        list->SetItem(row, 1, values[row]);
    }
    const ListColumn widths[] = {{wxString(), wxLIST_FORMAT_LEFT, kFieldWidth},
                                 {wxString(), wxLIST_FORMAT_LEFT, kValueWidth}};
    FitListColumns(list, widths);
}

}  // namespace

// The constructor loads the panel from the global resource object by name, so this has to run
// before the first panel is made.
void TokenInfoMgrPanel() { RegisterEmbeddedLayout("TokenInfoPanel.xrc", kXrc_TokenInfoPanel, kXrc_TokenInfoPanel_size); }

// The slot event is accepted with any window id, because the slot it concerns is read from the
// event itself in SetLogOut.
wxBEGIN_EVENT_TABLE(wxTokenInfoPanel, wxPanel)
    EVT_BUTTON(XRCID("ID_BUTTON_LOGIN"), wxTokenInfoPanel::OnButtonLogin)
    EVT_BUTTON(XRCID("ID_BUTTON_CHANGEUSERPIN"), wxTokenInfoPanel::OnButtonChangeUserPin)
    EVT_BUTTON(XRCID("ID_BUTTON_CHANGETOKENNAME"), wxTokenInfoPanel::OnButtonChangeTokenName)
    EVT_BUTTON(XRCID("ID_BUTTON_CHANGESOPIN"), wxTokenInfoPanel::OnButtonChangeSOPin)
    EVT_BUTTON(XRCID("ID_BUTTON_UNLOCKTOKEN"), wxTokenInfoPanel::OnButtonUnlockToken)
    EVT_BUTTON(XRCID("ID_BUTTON_INITTOKEN"), wxTokenInfoPanel::OnButtonInitToken)
    EVT_COMMAND(wxID_ANY, wxEVT_MY_CUSTOM_ON_SLOTEVENT, wxTokenInfoPanel::SetLogOut)
wxEND_EVENT_TABLE()

wxTokenInfoPanel::wxTokenInfoPanel(wxWindow* parent) : parent_(parent) {
    // LoadPanel creates the window and its children inside this already constructed object, so the
    // lookups below only work after it.
    wxXmlResource::Get()->LoadPanel(this, parent, "ID_DIALOG_TOKENINFO");
    wx_ml_loadDlgStr(this);
    // A control that is not in the layout, or that has another class, leaves a null pointer, which
    // is why the methods below test these pointers before use.
    tokenList = dynamic_cast<wxListCtrl*>(FindWindow(XRCID("ID_LISTCTRL_TOKENINFO")));
    slotList = dynamic_cast<wxListCtrl*>(FindWindow(XRCID("ID_LISTCTRL_SLOTINFO")));
    slotLabel_ = FindWindow(XRCID("wxID_TOKEN_SLOT_STATIC"));
    tokenLabel_ = FindWindow(XRCID("wxID_TOKEN_STATIC"));
    userLabel_ = FindWindow(XRCID("wxID_STATIC_USER"));
    soLabel_ = FindWindow(XRCID("wxID_STATIC_SO"));
    loginButton_ = FindWindow(XRCID("ID_BUTTON_LOGIN"));
    changeTokenNameButton_ = FindWindow(XRCID("ID_BUTTON_CHANGETOKENNAME"));
    changeUserPinButton_ = FindWindow(XRCID("ID_BUTTON_CHANGEUSERPIN"));
    changeSoPinButton_ = FindWindow(XRCID("ID_BUTTON_CHANGESOPIN"));
    unlockTokenButton_ = FindWindow(XRCID("ID_BUTTON_UNLOCKTOKEN"));
    initTokenButton_ = FindWindow(XRCID("ID_BUTTON_INITTOKEN"));
    AddListCtrlHeader();
    HideSoGroup();
}

// The time-out thread posts its events from outside the GUI thread, so the panel is withdrawn as
// their target before the window is destroyed.
wxTokenInfoPanel::~wxTokenInfoPanel() { ClearSlotEventTarget(this); }

void wxTokenInfoPanel::HideSoGroup() {
    for (wxWindow* w : {soLabel_, changeSoPinButton_, unlockTokenButton_, initTokenButton_}) {
        if (w != nullptr) {
            w->Hide();
        }
    }
    // Hiding alone does not move the other controls; the new layout gives them the freed room.
    Layout();
}

bool wxTokenInfoPanel::AddListCtrlHeader() {
    // The array is not static, so the texts are looked up again on each call and a repeated call
    // can bring new ones.
    const struct {
        wxWindow* window;
        wxString text;
    } kLabels[] = {
        {slotLabel_, __(kavel::TXT_TOKEN_SLOT_DETAILS, "Slot detailed infomation:")},
        {tokenLabel_, __(kavel::TXT_TOKEN_DETAILS, "Token detailed infomation:")},
        {userLabel_, __(kavel::TXT_USER_PURVIEW, "User Purview:")},
        {soLabel_, __(kavel::TXT_SO_PURVIEW, "Secure Officer Purview:")},
        {loginButton_, __(kavel::TXT_BUTTON_LOGIN, "Login")},
        {changeUserPinButton_, __(kavel::TXT_BUTTON_CHANGE_USER_PIN, "Change User PIN")},
        {changeTokenNameButton_, __(kavel::TXT_BUTTON_CHANGE_TOKEN_NAME, "Change Token Name")},
        {changeSoPinButton_, __(kavel::TXT_BUTTON_CHANGE_SO_PIN, "Change SO PIN")},
        {unlockTokenButton_, __(kavel::TXT_BUTTON_UNLOCK_TOKEN, "Unlock Token")},
        {initTokenButton_, __(kavel::TXT_BUTTON_INIT_TOKEN, "Initialize Token")},
    };
    for (const auto& label : kLabels) {
        if (label.window != nullptr) {
            label.window->SetLabel(label.text);
        }
    }
    // Besides hiding the group this lays the panel out again, which the new label lengths may call
    // for.
    HideSoGroup();
    const ListColumn columns[] = {
        {__(kavel::TXT_FIELD, "Field"), wxLIST_FORMAT_LEFT, kFieldWidth},
        {__(kavel::TXT_VALUE, "Value"), wxLIST_FORMAT_LEFT, kValueWidth},
    };
    SetListColumns(slotList, columns);
    SetListColumns(tokenList, columns);
    return true;
}

// Two conditions meet here: recognised is the caller's view, tokenRecognised the model's. The
// token buttons are enabled only when both hold. Apart from storing the id, nothing changes when
// the slot is unknown.
bool wxTokenInfoPanel::FillListCtrlContent(unsigned long id, bool recognised) {
    slotID = id;
    wxString slotValues[kSlotRows];
    wxString tokenValues[kTokenRows];
    bool tokenRecognised = false;
    bool loggedIn = false;
    {
        // The time-out thread works on the same slots under this lock. Everything needed is copied
        // into local strings here, and the slot pointer is not used after the block.
        auto lock = CMgr_SlotMgr::Lock();
        CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(id);
        if (slot == nullptr) {
            return false;
        }
        tokenRecognised = slot->tokenRecognised;
        slotValues[0] = wxString::FromUTF8(slot->slotDesc);
        slotValues[1] = wxString::FromUTF8(slot->slotManufacturer);
        slotValues[2] = wxString::FromUTF8(ParseSlotFlags(slot->GetSlotFlags()));
        slotValues[3] = wxString::FromUTF8(slot->SlotHardwareVersion());
        slotValues[4] = wxString::FromUTF8(slot->SlotFirmwareVersion());

        // Both helpers hold the slot pointer and are therefore usable only inside this block.
        auto number = [slot](unsigned int type) { return ULONG2String(slot->GetTokenRetLongInfo(type), false); };
        auto text = [slot](unsigned int type) { return wxString::FromUTF8(slot->GetTokenRetStrInfo(type)); };
        // Row 0 is the token name, the same cell that ShowNewLabel overwrites after a rename.
        tokenValues[0] = tokenRecognised ? wxString::FromUTF8(slot->label)
                                         : __(kavel::TXT_CARD_NOT_RECOGNIZED_SUFFIX, "<Card not recognized>");
        tokenValues[1] = text(kInfoSlotManufacturer);
        tokenValues[2] = text(kInfoTokenModel);
        tokenValues[3] = text(kInfoTokenSerial);
        tokenValues[4] = wxString::FromUTF8(ParseTokenFlags(slot->GetTokenRetLongInfo(kInfoTokenFlags)));
        tokenValues[5] = number(kInfoMaxSessionCount);
        tokenValues[6] = number(kInfoMaxRwSessionCount);
        tokenValues[7] = number(kInfoMaxPinLen);
        tokenValues[8] = number(kInfoMinPinLen);
        tokenValues[9] = number(kInfoTotalPublicMemory);
        tokenValues[10] = number(kInfoFreePublicMemory);
        tokenValues[11] = text(kInfoTokenHwVersion);
        tokenValues[12] = text(kInfoTokenFwVersion);
        const wxString clock = Trimmed(slot->GetTokenRetStrInfo(kInfoTokenUtcTime));
        tokenValues[13] = clock.empty() ? __(kavel::TXT_NO_TIMER, "<No built-in timer>") : clock;
        loggedIn = recognised && slot->IsLoginAsUser();
    }
    // The order must follow slotValues: index 3, for example, pairs "Hardware Version" with
    // SlotHardwareVersion().
    const wxString slotLabels[kSlotRows] = {
        __(kavel::TXT_DESCRIPTION, "Description"),        __(kavel::TXT_MANUFACTURER, "Manufacturer"),
        __(kavel::TXT_FLAGS, "Flags"),                    __(kavel::TXT_SLOT_HW_VERSION, "Hardware Version"),
        __(kavel::TXT_SLOT_FW_VERSION, "Firmware Version"),
    };
    // The order must follow tokenValues, from the label at index 0 to the clock at index 13.
    const wxString tokenLabels[kTokenRows] = {
        __(kavel::TXT_TOKEN_NAME, "Token Name"),
        __(kavel::TXT_MANUFACTURER, "Manufacturer"),
        __(kavel::TXT_MODEL, "Model"),
        __(kavel::TXT_SERIAL_NUMBER, "Serial number"),
        __(kavel::TXT_FLAGS, "Flags"),
        __(kavel::TXT_MAX_SESSIONS, "Max session number"),
        __(kavel::TXT_MAX_RW_SESSIONS, "Max R/W session number"),
        __(kavel::TXT_MAX_PIN_LEN, "Max PIN Length"),
        __(kavel::TXT_MIN_PIN_LEN, "Min PIN Length"),
        __(kavel::TXT_PUBLIC_SPACE, "Public space"),
        __(kavel::TXT_FREE_PUBLIC_SPACE, "Free public space"),
        __(kavel::TXT_TOKEN_HW_VERSION, "Hardware Version"),
        __(kavel::TXT_TOKEN_FW_VERSION, "Firmware Version"),
        __(kavel::TXT_TOKEN_TIMER, "Token Timer"),
    };
    FillRows(slotList, slotLabels, slotValues, kSlotRows);
    FillRows(tokenList, tokenLabels, tokenValues, kTokenRows);
    // The slot list shows all its rows; the token list takes the rest.
    if (slotList != nullptr) {
        // Runs after FillRows because the height depends on the rows in the list. The width is
        // kept as it was.
        slotList->SetMinSize(wxSize(slotList->GetMinSize().GetWidth(), HeightForAllRows(slotList, kSlotListHeight)));
        Layout();
    }

    // The lists are complete at this point, so a missing tree or tree item still counts as
    // success; the buttons then keep their state.
    if (g_SlotsTree == nullptr) {
        return true;
    }
    const wxTreeItemId item = g_SlotsTree->GetItemIdBySlotId(id);
    if (!item.IsOk() || item == g_SlotsTree->rootItem || g_SlotsTree->GetItemData(item) == nullptr) {
        return true;
    }
    // Initialize Token is not in this group, so this method leaves its state alone.
    wxWindow* const tokenButtons[] = {changeTokenNameButton_, changeUserPinButton_, changeSoPinButton_,
                                      unlockTokenButton_};
    // With a recognised token and a logged-in user, Login is disabled and the four others are
    // enabled; after a logout all five are enabled. If either condition fails, all five are
    // disabled below.
    if (recognised && tokenRecognised) {
        if (loginButton_ != nullptr) {
            loginButton_->Enable(!loggedIn);
        }
        for (wxWindow* button : tokenButtons) {
            if (button != nullptr) {
                button->Enable();
            }
        }
        return true;
    }
    if (loginButton_ != nullptr) {
        loginButton_->Disable();
    }
    for (wxWindow* button : tokenButtons) {
        if (button != nullptr) {
            button->Disable();
        }
    }
    return true;
}

void wxTokenInfoPanel::ShowMessage(const wxString& text, wxWindow* parent) {
    mgr::ShowMessageBox(text, __(kavel::TXT_CAPTION, "Vellamore PKI Manager(User)"), wxOK, parent);
}

// Works in two steps: the token's current state is read into the model, then the lists are filled
// from the model. It does nothing when the token has been removed.
void wxTokenInfoPanel::RefreshAfterDialog(bool enableLogin, bool evenLoggedIn) {
    bool loggedIn = false;
    {
        auto lock = CMgr_SlotMgr::Lock();
        CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotID);
        if (slot == nullptr || !slot->tokenPresent) {
            return;
        }
        // Read before the refresh, since reading the token information can itself end an elapsed
        // login.
        loggedIn = slot->IsLoginAsUser();
        if (loggedIn && !evenLoggedIn) {
            return;
        }
        slot->RefreshTokenInfo();
    }
    // Called after the block above has released the lock, because the fill takes it itself.
    FillListCtrlContent(slotID, true);
    // Covers the case where the fill returned before it reached the buttons, as it does without a
    // tree item.
    if (enableLogin && !loggedIn && loginButton_ != nullptr) {
        loginButton_->Enable();
    }
}

// Takes the name from the model, not from the dialog, so the model must already hold the new
// label.
void wxTokenInfoPanel::ShowNewLabel(bool markRecognised) {
    wxString description;
    wxString label;
    {
        auto lock = CMgr_SlotMgr::Lock();
        CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotID);
        if (slot == nullptr) {
            return;
        }
        description = wxString::FromUTF8(slot->slotDesc);
        label = wxString::FromUTF8(slot->label);
    }
    if (g_SlotsTree != nullptr) {
        const wxTreeItemId item = g_SlotsTree->GetItemIdBySlotId(slotID);
        if (item.IsOk() && item != g_SlotsTree->rootItem) {
            // A slot described as "Reader 0" with the label "Work" becomes "Reader 0 [Work]".
            g_SlotsTree->SetItemText(item, description + " [" + label + "]");
            g_SlotsTree->FitPaneToItems();
            auto* data = dynamic_cast<wxItemData*>(g_SlotsTree->GetItemData(item));
            // From then on SetLoginState accepts the item, as it acts only on items of this type.
            if (markRecognised && data != nullptr) {
                data->itemType = ITEM_TYPE_TOKEN;
            }
        }
    }
    if (tokenList != nullptr && tokenList->GetItemCount() > 0) {
        tokenList->SetItem(0, 1, label);
    }
}

// Acts only on a logout, and only for the slot shown in the panel whose tree item is marked as a
// token.
void wxTokenInfoPanel::SetLoginState(bool loggedIn, unsigned long id) {
    if (loggedIn || g_SlotsTree == nullptr) {
        return;
    }
    const wxTreeItemId item = g_SlotsTree->GetItemIdBySlotId(id);
    if (!item.IsOk() || item == g_SlotsTree->rootItem) {
        return;
    }
    const auto* data = dynamic_cast<wxItemData*>(g_SlotsTree->GetItemData(item));
    if (data == nullptr || data->itemType != ITEM_TYPE_TOKEN || id != slotID) {
        return;
    }
    if (loginButton_ != nullptr) {
        loginButton_->Enable();
    }
    auto lock = CMgr_SlotMgr::Lock();
    if (CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(id)) {
        slot->LogoutUser();
    }
}

void wxTokenInfoPanel::SetLogOut(wxCommandEvent& event) {
    const CK_SLOT_ID id = TakeSlotEventId(event);
    // Id 0 means no slot here. An event for a slot other than the tree's current one is dropped;
    // the thread has already refreshed that slot in the model.
    if (id == 0 || g_SlotsTree == nullptr || id != g_SlotsTree->currentSlotID) {
        return;
    }
    FillListCtrlContent(id, true);
    const wxTreeItemId item = g_SlotsTree->GetItemIdBySlotId(id);
    // The selection may be on an item below the slot's, such as its data item; this moves it back
    // up.
    if (item.IsOk() && item != g_SlotsTree->rootItem) {
        g_SlotsTree->SelectItem(item);
    }
    g_SlotsTree->SetFocus();
}

void wxTokenInfoPanel::OnButtonLogin(wxCommandEvent&) {
    wxLoginDlg dialog(slotID, this);
    if (dialog.ShowModal() != kTokenDlgDone) {
        // A wrong PIN changes the token's PIN flags (count low, final try,
        // locked): show them now.
        RefreshAfterDialog(false, true);
        return;
    }
    // Done here as well because the fill does not touch the buttons when there is no tree.
    if (loginButton_ != nullptr) {
        loginButton_->Disable();
    }
    FillListCtrlContent(slotID, true);
    if (g_SlotsTree == nullptr) {
        return;
    }
    const wxTreeItemId item = g_SlotsTree->GetItemIdBySlotId(slotID);
    if (!item.IsOk() || item == g_SlotsTree->rootItem) {
        return;
    }
    // The cookie is required by GetFirstChild, although only the first child is wanted.
    wxTreeItemIdValue cookie;
    const wxTreeItemId child = g_SlotsTree->GetFirstChild(item, cookie);
    if (!child.IsOk()) {
        return;
    }
    g_SlotsTree->Expand(item);
    const auto* data = dynamic_cast<wxItemData*>(g_SlotsTree->GetItemData(child));
    if (data != nullptr && data->itemType == ITEM_TYPE_DATA) {
        // The object manager panel then shows the token's objects.
        g_SlotsTree->SelectItem(child);
        g_SlotsTree->SetFocus();
    }
}

void wxTokenInfoPanel::OnButtonChangeUserPin(wxCommandEvent&) {
    wxChangeUserPinDlg dialog(slotID, this);
    if (dialog.ShowModal() != kTokenDlgDone) {
        // Also while still logged in: a wrong PIN changes the PIN flags.
        RefreshAfterDialog(true, true);
        return;
    }
    if (loginButton_ != nullptr) {
        loginButton_->Disable();
    }
    FillListCtrlContent(slotID, true);
    if (g_SlotsTree != nullptr) {
        g_SlotsTree->ModifyDataItem(slotID);
    }
    // The dialog has closed but exists until this handler returns, so it can still be the parent.
    ShowMessage(__(kavel::TXT_CHANGE_USER_PIN_DONE, "Change User PIN successfully!"), &dialog);
}

void wxTokenInfoPanel::OnButtonChangeSOPin(wxCommandEvent&) {
    wxChangeSOPinDlg dialog(slotID, this);
    const int result = dialog.ShowModal();
    // Handled before the result, because a failed attempt may also have ended the user's login.
    // With the model logged out first, RefreshAfterDialog(true) does not stop at its login check.
    if (dialog.loggedOut) {
        SetLoginState(false, slotID);
    }
    if (result != kTokenDlgDone) {
        RefreshAfterDialog(true);
        return;
    }
    FillListCtrlContent(slotID, true);
    ShowMessage(__(kavel::TXT_CHANGE_SO_PIN_DONE, "Change SO PIN successfully!"), &dialog);
}

void wxTokenInfoPanel::OnButtonChangeTokenName(wxCommandEvent&) {
    wxChangeTokenNameDlg dialog(slotID, this);
    if (dialog.ShowModal() != kTokenDlgDone) {
        return;
    }
    // Only the name has changed, so the lists are not refilled and the buttons stay as they are.
    ShowNewLabel(false);
    ShowMessage(__(kavel::TXT_CHANGE_TOKEN_NAME_DONE, "Change token name successfully!"), &dialog);
}

void wxTokenInfoPanel::OnButtonUnlockToken(wxCommandEvent&) {
    wxUnlockTokenDlg dialog(slotID, this);
    const int result = dialog.ShowModal();
    if (dialog.loggedOut) {
        SetLoginState(false, slotID);
    }
    if (result != kTokenDlgDone) {
        RefreshAfterDialog(true);
        return;
    }
    if (loginButton_ != nullptr) {
        loginButton_->Disable();
    }
    FillListCtrlContent(slotID, true);
    if (g_SlotsTree != nullptr) {
        g_SlotsTree->ModifyDataItem(slotID);
    }
    ShowMessage(__(kavel::TXT_UNLOCK_TOKEN_DONE, "Unlock token successfully!"), &dialog);
}

void wxTokenInfoPanel::OnButtonInitToken(wxCommandEvent&) {
    wxInitTokenDlg dialog(slotID, this);
    const int result = dialog.ShowModal();
    if (dialog.loggedOut) {
        SetLoginState(false, slotID);
    }
    if (result != kTokenDlgDone) {
        // Login keeps the state the fill gives it, whereas a failed SO PIN change or unlock
        // enables it outright.
        RefreshAfterDialog(false);
        return;
    }
    // Marks the tree item as a token before ModifyDataItem is called for the slot.
    ShowNewLabel(true);
    FillListCtrlContent(slotID, true);
    if (g_SlotsTree != nullptr) {
        // A token not recognised before gets its "Data management" item.
        g_SlotsTree->ModifyDataItem(slotID);
    }
    ShowMessage(__(kavel::TXT_INIT_TOKEN_DONE, "Inistialize token successfully!"), &dialog);
}

std::string wxTokenInfoPanel::ParseTokenFlags(unsigned long flags) const { return ParseTokenFlagsText(flags); }

std::string wxTokenInfoPanel::ParseSlotFlags(unsigned long flags) const { return ParseSlotFlagsText(flags); }
