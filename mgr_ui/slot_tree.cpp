/*
 * Keeps a tree of slots in step with the slot manager and swaps the splitter's right pane to suit
 * the selected node: slot list for the root, token details, data management or empty slot details
 * for the others. ShowTreeContent rebuilds the whole tree, while OnSlotEvent updates the node of
 * one slot. Both get text, icon and state from MakeTokenName and store slot id and item type in
 * the node's wxItemData, which selection, context menu and LogoutAll read back. hideEmpty and
 * currentSlotID carry the display mode and the selected slot between these calls.
 */
#include "mgr_ui/slot_tree.h"

#include <utility>
#include <vector>

#include <wx/imaglist.h>
#include <wx/splitter.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/data_mgr_panel.h"
#include "mgr_ui/slot_event.h"
#include "mgr_ui/slot_icons.h"
#include "mgr_ui/slot_info_panel.h"
#include "mgr_ui/slots_info_panel.h"
#include "mgr_ui/token_info_panel.h"
#include "share/source/multilang/wx_multilang.h"

// The definition behind the declaration in slot_event.h; the posting code there uses the same
// event type.
wxDEFINE_EVENT(wxEVT_MY_CUSTOM_ON_SLOTEVENT, wxCommandEvent);

// Taken by a tree that finds it null while filling itself or handling a selection, and reset when
// the tree it points to is destroyed.
wxSlotTree* g_SlotsTree = nullptr;

namespace {

constexpr int kIconSize = 16;

// Translated text becomes UTF-8 here so that it can be joined to the slot's std::string fields;
// the tree items convert the result back with FromUTF8.
std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

wxSplitterWindow* AsSplitter(wxWindow* window) { return dynamic_cast<wxSplitterWindow*>(window); }

// Null when the window is no splitter or is not split; callers then have no pane to replace.
wxWindow* RightPane(wxWindow* splitter) {
    wxSplitterWindow* s = AsSplitter(splitter);
    return s == nullptr ? nullptr : s->GetWindow2();
}

}  // namespace

// The tree entries match only kSlotTreeId, so a tree built with another id gets no selection or
// right-click calls through this table. Slot events match any id, which covers the 0 they are
// posted with.
wxBEGIN_EVENT_TABLE(wxSlotTree, wxTreeCtrl)
    EVT_TREE_SEL_CHANGED(kSlotTreeId, wxSlotTree::OnSelChanged)
    EVT_COMMAND(wxID_ANY, wxEVT_MY_CUSTOM_ON_SLOTEVENT, wxSlotTree::OnSlotEvent)
    EVT_TREE_ITEM_RIGHT_CLICK(kSlotTreeId, wxSlotTree::OnItemRightClick)
    EVT_MENU(XRCID("ID_MENUITEM_LOGIN"), wxSlotTree::OnMenuLogin)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGETN"), wxSlotTree::OnMenuChangeTN)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGEUPIN"), wxSlotTree::OnMenuChangeUPIN)
    EVT_MENU(XRCID("ID_MENUITEM_INITTOKEN"), wxSlotTree::OnMenuInitToken)
    EVT_MENU(XRCID("ID_MENUITEM_UNLOCK"), wxSlotTree::OnMenuUnlock)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGESOPIN"), wxSlotTree::OnMenuChangeSOPIN)
wxEND_EVENT_TABLE()

wxSlotTree::wxSlotTree(wxWindow* parent, int id, int hide)
    : wxTreeCtrl(parent, id, wxDefaultPosition, wxDefaultSize, wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_SINGLE),
      splitter(parent) {
    // Each panel starts hidden: the splitter lays out only its two panes, and a visible child that
    // is neither would show outside that layout.
    slotsInfoPanel = new wxSlotsInfoPanel(splitter, hide);
    slotsInfoPanel->Hide();
    tokenInfoPanel = new wxTokenInfoPanel(splitter);
    tokenInfoPanel->Hide();
    slotInfoPanel = new wxSlotInfoPanel(splitter);
    slotInfoPanel->Hide();
    dataMgrPanel = new wxDataMgrPanel(splitter);
    dataMgrPanel->Hide();
    // Comes before the tree is filled, since the nodes name their icons by index in this list.
    CreateImageList();
    ShowTreeContent(hide);
    hideEmpty = hide;
    // PrepareContextMenu enables or greys these four entries by id; an entry added here needs its
    // id there too.
    popupMenu.Append(XRCID("ID_MENUITEM_SET_LOGIN_TIMER"), __(32777, "Set Login &Timer"), "");
    popupMenu.Append(XRCID("ID_MENUITEM_LOGIN"), __(32771, "&Login"), "");
    popupMenu.Append(XRCID("ID_MENUITEM_CHANGEUPIN"), __(32773, "Change User &Pin"), "");
    popupMenu.Append(XRCID("ID_MENUITEM_CHANGETN"), __(32772, "Change Token &Name"), "");
}

