// The token panel with its operations, and the token name and login timer
// dialogs, over the fake module.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/control.h>
#include <wx/splitter.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/change_pin_dlg.h"
#include "mgr_ui/change_token_name_dlg.h"
#include "mgr_ui/data_mgr_panel.h"
#include "mgr_ui/login_dlg.h"
#include "mgr_ui/main_frame.h"
#include "mgr_ui/main_splitter.h"
#include "mgr_ui/set_login_timer_dlg.h"
#include "mgr_ui/slot_event.h"
#include "mgr_ui/slot_tree.h"
#include "mgr_ui/test/dialog_driver.h"
#include "mgr_ui/test/ui_fixture.h"
#include "mgr_ui/token_info_panel.h"

namespace mgr_ui_test {
namespace {

// The base SetUp does not start the application here: each test first prepares the fake token and
// then calls Start(), so that the first reading already finds the prepared values.
class TokenPanelTest : public ManagerTest {
protected:
    void TearDown() override {
        ManagerTest::TearDown();
        // The model of the last test would otherwise outlive the process.
        GetMgr_SlotMgr()->Finalize();
    }
    // Takes no lock: the caller holds the fake's mutex for as long as it uses the reference.
    fake_p11::Slot& FakeSlot() { return *Fake().FindSlot(1); }
    wxTokenInfoPanel* Panel() { return Tree()->tokenInfoPanel; }
    // The second window of the splitter is the panel on view, so comparing this pointer tells
    // which panel a selection brought up.
    wxWindow* RightPane() { return Frame()->splitter->GetWindow2(); }
    wxButton* Ok(wxDialog& dialog) { return dynamic_cast<wxButton*>(dialog.FindWindow(wxID_OK)); }
    wxButton* Cancel(wxDialog& dialog) { return dynamic_cast<wxButton*>(dialog.FindWindow(wxID_CANCEL)); }
    // Starts and shows slot 1's token panel.
    void StartOnSlot1() {
        ASSERT_TRUE(Start());
        Tree()->SelectItem(Tree()->GetItemIdBySlotId(1));
        ASSERT_EQ(Panel(), RightPane());
    }
    std::vector<std::string> Column(wxListCtrl* list, int column) {
        std::vector<std::string> out;
        for (long row = 0; row < list->GetItemCount(); ++row) {
            out.push_back(std::string(list->GetItemText(row, column).utf8_str()));
        }
        return out;
    }
    wxString SelectedText() { return Tree()->GetItemText(Tree()->GetSelection()); }
};

TEST_F(TokenPanelTest, ListsShowTheSlotAndTheToken) {
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        // This constant has all bits set, which read as a signed number is the -1 in the list.
        FakeSlot().token.info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        FakeSlot().token.info.ulFreePublicMemory = 30000;
        // PKCS #11 defines this constant as 0, hence the "0" in the row for the session number.
        FakeSlot().token.info.ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        FakeSlot().token.info.ulMaxRwSessionCount = 8;
        // The minor number is shown with two digits, so {3, 1} becomes "3.01" and not "3.1", which
        // could be taken for minor version 10.
        FakeSlot().token.info.hardwareVersion = {3, 1};
        FakeSlot().token.info.firmwareVersion = {4, 12};
    }
    StartOnSlot1();
    const std::vector<std::string> slotValues = {"VL SLOT 1", "Maker Inc",
                                                 "[0x00000007] CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT",
                                                 "1.00", "2.05"};
    EXPECT_EQ(slotValues, Column(Panel()->SlotList(), 1));
    const std::vector<std::string> tokenLabels = {
        "Token Name",       "Manufacturer",      "Model",          "Serial number",      "Flags",
        "Max session number", "Max R/W session number", "Max PIN Length", "Min PIN Length", "Public space",
        "Free public space", "Hardware Version", "Firmware Version", "Token Timer"};
    EXPECT_EQ(tokenLabels, Column(Panel()->TokenList(), 0));
    // The manufacturer row is the slot's; unavailable memory shows as -1;
    // the serial number keeps the token's padding.
    const std::vector<std::string> tokenValues = {
        "Token 1",
        "Maker Inc",
        "Model W",
        "123456789012    ",
        "[0x0000040D] CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED",
        "0",
        "8",
        "16",
        "4",
        "-1",
        "30000",
        "3.01",
        "4.12",
        "<No built-in timer>"};
    // The flag value is a sum of bits: 0x400 for initialised, 0x8 for the user PIN, 0x4 for login
    // required and 0x1 for the random generator give 0x40D. The names appear from the lowest bit
    // up.
    EXPECT_EQ(tokenValues, Column(Panel()->TokenList(), 1));
    EXPECT_TRUE(Panel()->LoginButton()->IsEnabled());
    for (const char* name : {"wxID_STATIC_SO", "ID_BUTTON_CHANGESOPIN", "ID_BUTTON_UNLOCKTOKEN", "ID_BUTTON_INITTOKEN"}) {
        // These controls are hidden and not merely disabled, so IsShown() is what has to be asked.
        EXPECT_FALSE(Panel()->FindWindow(name)->IsShown()) << name;
    }
    // A language change renames the columns without adding any.
    Panel()->AddListCtrlHeader();
    Panel()->AddListCtrlHeader();
    // The lists had their two columns before the two extra calls; adding instead of renaming would
    // have made six.
    EXPECT_EQ(2, Panel()->SlotList()->GetColumnCount());
    EXPECT_EQ(2, Panel()->TokenList()->GetColumnCount());
    EXPECT_FALSE(Panel()->FindWindow("wxID_STATIC_SO")->IsShown());
    SettleForPicture(Frame());
    SavePng(Frame(), "token_info_panel");
}

TEST_F(TokenPanelTest, UnrecognisedTokenDisablesTheOperations) {
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        // Set before Start(), so the token information cannot be read successfully even once.
        FakeSlot().token.infoRv = CKR_TOKEN_NOT_RECOGNIZED;
    }
    ASSERT_TRUE(Start());
    const wxTreeItemId item = Tree()->GetItemIdBySlotId(1);
    // The slot can still be selected and still brings up the token panel; only the token's values
    // and operations are missing.
    Tree()->SelectItem(item);
    ASSERT_EQ(Panel(), RightPane());
    EXPECT_EQ("<Card not recognized>", Panel()->TokenList()->GetItemText(0, 1));
    for (const char* name : {"ID_BUTTON_LOGIN", "ID_BUTTON_CHANGEUSERPIN", "ID_BUTTON_CHANGETOKENNAME"}) {
        EXPECT_FALSE(Panel()->FindWindow(name)->IsEnabled()) << name;
    }
}

