/*
 * Checks the main window after start-up and the real message box shown without a parent. The first
 * test compares the frame, the slot tree and the splitter panes with the two slots of the fake
 * module. The second one removes the message box handler, so a native box blocks the test; a
 * queued callback has to read its title from GTK and then close it.
 */
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/dialog.h>

#include <wx/menu.h>
#include <wx/xrc/xmlres.h>

#include "mgr/mgr_seams.h"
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

    // Each level of the tree is indented by two spaces. The data entry stands under the slot with
    // a token; the slot without a card has no children.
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
    // With gravity 0 a resize goes to the right pane, and the tree keeps its width.
    EXPECT_EQ(0.0, splitter->GetSashGravity());
    EXPECT_EQ(frame->slotTree, splitter->GetWindow1());
    EXPECT_EQ(frame->slotTree->slotsInfoPanel, splitter->GetWindow2());
    EXPECT_EQ(2, frame->slotTree->slotsInfoPanel->SlotsList()->GetItemCount());
    EXPECT_EQ(kSlotTreeId, frame->slotTree->GetId());

    SavePng(frame, "main_window");
}

// The titles of the modal windows on screen, as the window system has them.
std::vector<std::string> ModalWindowTitles() {
    std::vector<std::string> titles;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        GtkWindow* window = GTK_WINDOW(w->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_get_modal(window)) {
            // GTK returns null for a window without a title, which a std::string cannot be built
            // from.
            const char* title = gtk_window_get_title(window);
            titles.emplace_back(title == nullptr ? "" : title);
        }
    }
    // Frees the list alone; the windows in it still belong to GTK.
    g_list_free(windows);
    return titles;
}

// Closes the modal message box, whichever kind it is.
void CloseMessageBox() {
    // A box built by wxWidgets has to end its own modal loop. A native GTK dialog is not found
    // this way and gets a response below.
    for (wxWindow* window : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<wxDialog*>(window);
        if (dialog != nullptr && dialog->IsModal()) {
            dialog->EndModal(wxID_OK);
            return;
        }
    }
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
            gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
        }
    }
    g_list_free(windows);
}

TEST_F(MainWindowTest, MessageBoxWithTheDefaultCaptionShowsIt) {
    // The box of a second start: no parent, the toolkit's default caption.
    mgr::SetMessageBoxHandler(nullptr);
    const struct {
        const char* caption;
    } kCases[] = {{"Message"}, {"Vellamore PKI Manager(User)"}};
    for (const auto& c : kCases) {
        std::vector<std::string> titles;
        // Queued first because ShowMessageBox does not return while the box is up. The titles are
        // read before closing, as the box is gone afterwards.
        wxTheApp->CallAfter([&titles] {
            titles = ModalWindowTitles();
            CloseMessageBox();
        });
        EXPECT_EQ(wxOK, mgr::ShowMessageBox("Already running", c.caption, wxOK, nullptr)) << c.caption;
        // Comparing the whole list also proves that no other modal window was open.
        EXPECT_EQ(std::vector<std::string>{c.caption}, titles);
    }
}

}  // namespace
}  // namespace mgr_ui_test
