// The slot tree over the fake module, driven through the real start-up and
// the monitor thread's slot events.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <wx/splitter.h>
#include <wx/xrc/xmlres.h>

#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/data_mgr_panel.h"
#include "mgr_ui/main_frame.h"
#include "mgr_ui/main_splitter.h"
#include "mgr_ui/slot_event.h"
#include "mgr_ui/slot_info_panel.h"
#include "mgr_ui/slot_tree.h"
#include "mgr_ui/slots_info_panel.h"
#include "mgr_ui/test/ui_fixture.h"
#include "mgr_ui/token_info_panel.h"

namespace mgr_ui_test {
namespace {

// Checks that the tree, the slot list and the right-hand pane follow cards, selections and
// settings. A test prepares the fake module, and the settings if needed, before Start() reads
// them; InsertCard and RemoveCard then change a slot, and the whole tree is compared as indented
// lines. Item texts carry the state of the slot, so an item has to be looked up under its new
// text, or by slot id, after a change. The item's data gives its type and slot, and currentSlotID
// and the right pane show what a selection led to.
class SlotTreeTest : public ManagerTest {
protected:
    // Settings with the given hide-empty value, before start-up reads them.
    void WriteSettings(int32_t hideEmpty) {
        std::filesystem::create_directories(Dir() + "/settings");
        std::ofstream out(SettingsFile(), std::ios::binary);
        // The same two numbers that the settings file holds, hide-empty and then code page,
        // written as they lie in memory.
        const int32_t record[2] = {hideEmpty, 1033};
        out.write(reinterpret_cast<const char*>(record), sizeof(record));
    }
    // In a splitter the second window is the right-hand one.
    wxWindow* RightPane() { return Frame()->splitter->GetWindow2(); }
    // Gives null for an item without data or with data of another class.
    const wxItemData* Data(const wxTreeItemId& item) {
        return dynamic_cast<wxItemData*>(Tree()->GetItemData(item));
    }
};

// With empty slots shown, a slot keeps its item and its place; only text, image, type and child
// change.
TEST_F(SlotTreeTest, ShownSlotFollowsRemovalAndInsertion) {
    ASSERT_TRUE(Start());
    RemoveCard(1);
    std::vector<std::string> expected = {"Slot list", "  VL SLOT 1 <Card not found>", "  VL SLOT 2 <Card not found>"};
    EXPECT_EQ(expected, TreeLines());
    const wxTreeItemId slot1 = FindItem("VL SLOT 1 <Card not found>");
    ASSERT_TRUE(slot1.IsOk());
    EXPECT_EQ(kImageSlot, Tree()->GetItemImage(slot1));
    EXPECT_EQ(kImageSlot, Tree()->GetItemImage(slot1, wxTreeItemIcon_Selected));
    EXPECT_EQ(ITEM_TYPE_EMPTY_SLOT, Data(slot1)->itemType);
    // The "Data management" child goes together with the token.
    EXPECT_EQ(0u, Tree()->GetChildrenCount(slot1));
    // The slot list follows, though it is not shown.
    EXPECT_EQ("<Card not found>", Tree()->slotsInfoPanel->SlotsList()->GetItemText(0, 1));

    InsertCard(1);
    // A second insertion event for the same card (a quick pull and push).
    InsertCard(1);
    InsertCard(2);
    // Slot 1 has one "Data management" child although its insertion was reported twice.
    expected = {"Slot list",           "  VL SLOT 1 [Token 1]", "    Data management",
                "  VL SLOT 2 [Token 2]", "    Data management"};
    EXPECT_EQ(expected, TreeLines());
    // One image, selected or not, also for slot 2, which was empty at start.
    for (CK_SLOT_ID id : {1UL, 2UL}) {
        // Looked up by slot id, as the text has changed with the card.
        const wxTreeItemId item = Tree()->GetItemIdBySlotId(id);
        EXPECT_EQ(kImageCard, Tree()->GetItemImage(item)) << id;
        EXPECT_EQ(kImageCard, Tree()->GetItemImage(item, wxTreeItemIcon_Selected)) << id;
    }
    const wxTreeItemId again = Tree()->GetItemIdBySlotId(1);
    EXPECT_EQ(ITEM_TYPE_TOKEN, Data(again)->itemType);
    wxTreeItemIdValue cookie;
    const wxTreeItemId child = Tree()->GetFirstChild(again, cookie);
    ASSERT_TRUE(child.IsOk());
    EXPECT_EQ(ITEM_TYPE_DATA, Data(child)->itemType);
    // The child carries the id of its parent's slot, which is how a selected child still leads to
    // its token.
    EXPECT_EQ(1u, Data(child)->slotID);
}

// While the card was in, the slot also had the token-present bit, 1. Once it is pulled, 2 + 4 = 6
// has to remain in the model and on the panel, not the old 7.
TEST_F(SlotTreeTest, PulledCardsSlotShowsTheSlotsFlagsAfresh) {
    ASSERT_TRUE(Start());
    RemoveCard(1);
    {
        auto lock = CMgr_SlotMgr::Lock();
        // The lock is given up at the end of this block, before the selection below runs the
        // panel's own code.
        EXPECT_EQ(static_cast<CK_FLAGS>(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT),
                  GetMgr_SlotMgr()->GetSlot(1)->GetSlotFlags());
    }
    Tree()->SelectItem(FindItem("VL SLOT 1 <Card not found>"));
    ASSERT_EQ(Tree()->slotInfoPanel, RightPane());
    EXPECT_EQ("[0x00000006] CKF_REMOVABLE_DEVICE | CKF_HW_SLOT", Tree()->slotInfoPanel->SlotList()->GetItemText(2, 1));
    SavePng(Frame(), "slot_panel_after_pull");
}

TEST_F(SlotTreeTest, ItemTextsAndSlotListShowWhole) {
    fake_p11::Slot longer = MakeSlot(3, true);
    // The label has 32 characters, the full width of the field in the token info, so no padding is
    // left.
    fake_p11::SetPadded(longer.token.info.label, "A token with a rather long label");
    // Added before start-up, so the widths under test are those of the first layout.
    fake_p11::AddSlot(Fake(), longer);
    ASSERT_TRUE(Start());
    for (const char* text : {"VL SLOT 2 <Card not found>", "VL SLOT 3 [A token with a rather long label]"}) {
        wxRect rect;
        // The last argument asks for the rectangle of the text alone; the call fails for an item
        // that is not visible.
        ASSERT_TRUE(Tree()->GetBoundingRect(FindItem(text), rect, true)) << text;
        EXPECT_LE(rect.GetRight(), Tree()->GetClientSize().GetWidth()) << text << " is cut";
    }
    wxListCtrl* slots = Tree()->slotsInfoPanel->SlotsList();
    for (long row = 0; row < slots->GetItemCount(); ++row) {
        for (int column = 0; column < slots->GetColumnCount(); ++column) {
            const wxString text = slots->GetItemText(row, column);
            // Strictly less, because a cell also needs some room around its text.
            EXPECT_LT(slots->GetTextExtent(text).GetWidth(), slots->GetColumnWidth(column))
                << text.utf8_str() << " is cut";
        }
    }
    SavePng(Frame(), "main_window_long_label");
}

// With hide-empty set, items are deleted and appended as tokens come and go, so their order can
// differ from that of the slots until a rebuild.
TEST_F(SlotTreeTest, HiddenEmptySlotsComeAndGoWithTheirTokens) {
    WriteSettings(1);
    ASSERT_TRUE(Start());
    std::vector<std::string> expected = {"Slot list", "  VL SLOT 1 [Token 1]", "    Data management"};
    EXPECT_EQ(expected, TreeLines());
    // The slot list leaves out the empty slot too.
    EXPECT_EQ(1, Tree()->slotsInfoPanel->SlotsList()->GetItemCount());

    // A token in the hidden slot gets a new item at the end.
    InsertCard(2);
    // The item of a slot whose token goes (not selected) is deleted.
    RemoveCard(1);
    expected = {"Slot list", "  VL SLOT 2 [Token 2]", "    Data management"};
    EXPECT_EQ(expected, TreeLines());

    // A token for slot 1 again comes after slot 2 until the next rebuild.
    InsertCard(1);
    expected = {"Slot list",           "  VL SLOT 2 [Token 2]", "    Data management",
                "  VL SLOT 1 [Token 1]", "    Data management"};
    EXPECT_EQ(expected, TreeLines());
    // A rebuild goes through the slots in order, which puts slot 1 first again.
    Tree()->ShowTreeContent(1);
    expected = {"Slot list",           "  VL SLOT 1 [Token 1]", "    Data management",
                "  VL SLOT 2 [Token 2]", "    Data management"};
    EXPECT_EQ(expected, TreeLines());
}

// An event for the slot that is selected, by its own item or by its child, drops the selection and
// returns to the slot list. Events for other slots are covered by the tests around this one.
TEST_F(SlotTreeTest, EventForTheSelectedSlotRebuildsTheTreeAndShowsTheSlotList) {
    struct Case {
        const char* name;
        const char* selected;
        bool insert;
        CK_SLOT_ID slot;
        std::vector<std::string> after;
    };
    const Case kCases[] = {
        {"token removed under its Data management item", "Data management", false, 1,
         {"Slot list", "  VL SLOT 1 <Card not found>", "  VL SLOT 2 <Card not found>"}},
        {"token removed under its slot item", "VL SLOT 1 [Token 1]", false, 1,
         {"Slot list", "  VL SLOT 1 <Card not found>", "  VL SLOT 2 <Card not found>"}},
        {"token inserted into the selected empty slot", "VL SLOT 2 <Card not found>", true, 2,
         {"Slot list", "  VL SLOT 1 [Token 1]", "    Data management", "  VL SLOT 2 [Token 2]",
          "    Data management"}},
    };
    ASSERT_TRUE(Start());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Back to one token in slot 1, slot 2 empty.
        fake_p11::InsertToken(Fake(), 1);
        fake_p11::RemoveToken(Fake(), 2);
        // The fake module is changed first and the model is told directly afterwards; the rebuild
        // below then starts from a state in which both agree.
        GetMgr_SlotMgr()->_TokenInserted(1);
        GetMgr_SlotMgr()->_TokenRemoved(2);
        Tree()->ShowTreeContent(0);

        const wxTreeItemId item = FindItem(c.selected);
        ASSERT_TRUE(item.IsOk());
        Tree()->SelectItem(item);
        ASSERT_NE(0u, Tree()->currentSlotID);
        // Together with the check above, this makes sure that the slot list is not showing yet, so
        // its appearance below comes from the event.
        ASSERT_NE(Tree()->slotsInfoPanel, RightPane());

        if (c.insert) {
            InsertCard(c.slot);
        } else {
            RemoveCard(c.slot);
        }
        EXPECT_EQ(c.after, TreeLines());
        // Either nothing is selected or the root is; both count as no slot.
        EXPECT_FALSE(Tree()->GetSelection().IsOk() && Tree()->GetSelection() != Tree()->rootItem);
        EXPECT_EQ(0u, Tree()->currentSlotID);
        EXPECT_EQ(Tree()->slotsInfoPanel, RightPane());
        EXPECT_TRUE(Tree()->slotsInfoPanel->IsShown());
    }
}

// The counterpart to the test above: slot 2 gets its card while an item of slot 1 is selected, so
// the tree may not be rebuilt under the user.
TEST_F(SlotTreeTest, InsertionElsewhereKeepsTheSelectionAndThePane) {
    ASSERT_TRUE(Start());
    Tree()->SelectItem(FindItem("Data management"));
    wxWindow* pane = RightPane();
    ASSERT_EQ(Tree()->dataMgrPanel, pane);
    InsertCard(2);
    EXPECT_EQ(pane, RightPane());
    EXPECT_EQ(1u, Tree()->currentSlotID);
    EXPECT_EQ("Data management", Tree()->GetItemText(Tree()->GetSelection()));
    // Slot 2 now has an item with the same text, so only the slot id shows that the selection did
    // not move.
    EXPECT_EQ(1u, Data(Tree()->GetSelection())->slotID);
}

// Token, data item, empty slot and root each have a panel of their own.
TEST_F(SlotTreeTest, SelectionPicksThePanel) {
    ASSERT_TRUE(Start());
    struct Case {
        const char* item;
        unsigned long slot;
    };
    // The root comes last, so its 0 shows that the id of slot 2 is really cleared.
    const Case kCases[] = {
        {"VL SLOT 1 [Token 1]", 1},
        {"Data management", 1},
        {"VL SLOT 2 <Card not found>", 2},
        {"Slot list", 0},
    };
    for (const Case& c : kCases) {
        Tree()->SelectItem(FindItem(c.item));
        EXPECT_EQ(c.slot, Tree()->currentSlotID) << c.item;
    }
    Tree()->SelectItem(FindItem("VL SLOT 1 [Token 1]"));
    EXPECT_EQ(Tree()->tokenInfoPanel, RightPane());
    // The panel has been given the slot as well, not merely been brought to the front.
    EXPECT_EQ(1u, Tree()->tokenInfoPanel->SlotId());
    SavePng(Frame(), "token_panel");
    Tree()->SelectItem(FindItem("Data management"));
    EXPECT_EQ(Tree()->dataMgrPanel, RightPane());
    Tree()->SelectItem(FindItem("VL SLOT 2 <Card not found>"));
    EXPECT_EQ(Tree()->slotInfoPanel, RightPane());
    EXPECT_EQ("[0x00000006] CKF_REMOVABLE_DEVICE | CKF_HW_SLOT", Tree()->slotInfoPanel->SlotList()->GetItemText(2, 1));
    SavePng(Frame(), "slot_panel");
    Tree()->SelectItem(FindItem("Slot list"));
    EXPECT_EQ(Tree()->slotsInfoPanel, RightPane());
}

// No slot event tells of the new label, so the selection itself has to read the token again.
TEST_F(SlotTreeTest, SelectingATokenShowsALabelChangedElsewhere) {
    ASSERT_TRUE(Start());
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        fake_p11::SetPadded(Fake().FindSlot(1)->token.info.label, "Renamed");
    }
    Tree()->SelectItem(FindItem("VL SLOT 1 [Token 1]"));
    EXPECT_TRUE(FindItem("VL SLOT 1 [Renamed]").IsOk());
}