TEST_F(TokenPanelTest, LoginSelectsDataManagementAndTimeOutBringsThePanelBack) {
    StartOnSlot1();
    // Has to be set up before the button is pressed: the press enters the dialog's modal loop and
    // does not come back until the dialog has ended.
    WhenModal([](wxDialog* dialog) {
        auto* login = dynamic_cast<wxLoginDlg*>(dialog);
        ASSERT_NE(nullptr, login);
        login->PinField()->SetValue("1234");
        Click(login->FindWindow(wxID_OK));
    });
    ASSERT_TRUE(Press(Panel(), "ID_BUTTON_LOGIN"));
    // A token that is logged in offers no second login, so the disabled button doubles as a sign
    // that the login worked.
    EXPECT_FALSE(Panel()->LoginButton()->IsEnabled());
    EXPECT_EQ("Data management", SelectedText());
    EXPECT_EQ(Tree()->dataMgrPanel, RightPane());
    EXPECT_EQ(1u, Tree()->currentSlotID);

    // The time-out thread refreshed the token, which ended the login, and
    // posts for the slot. An event for another slot changes nothing.
    int handled = 0;
    // Bound after the panel's own handler and so called before it; Skip() then passes the event
    // on. Both run in one dispatch, so once the count has moved and control is back here, the
    // panel has dealt with the event.
    Panel()->Bind(wxEVT_MY_CUSTOM_ON_SLOTEVENT, [&handled](wxCommandEvent& event) {
        ++handled;
        event.Skip();
    });
    ASSERT_TRUE(PostSlotEventToPanel(2));
    // An event for slot 2 leaves no visible trace, so the count is the only proof that it arrived
    // before the unchanged state is checked.
    ASSERT_TRUE(PumpUntil([&handled] { return handled == 1; }));
    EXPECT_EQ("Data management", SelectedText());
    EXPECT_EQ(Tree()->dataMgrPanel, RightPane());
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        // The fake's login is ended before the event is posted, so that the panel finds the token
        // logged out when it handles it.
        FakeSlot().loggedInAs = fake_p11::kNobody;
    }
    ASSERT_TRUE(PostSlotEventToPanel(1));
    ASSERT_TRUE(PumpUntil([&handled] { return handled == 2; }));
    EXPECT_EQ("VL SLOT 1 [Token 1]", SelectedText());
    EXPECT_EQ(Panel(), RightPane());
    EXPECT_TRUE(Panel()->LoginButton()->IsEnabled());
}