// The panels are children of the splitter and go with it.
wxSlotTree::~wxSlotTree() {
    // Once this returns, worker threads can no longer queue slot events to this window.
    ClearSlotEventTarget(this);
    if (g_SlotsTree == this) {
        g_SlotsTree = nullptr;
    }
}

// The order of the Add calls gives the indices 0, 1 and 2, which kImageSlot, kImageCard and
// kImageData have to match. AssignImageList hands the list to the tree, which deletes it.
void wxSlotTree::CreateImageList() {
    if (GetImageList() != nullptr) {
        return;
    }
    auto* images = new wxImageList(kIconSize, kIconSize, true);
    images->Add(wxBitmap(slot_xpm));
    images->Add(wxBitmap(incard_xpm));
    images->Add(wxBitmap(cert_xpm));
    AssignImageList(images);
}

// Null for an invalid item and for a node without data, such as the root.
wxItemData* wxSlotTree::ItemData(const wxTreeItemId& item) const {
    return item.IsOk() ? dynamic_cast<wxItemData*>(GetItemData(item)) : nullptr;
}

// The result tells whether a token is present, not whether the call worked. A description "Reader
// 0" with label "Work" gives "Reader 0 [Work]" for a recognised token; otherwise a note in angle
// brackets follows the description. Takes the slot manager's lock itself.
bool wxSlotTree::MakeTokenName(CMgr_Slot* slot, std::string& text, bool& recognised, int& image) {
    auto lock = CMgr_SlotMgr::Lock();
    if (slot->tokenPresent && slot->tokenRecognised) {
        text = slot->slotDesc + " [" + slot->label + "]";
        recognised = true;
        image = kImageCard;
        return true;
    }
    if (slot->tokenPresent) {
        text = slot->slotDesc + " " + Utf8(__(10106, "<Card not recognized>"));
        recognised = false;
        image = kImageCard;
        return true;
    }
    text = slot->slotDesc + " " + Utf8(__(10105, "<Card not found>"));
    recognised = false;
    image = kImageSlot;
    return false;
}

// Deletes every node first, so item ids obtained earlier are invalid afterwards. Only a hide value
// of exactly 1 leaves out slots without a token.
bool wxSlotTree::ShowTreeContent(int hide) {
    hideEmpty = hide;
    DeleteAllItems();
    rootItem = AddRoot(__(10107, "Slot list"), kImageSlot);
    std::vector<std::pair<unsigned long, CMgr_Slot*>> slots;
    {
        auto lock = CMgr_SlotMgr::Lock();
        for (const auto& entry : GetMgr_SlotMgr()->slotMap) {
            slots.emplace_back(entry.first, entry.second);
        }
    }
    for (const auto& entry : slots) {
        std::string text;
        bool recognised = false;
        int image = kImageSlot;
        const bool present = MakeTokenName(entry.second, text, recognised, image);
        if (hideEmpty == 1 && !present) {
            continue;
        }
        // MakeTokenName sets recognised only for a present token, so recognised is tested first;
        // present alone then means a token that was not recognised.
        const int type = recognised ? ITEM_TYPE_TOKEN : present ? ITEM_TYPE_UNRECOGNIZED_TOKEN : ITEM_TYPE_EMPTY_SLOT;
        const wxTreeItemId item = AppendItem(rootItem, wxString::FromUTF8(text), image, image,
                                             new wxItemData(entry.first, type));
        if (recognised) {
            AppendItem(item, __(10108, "Data management"), kImageData, kImageData,
                       new wxItemData(entry.first, ITEM_TYPE_DATA));
        }
    }
    Expand(rootItem);
    if (g_SlotsTree == nullptr) {
        g_SlotsTree = this;
    }
    // The focus goes to the registered tree, which need not be this one.
    g_SlotsTree->SetFocus();
    FitPaneToItems();
    return true;
}

