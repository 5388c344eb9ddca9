// The token panel and its dialogs over the built module, pcscd and the
// virtual card that token_dialogs_e2e_test.sh formatted: a wrong PIN, then
// the right one; the token rows; the login timer; a rename that
// pkcs11-tool sees; the user PIN changed and changed back. Runs inside
// scripts/with-virtual-card.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/app.h"
#include "mgr_ui/change_pin_dlg.h"
#include "mgr_ui/change_token_name_dlg.h"
#include "mgr_ui/login_dlg.h"
#include "mgr_ui/main_frame.h"
#include "mgr_ui/set_login_timer_dlg.h"
#include "mgr_ui/slot_event.h"
#include "mgr_ui/slot_tree.h"
#include "mgr_ui/test/dialog_driver.h"
#include "mgr_ui/timeout_thread.h"
#include "mgr_ui/token_info_panel.h"

namespace {

using mgr_ui_test::Click;
using mgr_ui_test::Press;
using mgr_ui_test::RunModal;
using mgr_ui_test::SetTicked;
using mgr_ui_test::SpinTo;
using mgr_ui_test::WhenModal;

constexpr auto kBound = std::chrono::seconds(30);
constexpr auto kStep = std::chrono::milliseconds(10);
const char kUserPin[] = "123456";
const char kOtherPin[] = "654321";
const char kNewLabel[] = "Renamed by the manager";

bool PumpUntil(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // Hands events queued by other threads to the windows; without it the counter that the
        // test waits on could not move, since the test body occupies this thread.
        wxGetApp().ProcessPendingEvents();
        std::this_thread::sleep_for(kStep);
    }
    return true;
}

// Runs the command in a shell and returns what it writes to standard output. The exit status is
// dropped, and a pipe that cannot be opened gives an empty string, so callers judge by the text
// alone.
std::string Output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            // fread adds no terminating zero, so the count says how much of the buffer is valid.
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    return out;
}

// PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminating zero, so
// the size must be passed. For "AB  " the last non-blank is at 1 and substr(0, 2) gives "AB"; for
// a field of blanks npos + 1 wraps to 0 and the result is empty.
std::string Trimmed(const unsigned char* field, size_t size) {
    std::string text(reinterpret_cast<const char*>(field), size);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Asks the module directly, past the windows, through its table of auxiliary functions. Returns -1
// if the table has no such entry or the call fails, which the caller's check for more than 0
// catches.
int UserTriesLeft(CK_SLOT_ID slot) {
    auto getPinInfo = GetAuxEntry<E_GetPinInfo_t>(GetP11AuxFunc(), kAuxGetPinInfo);
    uint8_t info[4 + sizeof(CK_ULONG)] = {};
    if (getPinInfo == nullptr || getPinInfo(slot, info) != CKR_OK) {
        return -1;
    }
    return info[3];
}

// Changes the user PIN through the panel's button.
void ChangeUserPin(wxTokenInfoPanel* panel, const char* from, const char* to) {
    // The script has to be registered before Press, because Press does not return until the dialog
    // has closed.
    WhenModal([from, to](wxDialog* dialog) {
        auto* change = dynamic_cast<wxChangeUserPinDlg*>(dialog);
        ASSERT_NE(nullptr, change);
        change->PinField()->SetValue(from);
        change->NewPinField()->SetValue(to);
        change->ConfirmPinField()->SetValue(to);
        Click(change->FindWindow(wxID_OK));
    });
    ASSERT_TRUE(Press(panel, "ID_BUTTON_CHANGEUSERPIN"));
}

TEST(TokenDialogsOverTheModule, LoginTimerRenameAndPinChange) {
    const char* folderEnv = std::getenv("MGR_E2E_FOLDER");
    const char* toolEnv = std::getenv("MGR_E2E_TOOL");
    if (folderEnv == nullptr || toolEnv == nullptr || std::getenv("VCARD_PID") == nullptr) {
        GTEST_SKIP() << "runs from token_dialogs_e2e_test.sh inside scripts/with-virtual-card";
    }
    const std::string folder = folderEnv;
    std::vector<std::string> messages;
    mgr::SetModulePath(CSP11_MODULE_PATH);
    mgr::SetSettingsDir(folder + "/settings/");
    mgr::SetLockDir(folder + "/run/");
    mgr::SetLanguageDir(std::string(CSP11_SOURCE_DIR) + "/share/source/multilang/lang/");
    mgr::SetMessageBoxHandler([&messages](const mgr::MessageBoxRequest& r) {
        messages.push_back(std::string(r.text.utf8_str()));
        return wxOK;
    });
    ASSERT_TRUE(wxGetApp().OnInit());
    wxMainFrame* frame = wxGetApp().mainFrame;
    wxSlotTree* tree = frame->slotTree;
    int events = 0;
    tree->Bind(wxEVT_MY_CUSTOM_ON_SLOTEVENT, [&events](wxCommandEvent& e) {
        ++events;
        // Lets the tree's own handler see the event too; this one only counts.
        e.Skip();
    });
    // The tree answers the monitor's first report by showing the slot list, so an event arriving
    // later could undo the selection made below.
    ASSERT_TRUE(PumpUntil([&events] { return events >= 1; }));

    wxTreeItemIdValue cookie;
    const wxTreeItemId slotItem = tree->GetFirstChild(tree->rootItem, cookie);
    ASSERT_TRUE(slotItem.IsOk());
    const unsigned long slotID = dynamic_cast<wxItemData*>(tree->GetItemData(slotItem))->slotID;
    tree->SelectItem(slotItem);
    wxTokenInfoPanel* panel = tree->tokenInfoPanel;

    // The token rows come from the card.
    CK_TOKEN_INFO info{};
    // Read straight from the module, to have a serial number that did not pass through the panel.
    ASSERT_EQ(CKR_OK, p11Func->C_GetTokenInfo(slotID, &info));
    // Rows and columns count from 0, so this is the second column of the third row. Blanks at both
    // ends are stripped, so padding does not decide the comparison.
    EXPECT_EQ("KavelWrenauto", std::string(panel->TokenList()->GetItemText(2, 1).Strip(wxString::both).utf8_str()));
    EXPECT_EQ(Trimmed(info.serialNumber, sizeof(info.serialNumber)),
              std::string(panel->TokenList()->GetItemText(3, 1).Strip(wxString::both).utf8_str()));

    // One wrong PIN shows the tries the card has left, then the right PIN.
    int triesLeft = -1;
    WhenModal([&](wxDialog* dialog) {
        auto* login = dynamic_cast<wxLoginDlg*>(dialog);
        ASSERT_NE(nullptr, login);
        login->PinField()->SetValue("000000");
        Click(login->FindWindow(wxID_OK));
        // Must be read between the two attempts: a correct PIN sets a card's try counter back, and
        // the number would no longer match the message.
        triesLeft = UserTriesLeft(slotID);
        login->PinField()->SetValue(kUserPin);
        Click(login->FindWindow(wxID_OK));
    });
    ASSERT_TRUE(Press(panel, "ID_BUTTON_LOGIN"));
    // Rules out both the -1 of a failed query and a PIN that is already blocked.
    ASSERT_GT(triesLeft, 0);
    // The whole list is compared, so the right PIN must not have shown a message of its own. With
    // 2 tries left the text ends in ">>2".
    EXPECT_EQ(std::vector<std::string>{"Wrong PIN.\n\n This is left times is>>" + std::to_string(triesLeft)},
              messages);
    EXPECT_FALSE(panel->LoginButton()->IsEnabled());
    // A successful login also moves the tree's selection on to the object manager's item.
    EXPECT_EQ("Data management", std::string(tree->GetItemText(tree->GetSelection()).utf8_str()));

    // The login timer stores 90 s and opens at 90 again.
    {
        wxSetLoginTimerDlg dialog(slotID, frame);
        RunModal(dialog, [&] {
            // The box may be ticked already, and then it is left alone.
            if (!dialog.CheckBox()->IsChecked()) {
                SetTicked(dialog.CheckBox(), true);
            }
            SpinTo(dialog.SpinField(), 90);
            Click(dialog.FindWindow(wxID_OK));
        });
    }
    {
        // A second dialog object is built from nothing, so the 90 it shows comes from the stored
        // setting and not from the first dialog's control.
        wxSetLoginTimerDlg dialog(slotID, frame);
        RunModal(dialog, [&] {
            EXPECT_TRUE(dialog.CheckBox()->IsChecked());
            EXPECT_EQ(90, dialog.SpinField()->GetValue());
        });
    }

    // A rename shows in pkcs11-tool.
    tree->SelectItem(slotItem);
    // Drops the wrong-PIN message, which would otherwise be part of the next comparison.
    messages.clear();
    WhenModal([](wxDialog* dialog) {
        auto* name = dynamic_cast<wxChangeTokenNameDlg*>(dialog);
        ASSERT_NE(nullptr, name);
        name->NameField()->SetValue(kNewLabel);
        Click(name->FindWindow(wxID_OK));
    });
    ASSERT_TRUE(Press(panel, "ID_BUTTON_CHANGETOKENNAME"));
    EXPECT_EQ(std::vector<std::string>{"Change token name successfully!"}, messages);
    // The tool runs as its own process and reads the label from the token, so a name changed only
    // in the manager's memory would not pass. Error output is merged in to explain a failure.
    const std::string listing = Output(std::string(toolEnv) + " -T 2>&1");
    EXPECT_NE(std::string::npos, listing.find(kNewLabel)) << listing;

    // The user PIN is changed and changed back.
    messages.clear();
    ChangeUserPin(panel, kUserPin, kOtherPin);
    // Needs the first change to have worked, as it gives the new PIN as the old one. It also
    // leaves the card with the PIN it started with.
    ChangeUserPin(panel, kOtherPin, kUserPin);
    EXPECT_EQ((std::vector<std::string>{"Change User PIN successfully!", "Change User PIN successfully!"}), messages);
    {
        unsigned char pin[sizeof(kUserPin) - 1];
        std::copy(kUserPin, kUserPin + sizeof(pin), pin);
        // Checks with the token itself that the first PIN is valid again, beyond the two success
        // messages.
        EXPECT_EQ(CKR_OK, GetMgr_SlotMgr()->GetSlot(slotID)->LoginUser(pin, sizeof(pin)));
    }

    // The program itself would end with _Exit here; stop the threads that
    // read the model instead.
    EXPECT_TRUE(StopTimeOutThreads(std::chrono::seconds(10)));
    GetMgr_SlotMgr()->stopMonitor = true;
    const bool failed = ::testing::Test::HasFailure();
    printf("%s\n", failed ? "[  FAILED  ] token dialogs over the module" : "[  PASSED  ] token dialogs over the module");
    // _exit leaves stdio buffers unwritten, so the verdict is flushed by hand.
    fflush(nullptr);
    _exit(failed ? 1 : 0);
}

}  // namespace