TEST_F(TokenPanelTest, ChangeUserPinFromThePanel) {
    StartOnSlot1();
    // Cancelled after the token refused the new PIN: the dialog's login with
    // the current PIN stands, and the refreshed panel shows it (Login off).
    // After a change the dialog has logged out: Login on.
    fake_p11::FailCall(Fake(), "C_SetPIN", 1, CKR_FUNCTION_FAILED);
    for (bool succeed : {false, true}) {
        WhenModal([succeed](wxDialog* dialog) {
            auto* change = dynamic_cast<wxChangeUserPinDlg*>(dialog);
            ASSERT_NE(nullptr, change);
            change->PinField()->SetValue("1234");
            change->NewPinField()->SetValue("abcdef");
            change->ConfirmPinField()->SetValue("abcdef");
            Click(change->FindWindow(wxID_OK));
            // A refused change leaves the dialog open and needs Cancel to end it; a successful one
            // has ended it already.
            if (!succeed) {
                Click(change->FindWindow(wxID_CANCEL));
            }
        });
        // Drops the message of the refused round, so the list compared after the loop holds just
        // that of the successful one.
        messages_.clear();
        ASSERT_TRUE(Press(Panel(), "ID_BUTTON_CHANGEUSERPIN"));
        EXPECT_EQ(succeed, Panel()->LoginButton()->IsEnabled()) << succeed;
        EXPECT_EQ(Panel(), RightPane());
    }
    EXPECT_EQ(std::vector<std::string>{"Change User PIN successfully!"}, messages_);
    std::lock_guard<std::mutex> lock(Fake().mutex);
    EXPECT_EQ("abcdef", FakeSlot().token.userPin);
}

TEST_F(TokenPanelTest, FailedPinEntriesShowTheTokensNewFlags) {
    // A wrong PIN moves the token's PIN state on (here to locked); the panel
    // shows it as soon as the dialog is closed.
    const struct {
        const char* button;
        std::function<void(wxDialog*)> wrongPin;
    } kCases[] = {
        {"ID_BUTTON_LOGIN",
         [](wxDialog* dialog) {
             auto* login = dynamic_cast<wxLoginDlg*>(dialog);
             ASSERT_NE(nullptr, login);
             login->PinField()->SetValue("9999");
             Click(login->FindWindow(wxID_OK));
         }},
        {"ID_BUTTON_CHANGEUSERPIN",
         [](wxDialog* dialog) {
             auto* change = dynamic_cast<wxChangeUserPinDlg*>(dialog);
             ASSERT_NE(nullptr, change);
             change->PinField()->SetValue("9999");
             change->NewPinField()->SetValue("abcdef");
             change->ConfirmPinField()->SetValue("abcdef");
             Click(change->FindWindow(wxID_OK));
         }},
    };
    for (const auto& c : kCases) {
        {
            std::lock_guard<std::mutex> lock(Fake().mutex);
            // Starts each case without the locked flag, so that its appearance later can only come
            // from the change made while the dialog is open.
            FakeSlot().token.info.flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
        }
        StartOnSlot1();
        // Row 4 is "Flags", the fifth of the labels, and column 1 holds the value.
        const wxString before = Panel()->TokenList()->GetItemText(4, 1);
        EXPECT_EQ(wxNOT_FOUND, before.Find("CKF_USER_PIN_LOCKED")) << c.button;
        WhenModal([this, &c](wxDialog* dialog) {
            c.wrongPin(dialog);
            {
                std::lock_guard<std::mutex> lock(Fake().mutex);
                // The test sets the flag itself, after the wrong PIN and before the dialog closes.
                // The panel can show it only if it reads the token again afterwards.
                FakeSlot().token.info.flags |= CKF_USER_PIN_LOCKED;
            }
            // A failed ASSERT inside wrongPin returns from that lambda only, so a null dialog can
            // still get this far.
            if (dialog != nullptr) {
                Click(dialog->FindWindow(wxID_CANCEL));
            }
        });
        ASSERT_TRUE(Press(Panel(), c.button)) << c.button;
        // The three flags from the start of the case make 0x40C; the locked bit 0x40000 on top
        // gives 0x4040C.
        EXPECT_EQ("[0x0004040C] CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED | "
                  "CKF_USER_PIN_LOCKED",
                  Panel()->TokenList()->GetItemText(4, 1))
            << c.button;
        EXPECT_EQ(Panel(), RightPane()) << c.button;
        // The next case starts afresh.
        ManagerTest::TearDown();
        GetMgr_SlotMgr()->Finalize();
        ManagerTest::SetUp();
    }
}