// Only widens the tree's pane, so a wider sash position chosen by the user stays. With a best
// width of 240, a window 210 wide and a client area of 200, 250 is needed: a sash at 200 moves to
// 250, one at 300 stays. Does nothing until the tree is the splitter's first pane, hence nothing
// during construction.
void wxSlotTree::FitPaneToItems() {
    wxSplitterWindow* s = AsSplitter(splitter);
    if (s == nullptr || !s->IsSplit() || s->GetWindow1() != this) {
        return;
    }
    // wx caches the best size; without this, new or longer item texts might not count.
    InvalidateBestSize();
    const int needed = GetBestSize().GetWidth() + (GetSize().GetWidth() - GetClientSize().GetWidth());
    if (needed > s->GetSashPosition()) {
        s->SetSashPosition(needed);
    }
}

void wxSlotTree::EnsureSlotsInfoPanel() {
    if (slotsInfoPanel == nullptr) {
        slotsInfoPanel = new wxSlotsInfoPanel(splitter, hideEmpty);
    }
}

// Swaps the panes without hiding or deleting the old one; callers hide it and show the new one
// themselves. Nothing is swapped when both are the same panel, as when the selection moves from
// one token to another.
void wxSlotTree::ReplaceRightPane(wxWindow* oldPane, wxWindow* newPane) {
    wxSplitterWindow* s = AsSplitter(splitter);
    if (s == nullptr || oldPane == nullptr || newPane == nullptr || oldPane == newPane) {
        return;
    }
    s->ReplaceWindow(oldPane, newPane);
}

void wxSlotTree::ShowSlotsInfo(int hide) {
    wxWindow* oldPane = RightPane(splitter);
    hideEmpty = hide;
    EnsureSlotsInfoPanel();
    if (oldPane != nullptr) {
        // Hidden before the new pane is shown: when both are the same panel, the reverse order
        // would leave it invisible. OnSelChanged keeps the same order.
        oldPane->Hide();
    }
    slotsInfoPanel->FillListContent(hideEmpty);
    slotsInfoPanel->Show();
    ReplaceRightPane(oldPane, slotsInfoPanel);
}

// Searches only the root's direct children, so a data node with the same slot id is not found.
// Answers rootItem, not an invalid id, when the slot has no node; callers must compare with it.
wxTreeItemId wxSlotTree::GetItemIdBySlotId(unsigned long slotID) {
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = GetFirstChild(rootItem, cookie); child.IsOk();
         child = GetNextChild(rootItem, cookie)) {
        const wxItemData* data = ItemData(child);
        if (data != nullptr && data->slotID == slotID) {
            return child;
        }
    }
    return rootItem;
}

// Gives a slot's node its data management child, reusing an existing one so that repeated events
// add no duplicates.
void wxSlotTree::ModifyDataItem(unsigned long slotID) {
    const wxTreeItemId item = GetItemIdBySlotId(slotID);
    if (!item.IsOk() || item == rootItem) {
        return;
    }
    wxTreeItemIdValue cookie;
    wxTreeItemId child = GetFirstChild(item, cookie);
    if (!child.IsOk()) {
        child = AppendItem(item, __(10108, "Data management"), kImageData, kImageData);
    }
    wxItemData* data = ItemData(child);
    if (data == nullptr) {
        data = new wxItemData;
        // The tree owns the data from here on and deletes it with the node.
        SetItemData(child, data);
    }
    data->slotID = slotID;
    data->itemType = ITEM_TYPE_DATA;
}

bool wxSlotTree::SelectRootItem() {
    SelectItem(rootItem);
    return true;
}

bool wxSlotTree::VerifyTokenState(unsigned long slotID) {
    auto lock = CMgr_SlotMgr::Lock();
    const CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotID);
    return slot != nullptr && slot->tokenPresent && slot->tokenRecognised;
}

// Goes by the tree's nodes, so it reaches only slots shown as recognised tokens. The result is
// true whatever becomes of the single log-outs.
bool wxSlotTree::LogoutAll() {
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = GetFirstChild(rootItem, cookie); child.IsOk();
         child = GetNextChild(rootItem, cookie)) {
        const wxItemData* data = ItemData(child);
        if (data == nullptr || data->itemType != ITEM_TYPE_TOKEN) {
            continue;
        }
        if (CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(data->slotID)) {
            slot->LogoutUser();
        }
    }
    return true;
}