TEST_F(SlotTreeTest, UnrecognisedTokenGetsNoDataItemAndADisabledMenu) {
    // Drops the fixture's own slots, so that the three added below are the only ones.
    fake_p11::Reset(Fake());
    fake_p11::Slot unreadable = MakeSlot(1, true);
    // The card is present but its info cannot be read. That is what makes it unrecognised: it has
    // the card image, yet no "Data management" child.
    unreadable.token.infoRv = CKR_DEVICE_ERROR;
    fake_p11::AddSlot(Fake(), unreadable);
    fake_p11::AddSlot(Fake(), MakeSlot(2, false));
    fake_p11::AddSlot(Fake(), MakeSlot(3, true));
    ASSERT_TRUE(Start());
    const std::vector<std::string> expected = {"Slot list", "  VL SLOT 1 <Card not recognized>",
                                               "  VL SLOT 2 <Card not found>", "  VL SLOT 3 [Token 3]",
                                               "    Data management"};
    EXPECT_EQ(expected, TreeLines());
    const wxTreeItemId unrecognised = FindItem("VL SLOT 1 <Card not recognized>");
    EXPECT_EQ(kImageCard, Tree()->GetItemImage(unrecognised));
    EXPECT_EQ(ITEM_TYPE_UNRECOGNIZED_TOKEN, Data(unrecognised)->itemType);

    const int login = XRCID("ID_MENUITEM_LOGIN");
    const int ids[] = {XRCID("ID_MENUITEM_SET_LOGIN_TIMER"), login, XRCID("ID_MENUITEM_CHANGEUPIN"),
                       XRCID("ID_MENUITEM_CHANGETN")};
    // The menu is prepared for such a card as well, but all four of its items are off.
    ASSERT_TRUE(Tree()->PrepareContextMenu(unrecognised));
    for (int id : ids) {
        EXPECT_FALSE(Tree()->popupMenu.IsEnabled(id));
    }
    ASSERT_TRUE(Tree()->PrepareContextMenu(FindItem("VL SLOT 3 [Token 3]")));
    for (int id : ids) {
        EXPECT_TRUE(Tree()->popupMenu.IsEnabled(id));
    }
    ASSERT_EQ(CKR_OK, GetMgr_SlotMgr()->GetSlot(3)->LoginUser(
                          reinterpret_cast<unsigned char*>(const_cast<char*>("1234")), 4));
    // The states are set while the menu is prepared, so it has to be prepared again to show the
    // login.
    ASSERT_TRUE(Tree()->PrepareContextMenu(FindItem("VL SLOT 3 [Token 3]")));
    EXPECT_FALSE(Tree()->popupMenu.IsEnabled(login));
    // A right click selects the item first, also where no menu opens.
    Tree()->SelectItem(FindItem("VL SLOT 3 [Token 3]"));
    const wxTreeItemId data = FindItem("Data management");
    // The event is made by hand for the data item while slot 3's item is selected, so the
    // selection has to move.
    wxTreeEvent rightClick(wxEVT_TREE_ITEM_RIGHT_CLICK, Tree(), data);
    Tree()->ProcessWindowEvent(rightClick);
    EXPECT_EQ(data, Tree()->GetSelection());
    EXPECT_EQ(Tree()->dataMgrPanel, RightPane());
    // No menu for the root, an empty slot or a Data management item.
    EXPECT_FALSE(Tree()->PrepareContextMenu(Tree()->rootItem));
    EXPECT_FALSE(Tree()->PrepareContextMenu(FindItem("VL SLOT 2 <Card not found>")));
    EXPECT_FALSE(Tree()->PrepareContextMenu(FindItem("Data management")));
}