TEST_F(TokenPanelTest, EveryRowAndValueShowsWhole) {
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        // Every flag the panel names: the longest value it can show.
        FakeSlot().token.info.flags = 0x00FF0F6F;
    }
    StartOnSlot1();
    SettleForPicture(Frame());
    for (wxListCtrl* list : {Panel()->SlotList(), Panel()->TokenList()}) {
        for (long row = 0; row < list->GetItemCount(); ++row) {
            for (int column = 0; column < 2; ++column) {
                const wxString text = list->GetItemText(row, column);
                // Strictly less: a text exactly as wide as its column would leave no room for the
                // cell's margin.
                EXPECT_LT(list->GetTextExtent(text).GetWidth(), list->GetColumnWidth(column))
                    << text.utf8_str() << " is cut";
            }
        }
    }
    // Shows that the long value really is in the list; without it the widths could pass on a short
    // text.
    EXPECT_NE(wxNOT_FOUND, Panel()->TokenList()->GetItemText(4, 1).Find("CKF_SO_PIN_TO_BE_CHANGED"));
    // The slot list is tall enough for its five rows.
    wxListCtrl* slots = Panel()->SlotList();
    wxRect last;
    // The last row reaches lowest, so if it ends within the client area the rows above it do too.
    ASSERT_TRUE(slots->GetItemRect(slots->GetItemCount() - 1, last));
    EXPECT_LE(last.GetBottom(), slots->GetClientSize().GetHeight());
    SavePng(Frame(), "token_info_panel_all_flags");
}

TEST_F(TokenPanelTest, TokenNameIsTrimmedPaddedAndShown) {
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        // The ampersand is there on purpose: in a label it marks a shortcut letter, in a text
        // field it is an ordinary character.
        fake_p11::SetPadded(FakeSlot().token.info.label, "R&D token");
    }
    StartOnSlot1();
    WhenModal([this](wxDialog* dialog) {
        auto* name = dynamic_cast<wxChangeTokenNameDlg*>(dialog);
        ASSERT_NE(nullptr, name);
        EXPECT_EQ("R&D token", name->NameField()->GetValue());
        // A static text needs the ampersand doubled to show it. RemoveMnemonics() turns "R&&D"
        // back into "R&D", while an undoubled one would come out as "RD".
        EXPECT_EQ("R&D token", wxControl::RemoveMnemonics(name->CurrentNameLabel()->GetLabel()));
        // The unchanged name is accepted too, so opening the dialog and pressing OK is allowed.
        EXPECT_TRUE(Ok(*name)->IsEnabled());
        const struct {
            wxString text;
            bool enabled;
        } kCases[] = {
            {wxString(32, 'n'), true},
            {wxString(33, 'n'), false},
            {wxString::FromUTF8("€€€€€€€€€€€"), false},  // 11 characters, 33 bytes
            {"   ", false},
            {wxString::FromUTF8("€€€€€€€€€€"), true},  // 30 bytes
        };
        for (const auto& c : kCases) {
            // The limit counts UTF-8 bytes and not characters: ten euro signs pass with 30 bytes,
            // while eleven fail with 33 although 33 is also what 33 plain letters take.
            name->NameField()->SetValue(c.text);
            EXPECT_EQ(c.enabled, Ok(*name)->IsEnabled()) << c.text.utf8_str();
        }
        // Replaces whatever the table left in the field. The blanks at both ends are dropped,
        // which leaves three letters to be padded.
        name->NameField()->SetValue(" abc ");
        SettleForPicture(name);
        SavePng(name, "change_token_name_dialog");
        Click(Ok(*name));
    });
    ASSERT_TRUE(Press(Panel(), "ID_BUTTON_CHANGETOKENNAME"));
    EXPECT_EQ(std::vector<std::string>{"Change token name successfully!"}, messages_);
    // The new name has to reach three places: the tree item, the first row of the token list and
    // the label in the model.
    EXPECT_EQ("VL SLOT 1 [abc]", Tree()->GetItemText(Tree()->GetItemIdBySlotId(1)));
    EXPECT_EQ("abc", Panel()->TokenList()->GetItemText(0, 1));
    {
        // The block gives up the model's lock before the fake's mutex is taken, so the two are not
        // held together.
        auto lock = CMgr_SlotMgr::Lock();
        EXPECT_EQ("abc", GetMgr_SlotMgr()->GetSlot(1)->label);
    }
    std::lock_guard<std::mutex> lock(Fake().mutex);
    ASSERT_EQ(1u, Fake().vendor.labelsSet.size());
    const std::string expected = "abc" + std::string(29, ' ');
    // The token gets a full label of 32 bytes, three letters and 29 blanks, while the model and
    // the lists keep the trimmed form.
    EXPECT_EQ(fake_p11::Bytes(expected.begin(), expected.end()), Fake().vendor.labelsSet[0]);
}

