// The manager's windows over the built module, pcscd and the virtual card
// that mgr_ui_e2e_test.sh formatted: the slot tree follows the card as it
// is taken out and put back. Runs inside scripts/with-virtual-card.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/app.h"
#include "mgr_ui/main_frame.h"
#include "mgr_ui/slot_tree.h"
#include "mgr_ui/timeout_thread.h"

namespace {

const char kFormattedLabel[] = "E2E token";
// Longest wait in PumpUntil; kStep is the pause between two looks, so a change is noticed about 10
// ms after it shows.
constexpr auto kBound = std::chrono::seconds(30);
constexpr auto kStep = std::chrono::milliseconds(10);

std::string Text(const wxTreeCtrl* tree, const wxTreeItemId& item) {
    return std::string(tree->GetItemText(item).utf8_str());
}

// The first item under the root whose text starts with "VL SLOT 1 ", and
// the number of its children.
bool FirstSlot(const wxSlotTree* tree, std::string& text, size_t& children) {
    wxTreeItemIdValue cookie;
    for (wxTreeItemId c = tree->GetFirstChild(tree->rootItem, cookie); c.IsOk();
         c = tree->GetNextChild(tree->rootItem, cookie)) {
        // rfind from position 0 can match only at the start, so this is a prefix test; the space
        // after the 1 keeps "VL SLOT 10" out.
        if (Text(tree, c).rfind("VL SLOT 1 ", 0) == 0) {
            text = Text(tree, c);
            // False counts direct children only, not deeper levels.
            children = tree->GetChildrenCount(c, false);
            return true;
        }
    }
    // On failure text and children keep their earlier values, so the result has to be checked
    // first.
    return false;
}

bool PumpUntil(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // While the test body holds this thread, events queued by other threads reach the windows
        // only through this call; a plain sleep would never see the tree change.
        wxGetApp().ProcessPendingEvents();
        std::this_thread::sleep_for(kStep);
    }
    return true;
}

TEST(ManagerWindowsOverTheModule, TreeFollowsTheCard) {
    const char* cardPid = std::getenv("VCARD_PID");
    if (cardPid == nullptr) {
        GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    }
    char pattern[] = "/tmp/mgr_ui_e2e.XXXXXX";
    // mkdtemp writes the final name over the X's, so pattern must be a writable array and is
    // copied only afterwards.
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string dir = pattern;
    mgr::SetModulePath(CSP11_MODULE_PATH);
    mgr::SetSettingsDir(dir + "/settings/");
    mgr::SetLockDir(dir + "/run/");
    mgr::SetLanguageDir(std::string(CSP11_SOURCE_DIR) + "/share/source/multilang/lang/");
    // Answers at once, so no real message box can block the test.
    mgr::SetMessageBoxHandler([](const mgr::MessageBoxRequest&) { return wxOK; });
    ASSERT_TRUE(wxGetApp().OnInit());
    wxSlotTree* tree = wxGetApp().mainFrame->slotTree;

    std::string text;
    size_t children = 0;
    const std::string present = std::string("VL SLOT 1 [") + kFormattedLabel + "]";
    ASSERT_TRUE(FirstSlot(tree, text, children));
    EXPECT_EQ(present, text);
    EXPECT_EQ(1u, children);

    const pid_t card = static_cast<pid_t>(std::atol(cardPid));
    ASSERT_EQ(0, kill(card, SIGUSR1));
    // The lambda refills text and children at each look, so after a timeout the failure shows the
    // last text seen.
    EXPECT_TRUE(PumpUntil([&] { return FirstSlot(tree, text, children) && text == "VL SLOT 1 <Card not found>"; }))
        << text;
    EXPECT_EQ(0u, children);

    ASSERT_EQ(0, kill(card, SIGUSR1));
    EXPECT_TRUE(PumpUntil([&] { return FirstSlot(tree, text, children) && text == present; })) << text;
    EXPECT_EQ(1u, children);
    wxTreeItemIdValue cookie;
    // Takes the slot ID out of the item's data and finds the item again by it, which covers the ID
    // lookup after the card's return.
    const wxTreeItemId slot = tree->GetItemIdBySlotId(
        dynamic_cast<wxItemData*>(tree->GetItemData(tree->GetFirstChild(tree->rootItem, cookie)))->slotID);
    EXPECT_EQ("Data management", Text(tree, tree->GetFirstChild(slot, cookie)));

    // The program itself would end with _Exit here; the test stops the
    // threads that read the model instead.
    EXPECT_TRUE(StopTimeOutThreads(std::chrono::seconds(10)));
    CMgr_SlotMgr* model = GetMgr_SlotMgr();
    model->stopMonitor = true;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    const bool failed = ::testing::Test::HasFailure();
    printf("%s\n", failed ? "[  FAILED  ] tree over the module" : "[  PASSED  ] tree over the module");
    // _exit runs no destructors and flushes no stdio buffers, so the verdict line would be lost
    // without this.
    fflush(nullptr);
    _exit(failed ? 1 : 0);
}

}  // namespace
