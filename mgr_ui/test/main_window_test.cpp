#include <gtest/gtest.h>

#include <wx/menu.h>
#include <wx/xrc/xmlres.h>

#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/app.h"
#include "mgr_ui/main_frame.h"
#include "mgr_ui/main_splitter.h"
#include "mgr_ui/slot_tree.h"
#include "mgr_ui/slots_info_panel.h"
#include "mgr_ui/test/ui_fixture.h"

namespace mgr_ui_test {
namespace {

using MainWindowTest = ManagerTest;

TEST_F(MainWindowTest, StartUpShowsTheSlotsOfTheModule) {
    ASSERT_TRUE(Start());
    wxMainFrame* frame = Frame();
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ(frame, wxGetApp().GetTopWindow());
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ("Vellamore PKI Manager(User)", frame->GetTitle());
    EXPECT_EQ("Ready", frame->GetStatusBar()->GetStatusText());
    EXPECT_GE(frame->GetMinSize().GetWidth(), 800);
    EXPECT_GE(frame->GetMinSize().GetHeight(), 600);

    const std::vector<std::string> expected = {
        "Slot list",
        "  VL SLOT 1 [Token 1]",
        "    Data management",
        "  VL SLOT 2 <Card not found>",
    };
    EXPECT_EQ(expected, TreeLines());

    // The right pane shows the slot list, with both slots.
    wxSplitterWindow* splitter = frame->splitter;
    EXPECT_EQ("Main Splitter", splitter->GetName());
    EXPECT_EQ(238, splitter->GetMinimumPaneSize());
    EXPECT_EQ(0.0, splitter->GetSashGravity());
    EXPECT_EQ(frame->slotTree, splitter->GetWindow1());
    EXPECT_EQ(frame->slotTree->slotsInfoPanel, splitter->GetWindow2());
    EXPECT_EQ(2, frame->slotTree->slotsInfoPanel->SlotsList()->GetItemCount());
    EXPECT_EQ(kSlotTreeId, frame->slotTree->GetId());

    SavePng(frame, "main_window");
}

}  // namespace
}  // namespace mgr_ui_test