TEST_F(TokenPanelTest, TokenNameFailuresKeepOrEndTheDialog) {
    ASSERT_TRUE(Start());
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        Fake().vendor.setTokenLabelRv = CKR_DEVICE_ERROR;
    }
    wxChangeTokenNameDlg refused(1, Frame());
    int result = RunModal(refused, [&] {
        refused.NameField()->SetValue("new");
        Click(Ok(refused));
        EXPECT_TRUE(Ok(refused)->IsEnabled());
        EXPECT_TRUE(Cancel(refused)->IsEnabled());
    });
    // The callback returns without ending the dialog, and kStillOpen reports that. A refused name
    // can thus be corrected or tried again.
    EXPECT_EQ(kStillOpen, result);
    EXPECT_EQ(std::vector<std::string>{"Change Token name failed!"}, messages_);
    {
        auto lock = CMgr_SlotMgr::Lock();
        EXPECT_EQ("Token 1", GetMgr_SlotMgr()->GetSlot(1)->label);
        // The removal is made in the model alone, after the label was checked: the refused change
        // must not have altered it.
        GetMgr_SlotMgr()->GetSlot(1)->tokenPresent = false;
    }
    messages_.clear();
    wxChangeTokenNameDlg removed(1, Frame());
    result = RunModal(removed, [&] {
        removed.NameField()->SetValue("new");
        Click(Ok(removed));
    });
    // A missing token ends the dialog by itself, unlike a refusal by the token, so the two
    // failures have different results.
    EXPECT_EQ(kTokenDlgAbandoned, result);
    EXPECT_EQ(std::vector<std::string>{"Token is removed!"}, messages_);
}