void wxSlotTree::OnSelChanged(wxTreeEvent&) {
    // The busy cursor below lasts until this handler returns, so a selection change raised while a
    // panel is being filled is ignored here. So is one that arrives while other code shows a busy
    // cursor.
    if (wxIsBusy()) {
        return;
    }
    wxBusyCursor busy;
    // 0 means that no slot is selected. It stays so for the root and on the early returns, and
    // OnSlotEvent relies on it.
    currentSlotID = 0;
    if (g_SlotsTree == nullptr) {
        g_SlotsTree = this;
    }
    const wxTreeItemId item = GetSelection();
    wxWindow* oldPane = RightPane(splitter);
    if (!item.IsOk() || oldPane == nullptr) {
        return;
    }
    wxWindow* newPane = nullptr;
    if (item == rootItem) {
        EnsureSlotsInfoPanel();
        oldPane->Hide();
        slotsInfoPanel->Show();
        slotsInfoPanel->FillListContent(hideEmpty);
        newPane = slotsInfoPanel;
    } else {
        const wxItemData* data = ItemData(item);
        if (data == nullptr) {
            return;
        }
        currentSlotID = data->slotID;
        CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(data->slotID);
        switch (data->itemType) {
        case ITEM_TYPE_TOKEN:
        case ITEM_TYPE_UNRECOGNIZED_TOKEN: {
            oldPane->Hide();
            if (tokenInfoPanel == nullptr) {
                tokenInfoPanel = new wxTokenInfoPanel(splitter);
            }
            if (slot != nullptr) {
                // Refreshed before MakeTokenName reads the label, or the node could keep the old
                // one.
                slot->RefreshTokenInfo();
            }
            tokenInfoPanel->Show();
            if (data->itemType == ITEM_TYPE_UNRECOGNIZED_TOKEN) {
                tokenInfoPanel->FillListCtrlContent(data->slotID, false);
            } else {
                std::string text;
                bool recognised = false;
                int image = kImageSlot;
                if (slot != nullptr) {
                    MakeTokenName(slot, text, recognised, image);
                }
                tokenInfoPanel->FillListCtrlContent(data->slotID, true);
                // Without a slot the text is empty, and the node keeps the one it has.
                if (slot != nullptr) {
                    // A label changed elsewhere shows at once.
                    SetItemText(item, wxString::FromUTF8(text));
                    FitPaneToItems();
                }
            }
            newPane = tokenInfoPanel;
            break;
        }
        case ITEM_TYPE_DATA:
            oldPane->Hide();
            dataMgrPanel->Show();
            dataMgrPanel->ShowDataContent(data->slotID);
            newPane = dataMgrPanel;
            break;
        case ITEM_TYPE_EMPTY_SLOT:
            oldPane->Hide();
            if (slotInfoPanel == nullptr) {
                slotInfoPanel = new wxSlotInfoPanel(splitter);
            }
            slotInfoPanel->Show();
            slotInfoPanel->FillListContent(data->slotID);
            newPane = slotInfoPanel;
            break;
        default:
            // No pane has been hidden on this path, so the old one stays in view.
            return;
        }
    }
    ReplaceRightPane(oldPane, newPane);
}