TEST_F(SlotTreeTest, SlotEventsWithoutAKnownSlotChangeNothing) {
    ASSERT_TRUE(Start());
    const std::vector<std::string> before = TreeLines();
    // An event without client data has to be ignored, not dereferenced.
    wxCommandEvent bare(wxEVT_MY_CUSTOM_ON_SLOTEVENT, 0);
    Tree()->GetEventHandler()->ProcessEvent(bare);
    // The fake has slots 1 and 2 only, so neither 0 nor 99 is known.
    for (CK_SLOT_ID id : {0UL, 99UL}) {
        wxCommandEvent event(wxEVT_MY_CUSTOM_ON_SLOTEVENT, 0);
        // The event does not own its client object; the handler has to delete it and clear the
        // pointer even when it finds no slot.
        event.SetClientObject(new wxSlotEventClientData(id));
        Tree()->GetEventHandler()->ProcessEvent(event);
        EXPECT_EQ(nullptr, event.GetClientObject()) << "slot " << id;  // freed by the handler
    }
    EXPECT_EQ(before, TreeLines());
}

TEST_F(SlotTreeTest, NoSlotsLeaveOnlyTheRoot) {
    // Nothing is added after the reset, so the manager starts on a module without slots, and that
    // still counts as a good start.
    fake_p11::Reset(Fake());
    ASSERT_TRUE(Start());
    EXPECT_EQ(std::vector<std::string>{"Slot list"}, TreeLines());
    EXPECT_EQ(0, Tree()->slotsInfoPanel->SlotsList()->GetItemCount());
}

}  // namespace
}  // namespace mgr_ui_test