TEST_F(TokenPanelTest, LoginTimerShowsAndStoresWholeSeconds) {
    ASSERT_TRUE(Start());
    // Sets the time-out in milliseconds, as the token keeps it; the dialog shows seconds.
    auto stored = [this](CK_ULONG ms) {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        Fake().vendor.loginTimeoutMs = ms;
    };
    auto storedMs = [this] {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        return Fake().vendor.loginTimeoutMs;
    };
    {
        stored(90000);
        wxSetLoginTimerDlg dialog(1, Frame());
        const int result = RunModal(dialog, [&] {
            EXPECT_TRUE(dialog.CheckBox()->IsChecked());
            EXPECT_TRUE(dialog.SpinField()->IsEnabled());
            EXPECT_EQ(90, dialog.SpinField()->GetValue());
            EXPECT_FALSE(Ok(dialog)->IsEnabled());
            SpinTo(dialog.SpinField(), 91);
            EXPECT_TRUE(Ok(dialog)->IsEnabled());
            SpinTo(dialog.SpinField(), 90);
            // OK depends on the difference from the stored value and not on whether anything was
            // edited: 91 enables it and going back to 90 disables it.
            EXPECT_FALSE(Ok(dialog)->IsEnabled());
            SpinTo(dialog.SpinField(), 0);
            // Zero seconds is shown as an empty field and cannot be stored while the box is
            // ticked.
            EXPECT_TRUE(dialog.SpinField()->GetTextValue().empty());
            EXPECT_FALSE(Ok(dialog)->IsEnabled());
            SpinTo(dialog.SpinField(), 36000);
            SettleForPicture(&dialog);
            SavePng(&dialog, "set_login_timer_dialog");
            Click(Ok(dialog));
        });
        EXPECT_EQ(kTokenDlgDone, result);
        // 36000 seconds is the most the field takes, stored as 36000 times 1000 milliseconds.
        EXPECT_EQ(36000000u, storedMs());
    }
    {
        // Half a second is no whole second: ticked at 0, nothing to store.
        stored(500);
        wxSetLoginTimerDlg dialog(1, Frame());
        RunModal(dialog, [&] {
            // The tick follows the stored milliseconds, which are not zero, while the field shows
            // 500 divided by 1000 in whole numbers, which is 0.
            EXPECT_TRUE(dialog.CheckBox()->IsChecked());
            EXPECT_TRUE(dialog.SpinField()->IsEnabled());
            EXPECT_EQ(0, dialog.SpinField()->GetValue());
            EXPECT_FALSE(Ok(dialog)->IsEnabled());
        });
    }
    {
        // Switching a time-out off is a change; OK then stores 0.
        stored(90000);
        wxSetLoginTimerDlg dialog(1, Frame());
        const int result = RunModal(dialog, [&] {
            SetTicked(dialog.CheckBox(), false);
            EXPECT_FALSE(dialog.SpinField()->IsEnabled());
            EXPECT_TRUE(Ok(dialog)->IsEnabled());
            Click(Ok(dialog));
        });
        EXPECT_EQ(kTokenDlgDone, result);
        EXPECT_EQ(0u, storedMs());
    }
    {
        // No time-out yet: ticking offers 1 second.
        wxSetLoginTimerDlg dialog(1, Frame());
        const int result = RunModal(dialog, [&] {
            EXPECT_FALSE(dialog.CheckBox()->IsChecked());
            EXPECT_FALSE(dialog.SpinField()->IsEnabled());
            SetTicked(dialog.CheckBox(), true);
            EXPECT_TRUE(dialog.SpinField()->IsEnabled());
            EXPECT_EQ(1, dialog.SpinField()->GetValue());
            EXPECT_TRUE(Ok(dialog)->IsEnabled());
            Click(Ok(dialog));
        });
        EXPECT_EQ(kTokenDlgDone, result);
        // The one second offered by the tick is a change from 0, so OK stores it as 1000
        // milliseconds without further typing.
        EXPECT_EQ(1000u, storedMs());
    }
    EXPECT_TRUE(messages_.empty());
}

TEST_F(TokenPanelTest, LoginTimerOkFollowsTheTypedText) {
    ASSERT_TRUE(Start());
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        Fake().vendor.loginTimeoutMs = 90000;
    }
    // The control keeps its value within 0..36000; what the user typed
    // decides.
    const struct {
        const char* typed;
        bool ok;
    } kCases[] = {
        {"36001", false}, {"99999", false}, {"36000", true}, {"120", true}, {"90", false}, {"1", true},
    };
    wxSetLoginTimerDlg dialog(1, Frame());
    RunModal(dialog, [&] {
        for (const auto& c : kCases) {
            // "90" is refused because it equals the stored 90000 milliseconds; 36001 is just past
            // the upper end and 36000 just on it.
            dialog.SpinField()->SetValue(wxString(c.typed));
            // The event is built by hand so that its string is the typed text. The control may
            // have settled on another value, and reading that back would hide a number out of
            // range.
            wxCommandEvent text(wxEVT_TEXT, dialog.SpinField()->GetId());
            text.SetEventObject(dialog.SpinField());
            text.SetString(c.typed);
            dialog.SpinField()->GetEventHandler()->ProcessEvent(text);
            EXPECT_EQ(c.ok, Ok(dialog)->IsEnabled()) << c.typed;
        }
    });
}

