// The token panel's buttons, the main window's menu commands and the slot
// tree's context menu, reached the way the toolkit reaches them: a command
// event with the control's or the menu item's id, dispatched through the
// event tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <wx/app.h>
#include <wx/menu.h>
#include <wx/splitter.h>
#include <wx/xrc/xmlres.h>

#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/about_dlg.h"
#include "mgr_ui/change_pin_dlg.h"
#include "mgr_ui/change_token_name_dlg.h"
#include "mgr_ui/login_dlg.h"
#include "mgr_ui/main_frame.h"
#include "mgr_ui/main_splitter.h"
#include "mgr_ui/set_login_timer_dlg.h"
#include "mgr_ui/slot_tree.h"
#include "mgr_ui/slots_info_panel.h"
#include "mgr_ui/test/dialog_driver.h"
#include "mgr_ui/test/ui_fixture.h"
#include "mgr_ui/token_info_panel.h"

namespace mgr_ui_test {
namespace {

using DialogCheck = std::function<bool(wxDialog*)>;

template <typename Dialog>
DialogCheck Is() {
    return [](wxDialog* d) { return dynamic_cast<Dialog*>(d) != nullptr; };
}

class CommandsTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        ASSERT_TRUE(Start());
        Tree()->SelectItem(Tree()->GetItemIdBySlotId(1));
        ASSERT_EQ(Tree()->tokenInfoPanel, Frame()->splitter->GetWindow2());
    }
    void TearDown() override {
        ManagerTest::TearDown();
        GetMgr_SlotMgr()->Finalize();
    }
    // Runs send and answers whether the dialog it opened passes check; the
    // dialog is closed unused. A command that opens nothing answers false.
    bool OpensDialog(const std::function<void()>& send, const DialogCheck& check) {
        bool opened = false;
        bool right = false;
        WhenModal([&](wxDialog* dialog) {
            opened = dialog != nullptr;
            right = opened && check(dialog);
        });
        send();
        // A command that opened nothing leaves the queued steps to run here.
        wxTheApp->ProcessPendingEvents();
        return opened && right;
    }
    bool MenuCommand(const char* name) {
        wxUpdateUIEvent update(XRCID("ID_MENUITEM_LOGIN"));
        Frame()->ProcessWindowEvent(update);
        return Frame()->ProcessCommand(XRCID(name));
    }
};

TEST_F(CommandsTest, TokenPanelButtonsOpenTheirDialogs) {
    const struct {
        const char* button;
        DialogCheck check;
    } kCases[] = {
        {"ID_BUTTON_LOGIN", Is<wxLoginDlg>()},
        {"ID_BUTTON_CHANGEUSERPIN", Is<wxChangeUserPinDlg>()},
        {"ID_BUTTON_CHANGETOKENNAME", Is<wxChangeTokenNameDlg>()},
    };
    wxTokenInfoPanel* panel = Tree()->tokenInfoPanel;
    for (const auto& c : kCases) {
        EXPECT_TRUE(panel->FindWindow(XRCID(c.button))->IsEnabled()) << c.button;
        EXPECT_TRUE(OpensDialog([&] { ASSERT_TRUE(Press(panel, c.button)) << c.button; }, c.check)) << c.button;
    }
}

TEST_F(CommandsTest, MenuCommandsOpenTheirDialogs) {
    const struct {
        const char* item;
        DialogCheck check;
    } kCases[] = {
        {"ID_MENUITEM_SET_LOGIN_TIMER", Is<wxSetLoginTimerDlg>()},
        {"ID_MENUITEM_LOGIN", Is<wxLoginDlg>()},
        {"ID_MENUITEM_CHANGEUPIN", Is<wxChangeUserPinDlg>()},
        {"ID_MENUITEM_CHANGETN", Is<wxChangeTokenNameDlg>()},
        {"ID_MENUITEM_ABOUT", Is<wxAboutDlg>()},
    };
    for (const auto& c : kCases) {
        EXPECT_TRUE(OpensDialog([&] { ASSERT_TRUE(MenuCommand(c.item)) << c.item; }, c.check)) << c.item;
    }
    // View > Slot Info goes back to the slot list.
    ASSERT_TRUE(MenuCommand("ID_MENUITEM_SLOTINFO"));
    EXPECT_EQ(Tree()->rootItem, Tree()->GetSelection());
    EXPECT_EQ(Tree()->slotsInfoPanel, Frame()->splitter->GetWindow2());
}

TEST_F(CommandsTest, ContextMenuCommandsOpenTheirDialogs) {
    const struct {
        const char* item;
        DialogCheck check;
    } kCases[] = {
        // The tree leaves this one to the main window.
        {"ID_MENUITEM_SET_LOGIN_TIMER", Is<wxSetLoginTimerDlg>()},
        {"ID_MENUITEM_LOGIN", Is<wxLoginDlg>()},
        {"ID_MENUITEM_CHANGEUPIN", Is<wxChangeUserPinDlg>()},
        {"ID_MENUITEM_CHANGETN", Is<wxChangeTokenNameDlg>()},
    };
    const wxTreeItemId token = Tree()->GetItemIdBySlotId(1);
    for (const auto& c : kCases) {
        ASSERT_TRUE(Tree()->PrepareContextMenu(token));
        EXPECT_TRUE(OpensDialog([&] { ASSERT_TRUE(ChooseMenuItem(&Tree()->popupMenu, XRCID(c.item), Tree())) << c.item; },
                                c.check))
            << c.item;
    }
}

}  // namespace
}  // namespace mgr_ui_test
