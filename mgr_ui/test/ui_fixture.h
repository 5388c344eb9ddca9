// A manager started in-process over the fake module: private settings,
// lock and language folders, message boxes and the exit recorded instead
// of shown or taken.
#ifndef MGR_UI_TEST_UI_FIXTURE_H
#define MGR_UI_TEST_UI_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <wx/treectrl.h>

#include "testing/fake_p11/fake_p11_loader.h"

class wxMainFrame;
class wxSlotTree;
class wxWindow;

namespace mgr_ui_test {

// "VL SLOT <id>", manufacturer "Maker Inc", token "Token <id>" when present.
fake_p11::Slot MakeSlot(CK_SLOT_ID id, bool withToken);

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the program's start-up (MyApp::OnInit).
    bool Start();
    wxMainFrame* Frame() const;
    wxSlotTree* Tree() const;
    fake_p11::State& Fake() { return *loader_.state(); }
    const std::string& Dir() const { return dir_; }
    std::string SettingsFile() const;

    // Handles pending events until pred holds (10 s at most).
    bool PumpUntil(const std::function<bool()>& pred);
    // A token comes or goes in the fake, and the monitor's event reaches the
    // tree.
    void InsertCard(CK_SLOT_ID id);
    void RemoveCard(CK_SLOT_ID id);

    // The tree as indented texts: "Slot list", "  VL SLOT 1 [Token 1]",
    // "    Data management", ...
    std::vector<std::string> TreeLines() const;
    wxTreeItemId FindItem(const std::string& text) const;
    // Saves a picture of a shown window into the build tree.
    void SavePng(wxWindow* window, const std::string& name);

    std::vector<std::string> messages_;
    int exitStatus_ = -1;

private:
    void WaitForTreeEvents(int target);

    fake_p11::Loader loader_{FAKE_P11_PATH};
    std::string dir_;
    int eventsHandled_ = 0;
};

}  // namespace mgr_ui_test

#endif  // MGR_UI_TEST_UI_FIXTURE_H