// A swapped GTK signal connection passes the user data first and the widget after it, which is why
// the counter is the first parameter here.
void CountActivation(int* count) { ++*count; }

// Return in the spin field does what OK does, and only while OK is
// enabled: a typed 36001 or an emptied field leave the dialog open, OK
// unpressed and the stored time-out as it was.
TEST_F(TokenPanelTest, LoginTimerReturnActsOnlyWhileOkIsEnabled) {
    ASSERT_TRUE(Start());
    auto storedMs = [this] {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        return Fake().vendor.loginTimeoutMs;
    };
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        Fake().vendor.loginTimeoutMs = 90000;
    }
    wxSetLoginTimerDlg dialog(1, Frame());
    auto type = [&](const char* text) {
        dialog.SpinField()->SetValue(wxString(text));
        wxCommandEvent event(wxEVT_TEXT, dialog.SpinField()->GetId());
        event.SetEventObject(dialog.SpinField());
        event.SetString(text);
        dialog.SpinField()->GetEventHandler()->ProcessEvent(event);
    };
    // The toolkit presses a button by activating it (the click follows
    // later): counted here, so that a press of the disabled OK shows at once.
    int activations = 0;
    g_signal_connect_swapped(Ok(dialog)->m_widget, "activate", G_CALLBACK(CountActivation),
                             &activations);
    const int result = RunModal(dialog, [&] {
        for (const char* refused : {"36001", ""}) {
            type(refused);
            ASSERT_FALSE(Ok(dialog)->IsEnabled()) << "\"" << refused << "\"";
            // One picture is enough: it is taken for the number out of range and not for the
            // emptied field.
            if (*refused != '\0') {
                SettleForPicture(&dialog);
                SavePng(&dialog, "set_login_timer_dialog_out_of_range");
            }
            PressReturn(dialog.SpinField());
            EXPECT_EQ(0, activations) << "\"" << refused << "\"";
            EXPECT_TRUE(dialog.IsModal()) << "\"" << refused << "\"";
            EXPECT_FALSE(Ok(dialog)->IsEnabled()) << "\"" << refused << "\"";
            EXPECT_EQ(90000u, storedMs()) << "\"" << refused << "\"";
            // Once the dialog has ended there is nothing left to type into, so the remaining steps
            // are skipped; the failed checks above have already reported it.
            if (!dialog.IsModal()) return;
        }
        // Brings OK back after the refused texts, since 120 is in range and differs from the
        // stored 90. The same key press now has to end the dialog.
        type("120");
        ASSERT_TRUE(Ok(dialog)->IsEnabled());
        PressReturn(dialog.SpinField());
        EXPECT_FALSE(dialog.IsModal());
    });
    EXPECT_EQ(kTokenDlgDone, result);
    // 120 seconds in milliseconds. The unchanged 90000 checked in the loop shows that this came
    // from the last press.
    EXPECT_EQ(120000u, storedMs());
    EXPECT_TRUE(messages_.empty());
}

TEST_F(TokenPanelTest, LoginTimerEndsWithOneEvenWhenTheTokenRefuses) {
    ASSERT_TRUE(Start());
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        Fake().vendor.loginTimeoutMs = 90000;
        Fake().vendor.setLoginTimeoutRv = CKR_DEVICE_ERROR;
    }
    wxSetLoginTimerDlg dialog(1, Frame());
    const int result = RunModal(dialog, [&] {
        SpinTo(dialog.SpinField(), 120);
        Click(Ok(dialog));
    });
    // The result is the same as after a success, so a caller cannot tell the two apart by it; the
    // message alone tells the user. The token name dialog differs here and stays open when
    // refused.
    EXPECT_EQ(kTokenDlgDone, result);
    EXPECT_EQ(std::vector<std::string>{"Set login timeout error!"}, messages_);
    std::lock_guard<std::mutex> lock(Fake().mutex);
    // The refused call must leave the earlier time-out in force.
    EXPECT_EQ(90000u, Fake().vendor.loginTimeoutMs);
}

}  // namespace
}  // namespace mgr_ui_test
