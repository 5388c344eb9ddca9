// The slot tree: the left pane of the main window. One item per slot of the
// slot model under a root item; the selected item decides which of four
// panels fills the right pane. It follows token insertion and removal
// through the monitor thread's slot events.
#ifndef MGR_UI_SLOT_TREE_H
#define MGR_UI_SLOT_TREE_H

#include <string>

#include <wx/menu.h>
#include <wx/treectrl.h>

class CMgr_Slot;
class wxDataMgrPanel;
class wxSlotInfoPanel;
class wxSlotsInfoPanel;
class wxTokenInfoPanel;

enum ItemType : int {
    ITEM_TYPE_TOKEN = 1,
    ITEM_TYPE_DATA = 2,
    ITEM_TYPE_EMPTY_SLOT = 3,
    ITEM_TYPE_UNRECOGNIZED_TOKEN = 5,
};

// Window id of the tree; its events are bound to it.
constexpr int kSlotTreeId = 1500;

// Image indexes of the tree's image list.
enum SlotTreeImage : int {
    kImageSlot = 0,
    kImageCard = 1,
    kImageData = 2,
};

class wxItemData : public wxTreeItemData {
public:
    wxItemData() = default;
    wxItemData(unsigned long slot, int type) : slotID(slot), itemType(type) {}
    ~wxItemData() override = default;

    unsigned long slotID = 0;
    int itemType = 0;
};

class wxSlotTree : public wxTreeCtrl {
public:
    wxSlotTree(wxWindow* parent, int id, int hideEmpty);
    ~wxSlotTree() override;

    bool ShowTreeContent(int hideEmpty);
    void ShowSlotsInfo(int hideEmpty);
    // Item text, recognised flag and image of a slot; answers whether a token
    // is present.
    bool MakeTokenName(CMgr_Slot* slot, std::string& text, bool& recognised, int& image);
    // The root's id when the slot has no item.
    wxTreeItemId GetItemIdBySlotId(unsigned long slotID);
    void ModifyDataItem(unsigned long slotID);
    void CreateImageList();
    bool SelectRootItem();
    bool VerifyTokenState(unsigned long slotID);
    bool LogoutAll();
    // Sets the context menu's items for an item; false when the item gets no
    // menu.
    bool PrepareContextMenu(const wxTreeItemId& item);
    // Widens the tree's pane (never narrows it) so that every item text
    // shows whole; called whenever item texts change.
    void FitPaneToItems();

    void OnSelChanged(wxTreeEvent& event);
    void OnSlotEvent(wxCommandEvent& event);
    void OnItemRightClick(wxTreeEvent& event);
    void OnMenuLogin(wxCommandEvent& event);
    void OnMenuChangeTN(wxCommandEvent& event);
    void OnMenuChangeUPIN(wxCommandEvent& event);
    void OnMenuInitToken(wxCommandEvent& event);
    void OnMenuUnlock(wxCommandEvent& event);
    void OnMenuChangeSOPIN(wxCommandEvent& event);

    wxTokenInfoPanel* tokenInfoPanel = nullptr;
    wxDataMgrPanel* dataMgrPanel = nullptr;
    wxSlotInfoPanel* slotInfoPanel = nullptr;
    wxSlotsInfoPanel* slotsInfoPanel = nullptr;
    wxTreeItemId rootItem;
    unsigned long currentSlotID = 0;
    wxWindow* splitter = nullptr;
    int hideEmpty = 0;
    wxMenu popupMenu;

private:
    wxItemData* ItemData(const wxTreeItemId& item) const;
    // The splitter's right pane becomes newPane (oldPane hidden, newPane shown).
    void ReplaceRightPane(wxWindow* oldPane, wxWindow* newPane);
    void EnsureSlotsInfoPanel();

    wxDECLARE_EVENT_TABLE();
};

// The one slot tree of the process; set by its first ShowTreeContent or
// selection change.
extern wxSlotTree* g_SlotsTree;

#endif  // MGR_UI_SLOT_TREE_H