// Brings one slot's node up to date, adding it if needed. With hideEmpty at 1, a slot that loses
// its token while not selected has its children and then its node deleted. For the selected slot
// that clean-up is skipped, because the rebuild at the end leaves the slot out anyway.
void wxSlotTree::OnSlotEvent(wxCommandEvent& event) {
    const CK_SLOT_ID slotID = TakeSlotEventId(event);
    CMgr_Slot* slot = slotID == 0 ? nullptr : GetMgr_SlotMgr()->GetSlot(slotID);
    if (slot == nullptr) {
        return;
    }
    std::string text;
    bool recognised = false;
    int image = kImageSlot;
    const bool present = MakeTokenName(slot, text, recognised, image);
    wxTreeItemId item = GetItemIdBySlotId(slotID);
    // rootItem stands for "no node yet". An empty slot gets one here too, which is removed again
    // below when empty slots are hidden.
    if (item == rootItem) {
        item = AppendItem(rootItem, wxString::FromUTF8(text), image, image);
        Expand(rootItem);
    } else {
        SetItemText(item, wxString::FromUTF8(text));
        // One image whether the item is selected or not.
        SetItemImage(item, image, wxTreeItemIcon_Normal);
        SetItemImage(item, image, wxTreeItemIcon_Selected);
    }
    wxItemData* data = ItemData(item);
    if (data == nullptr) {
        data = new wxItemData;
        SetItemData(item, data);
    }
    data->slotID = slotID;
    // Starts as an empty slot; the type is corrected below when a token is present.
    data->itemType = ITEM_TYPE_EMPTY_SLOT;

    if (slotsInfoPanel != nullptr) {
        slotsInfoPanel->FillListContent(hideEmpty);
    }
    if (present) {
        data->itemType = recognised ? ITEM_TYPE_TOKEN : ITEM_TYPE_UNRECOGNIZED_TOKEN;
        if (recognised) {
            ModifyDataItem(slotID);
        }
    } else if (currentSlotID != slotID) {
        DeleteChildren(item);
        if (hideEmpty == 1) {
            Delete(item);
        }
    }
    // The event concerns the selected slot: back to the slot list and a
    // fresh tree without selection.
    if (currentSlotID == slotID) {
        ShowSlotsInfo(hideEmpty);
        ShowTreeContent(hideEmpty);
        // With no slot selected, a further event for this slot updates its node without another
        // rebuild.
        currentSlotID = 0;
    }
    FitPaneToItems();
}

// Sets the menu entries for a node and tells whether to show the menu at all. The answer is false
// for the root, data nodes, empty slots and slots the manager does not know; an unrecognised token
// gets the menu with its entries greyed.
bool wxSlotTree::PrepareContextMenu(const wxTreeItemId& item) {
    const wxItemData* data = ItemData(item);
    if (data == nullptr) {
        return false;
    }
    CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(data->slotID);
    if (slot == nullptr) {
        return false;
    }
    const int ids[] = {XRCID("ID_MENUITEM_SET_LOGIN_TIMER"), XRCID("ID_MENUITEM_LOGIN"),
                       XRCID("ID_MENUITEM_CHANGEUPIN"), XRCID("ID_MENUITEM_CHANGETN")};
    if (data->itemType == ITEM_TYPE_TOKEN) {
        const bool loggedIn = slot->IsLoginAsUser();
        for (int id : ids) {
            popupMenu.Enable(id, true);
        }
        // Login alone depends on the state: it is greyed while the user is logged in.
        popupMenu.Enable(XRCID("ID_MENUITEM_LOGIN"), !loggedIn);
        return true;
    }
    if (data->itemType == ITEM_TYPE_UNRECOGNIZED_TOKEN) {
        for (int id : ids) {
            popupMenu.Enable(id, false);
        }
        return true;
    }
    return false;
}

void wxSlotTree::OnItemRightClick(wxTreeEvent& event) {
    const wxTreeItemId item = event.GetItem();
    if (!item.IsOk()) {
        return;
    }
    if (GetSelection() != item) {
        // Selecting the item first lets OnSelChanged fill tokenInfoPanel for this slot, and the
        // menu commands act through that panel.
        SelectItem(item);
    }
    if (PrepareContextMenu(item)) {
        PopupMenu(&popupMenu);
    }
}

// The menu commands run the token panel's own button handlers, so a change to one of those
// handlers also changes the menu command.
void wxSlotTree::OnMenuLogin(wxCommandEvent& event) { tokenInfoPanel->OnButtonLogin(event); }
void wxSlotTree::OnMenuChangeTN(wxCommandEvent& event) { tokenInfoPanel->OnButtonChangeTokenName(event); }
void wxSlotTree::OnMenuChangeUPIN(wxCommandEvent& event) { tokenInfoPanel->OnButtonChangeUserPin(event); }
void wxSlotTree::OnMenuInitToken(wxCommandEvent& event) { tokenInfoPanel->OnButtonInitToken(event); }
void wxSlotTree::OnMenuUnlock(wxCommandEvent& event) { tokenInfoPanel->OnButtonUnlockToken(event); }
void wxSlotTree::OnMenuChangeSOPIN(wxCommandEvent& event) { tokenInfoPanel->OnButtonChangeSOPin(event); }
