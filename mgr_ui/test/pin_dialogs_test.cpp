// The PIN dialogs and the PIN error messages over the fake module, each
// dialog driven from inside its modal loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/textctrl.h>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/change_pin_dlg.h"
#include "mgr_ui/flag_text.h"
#include "mgr_ui/login_dlg.h"
#include "mgr_ui/main_frame.h"
#include "mgr_ui/pin_error_msg.h"
#include "mgr_ui/test/dialog_driver.h"
#include "mgr_ui/test/ui_fixture.h"

namespace mgr_ui_test {
namespace {

// Checks which message each PIN error brings up, and how the login and change-PIN dialogs enable
// OK, react to a failure and end. A test sets up slot 1's token in the fake module, builds a
// dialog for that slot and hands RunModal a script that fills the fields and clicks while the
// modal loop runs. RunModal's result then tells how the dialog ended, messages_ holds the boxes
// shown on the way, and the fake's state tells what reached the token. Tests that run several
// cases in one start-up clear messages_ and put shared state back between them.
const char kRetryText[] = "Wrong PIN.\n\n This is left times is>>";
// Compared whole, whereas the retry text above is only a prefix: the expected message is that text
// plus the number of tries left, so three tries end in ">>3".
const char kFinalTry[] =
    "Wrong PIN\n\nThis is the LAST PIN attempt, if the PIN is still wrong, the token will be blocked.";

// Both flag functions print the raw value in brackets as eight hex digits, then the known names
// joined by " | ".
TEST(FlagText, NumbersAndFlagNames) {
    // The constant has all bits set, so the decimal form is the signed -1 and not a huge unsigned
    // number.
    EXPECT_EQ("-1", ULONG2String(CK_UNAVAILABLE_INFORMATION, false));
    EXPECT_EQ("4096", ULONG2String(4096, false));
    EXPECT_EQ("0x0000ABCD", ULONG2String(0xABCD, true));
    // 0x40D is 0x400 + 0x8 + 0x4 + 0x1, and the names come out from the lowest bit to the highest.
    EXPECT_EQ("[0x0000040D] CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED",
              ParseTokenFlagsText(0x40D));
    // With no bit set the text ends at the bracket, without a trailing space.
    EXPECT_EQ("[0x00000000]", ParseTokenFlagsText(0));
    // Bits without a name add nothing; the last name of the table comes last.
    EXPECT_EQ("[0x01800010] CKF_SO_PIN_TO_BE_CHANGED", ParseTokenFlagsText(0x01800010));
    // 7 is 1 + 2 + 4, one name for each bit; the next bit, 8, has no name for slots and leaves the
    // bare number.
    EXPECT_EQ("[0x00000007] CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT", ParseSlotFlagsText(7));
    EXPECT_EQ("[0x00000008]", ParseSlotFlagsText(8));
}

// Starts the manager before each test, because the dialogs need the frame as parent, the bound
// p11Func and the model of slot 1.
class PinDialogTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // against a manager that did not start.
        ASSERT_TRUE(Start());
    }
    void TearDown() override {
        ManagerTest::TearDown();
        // The model of the last test would otherwise outlive the process.
        GetMgr_SlotMgr()->Finalize();
    }
    // Slot 1 has to exist, as the pointer is dereferenced at once. The mutex is not taken here: a
    // caller that needs it locks it around its use of the reference.
    fake_p11::Slot& FakeSlot() { return *Fake().FindSlot(1); }
    // The button is found by its standard id; the cast gives null when no child has that id or
    // when it is not a wxButton. The tests use the result directly, so the dialogs have to keep
    // wxID_OK and wxID_CANCEL on real buttons.
    wxButton* Ok(wxDialog& dialog) { return dynamic_cast<wxButton*>(dialog.FindWindow(wxID_OK)); }
    wxButton* Cancel(wxDialog& dialog) { return dynamic_cast<wxButton*>(dialog.FindWindow(wxID_CANCEL)); }
    // Changes only the model's flag and leaves the fake token where it is, so model and module
    // disagree until the flag is set back.
    void SetModelTokenPresent(bool present) {
        auto lock = CMgr_SlotMgr::Lock();
        GetMgr_SlotMgr()->GetSlot(1)->tokenPresent = present;
    }
};

// The rows run in the order in which the checks win. Some return codes settle the matter alone;
// only after them do the function list, the token info, the token's flags and, for the user PIN,
// the count of tries left come into play.
TEST_F(PinDialogTest, ErrorMessagesFirstMatchWins) {
    struct Case {
        const char* name;
        bool so;
        CK_RV rv;
        CK_FLAGS flags;
        CK_RV tokenInfoRv;
        CK_RV pinInfoRv;
        bool noFunctionList;
        bool noVendorList;
        // An empty list means that no message box may appear at all.
        std::vector<std::string> expected;
    };
    // A code that has no message of its own, so the cases using it get as far as the token info
    // and flags.
    const CK_RV wrong = CKR_PIN_INCORRECT;
    // Two flags set together show the precedence: with both the locked and the final-try flag, the
    // message is the one for a blocked token.
    const Case kCases[] = {
        {"success", false, CKR_OK, 0, CKR_OK, CKR_OK, false, false, {}},
        {"already logged in", false, CKR_USER_ALREADY_LOGGED_IN, 0, CKR_OK, CKR_OK, false, false, {}},
        {"not recognised", false, CKR_TOKEN_NOT_RECOGNIZED, 0, CKR_OK, CKR_OK, false, false, {"Card not recognized"}},
        {"locked code", false, CKR_PIN_LOCKED, 0, CKR_OK, CKR_OK, false, false, {"Token is blocked by User PIN."}},
        {"length", false, CKR_PIN_LEN_RANGE, 0, CKR_OK, CKR_OK, false, false, {"The PIN is too long"}},
        // The code wins over the module's absence and over the flags.
        {"length, no list", false, CKR_PIN_LEN_RANGE, CKF_USER_PIN_LOCKED, CKR_OK, CKR_OK, true, false,
         {"The PIN is too long"}},
        {"no function list", false, wrong, CKF_USER_PIN_LOCKED, CKR_OK, CKR_OK, true, false, {}},
        {"token info fails", false, wrong, 0, CKR_DEVICE_ERROR, CKR_OK, false, false, {" [0x00000030]"}},
        {"flags locked", false, wrong, CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY, CKR_OK, CKR_OK, false, false,
         {"Wrong PIN!\n\n The token is blocked."}},
        {"final try", false, wrong, CKF_USER_PIN_FINAL_TRY, CKR_OK, CKR_OK, false, false, {kFinalTry}},
        // An SO flag says nothing about the user PIN.
        {"tries left", false, wrong, CKF_SO_PIN_LOCKED, CKR_OK, CKR_OK, false, false,
         {std::string(kRetryText) + "3"}},
        {"pin info fails", false, wrong, 0, CKR_OK, CKR_DEVICE_ERROR, false, false, {}},
        {"no vendor list", false, wrong, 0, CKR_OK, CKR_OK, false, true, {}},
        {"SO success", true, CKR_OK, 0, CKR_OK, CKR_OK, false, false, {}},
        {"SO not recognised", true, CKR_TOKEN_NOT_RECOGNIZED, 0, CKR_OK, CKR_OK, false, false,
         {"Card not recognized"}},
        {"SO locked code", true, CKR_PIN_LOCKED, 0, CKR_OK, CKR_OK, false, false, {"Token is blocked by SO PIN!"}},
        {"SO length", true, CKR_PIN_LEN_RANGE, 0, CKR_OK, CKR_OK, false, false, {"SO PIN is too long!"}},
        {"SO token info fails", true, wrong, 0, CKR_DEVICE_ERROR, CKR_OK, false, false, {" [0x00000030]"}},
        {"SO flags locked", true, wrong, CKF_SO_PIN_LOCKED | CKF_SO_PIN_FINAL_TRY, CKR_OK, CKR_OK, false, false,
         {"Wrong SO PIN\n\nYour token is blocked by SO PIN!"}},
        {"SO final try", true, wrong, CKF_SO_PIN_FINAL_TRY, CKR_OK, CKR_OK, false, false,
         {"Wrong SO PIN\n\n This is the LAST SO PIN attempt, if the PIN is still wrong, the token will be "
          "blocked."}},
        // A user flag says nothing about the SO PIN, and tries left are never read.
        {"SO wrong", true, wrong, CKF_USER_PIN_LOCKED, CKR_OK, CKR_DEVICE_ERROR, false, false, {"Wrong SO PIN!"}},
    };
    // Every knob is written again for each case, so no flag or failure carries over from the row
    // before.
    for (const Case& c : kCases) {
        {
            // The block ends the lock before the function under test runs. A std::mutex cannot be
            // taken twice by one thread, so holding it across calls into the fake module would
            // risk a deadlock.
            std::lock_guard<std::mutex> lock(Fake().mutex);
            FakeSlot().token.info.flags = c.flags;
            FakeSlot().token.infoRv = c.tokenInfoRv;
            Fake().vendor.getPinInfoRv = c.pinInfoRv;
            Fake().vendor.pinInfo[1] = 9;  // SO tries left: never shown
            // This is the 3 at the end of the text that the "tries left" case expects.
            Fake().vendor.pinInfo[3] = 3;
        }
        messages_.clear();
        CK_FUNCTION_LIST* list = c.noFunctionList ? nullptr : p11Func;
        if (c.so) {
            ViewErrorSOPinMsg(c.rv, list, 1, Frame());
        } else if (c.noVendorList) {
            // This overload takes the vendor list as an argument, which lets the test pass none;
            // the tries left cannot be read then, and nothing is shown.
            ViewErrorUsrPinMsg(c.rv, list, nullptr, 1, Frame());
        } else {
            ViewErrorUsrPinMsg(c.rv, list, 1, Frame());
        }
        // Comparing the whole list also catches a second box after the right one.
        EXPECT_EQ(c.expected, messages_) << c.name;
    }
}

// The lengths sit on both sides of each bound: 3 and 4, 16 and 17, and empty again after a PIN has
// been typed.
TEST_F(PinDialogTest, LoginOkFollowsPinBoundsInCharacters) {
    wxLoginDlg dialog(1, Frame());
    ASSERT_NE(nullptr, dialog.PinField());
    EXPECT_FALSE(Ok(dialog)->IsEnabled());
    EXPECT_EQ("Token Login", dialog.GetTitle());
    const struct {
        std::string pin;
        bool enabled;
    } kCases[] = {
        {"123", false}, {"1234", true}, {std::string(16, '7'), true}, {std::string(17, '7'), false}, {"", false},
    };
    // SetValue sends a text event, as typing does, so the dialog has updated its OK button by the
    // time the next line looks at it.
    const int result = RunModal(dialog, [&] {
        for (const auto& c : kCases) {
            dialog.PinField()->SetValue(c.pin);
            EXPECT_EQ(c.enabled, Ok(dialog)->IsEnabled()) << c.pin.size() << " characters";
        }
        // Nine two-byte characters: 9 on screen, 18 bytes for the module.
        dialog.PinField()->SetValue(wxString::FromUTF8("ééééééééé"));
        EXPECT_TRUE(Ok(dialog)->IsEnabled());
        // OK can be clicked for this PIN, yet the checks after the loop want the dialog still
        // open, no C_Login and no message.
        EXPECT_TRUE(Click(Ok(dialog)));
        // Entered for the picture only and never submitted, so the call count stays at 0.
        dialog.PinField()->SetValue("1234");
        SettleForPicture(&dialog);
        SavePng(&dialog, "login_dialog");
    });
    // The script ends without closing the dialog, which RunModal reports with this value.
    EXPECT_EQ(kStillOpen, result);
    EXPECT_EQ(0, fake_p11::CallCount(Fake(), "C_Login"));
    EXPECT_TRUE(messages_.empty());
}

TEST_F(PinDialogTest, WrongPinShowsFinalTryThenRightPinLogsIn) {
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        // With this flag a wrong PIN brings the fixed final-try text instead of a count.
        FakeSlot().token.info.flags |= CKF_USER_PIN_FINAL_TRY;
    }
    wxLoginDlg dialog(1, Frame());
    const int result = RunModal(dialog, [&] {
        dialog.PinField()->SetValue("9999");
        // A failed ASSERT leaves only the script; the checks after RunModal still run.
        ASSERT_TRUE(Click(Ok(dialog)));
        EXPECT_TRUE(dialog.IsModal());
        EXPECT_EQ(std::vector<std::string>{kFinalTry}, messages_);
        EXPECT_TRUE(dialog.PinField()->GetValue().empty());
        // The field has been emptied, and a PIN of length 0 is below the minimum of 4.
        EXPECT_FALSE(Ok(dialog)->IsEnabled());
        EXPECT_TRUE(Cancel(dialog)->IsEnabled());
        dialog.PinField()->SetValue("1234");
        ASSERT_TRUE(Click(Ok(dialog)));
    });
    EXPECT_EQ(kTokenDlgDone, result);
    // One call for "9999" and one for "1234": both attempts came from the same dialog.
    EXPECT_EQ(2, fake_p11::CallCount(Fake(), "C_Login"));
    EXPECT_EQ(CKU_USER, FakeSlot().loggedInAs);
    auto lock = CMgr_SlotMgr::Lock();
    // The fake knows of the login already; this checks that the model has learned of it too.
    EXPECT_TRUE(GetMgr_SlotMgr()->GetSlot(1)->IsLoginAsUser());
}

// A token that is logged in already counts as done, while a token or module that has gone abandons
// the dialog. Only the removed token is announced.
TEST_F(PinDialogTest, LoginEndsWithItsResultCode) {
    enum Setup { kAlreadyLoggedIn, kTokenGone, kNoModule, kCancel };
    const struct {
        const char* name;
        Setup setup;
        int result;
        std::vector<std::string> messages;
    } kCases[] = {
        {"already logged in", kAlreadyLoggedIn, kTokenDlgDone, {}},
        {"token removed", kTokenGone, kTokenDlgAbandoned, {"Token is removed!"}},
        {"module not bound", kNoModule, kTokenDlgAbandoned, {}},
        {"cancel", kCancel, wxID_CANCEL, {}},
    };
    for (const auto& c : kCases) {
        messages_.clear();
        // Kept because the "module not bound" case clears the process-wide pointer.
        CK_FUNCTION_LIST* const bound = p11Func;
        if (c.setup == kAlreadyLoggedIn) {
            fake_p11::FailCall(Fake(), "C_Login", 0, CKR_USER_ALREADY_LOGGED_IN);
        }
        wxLoginDlg dialog(1, Frame());
        const int result = RunModal(dialog, [&] {
            dialog.PinField()->SetValue("1234");
            if (c.setup == kTokenGone) {
                // The token goes after the dialog is up and the PIN is typed, so it is the click
                // on OK that has to notice.
                SetModelTokenPresent(false);
            }
            if (c.setup == kNoModule) {
                p11Func = nullptr;
            }
            Click(c.setup == kCancel ? Cancel(dialog) : Ok(dialog));
        });
        // Put back before any check, whichever case ran, so that the next dialog starts with a
        // bound module and a present token.
        p11Func = bound;
        SetModelTokenPresent(true);
        {
            std::lock_guard<std::mutex> lock(Fake().mutex);
            // The rule for C_Login would otherwise stay in force for the cases that follow.
            Fake().failRules.clear();
        }
        EXPECT_EQ(c.result, result) << c.name;
        EXPECT_EQ(c.messages, messages_) << c.name;
    }
}

TEST_F(PinDialogTest, ChangePinOkNeedsBothPinsInBoundsAndAnEqualConfirmation) {
    wxChangeUserPinDlg dialog(1, Frame());
    EXPECT_EQ("Input new user PIN(4 to 16 characters):", dialog.NewPinLabel());
    EXPECT_FALSE(Ok(dialog)->IsEnabled());
    const std::string sixteen(16, '5');
    // The first case combines the shortest current PIN with the longest new one. The second
    // differs only in the sixteenth character, so a comparison that stops early would fail it.
    const struct {
        const char* name;
        std::string pin, newPin, confirm;
        bool enabled;
    } kCases[] = {
        {"4 and 16, equal", "1234", sixteen, sixteen, true},
        {"confirmation differs at the end", "1234", sixteen, std::string(15, '5') + "6", false},
        {"new PIN of 17", "1234", std::string(17, '5'), std::string(17, '5'), false},
        {"current PIN of 3", "123", sixteen, sixteen, false},
        {"new PIN of 3", "1234", "555", "555", false},
    };
    RunModal(dialog, [&] {
        // All three fields are set before the check; the states in between, with values left from
        // the case before, do not count.
        for (const auto& c : kCases) {
            dialog.PinField()->SetValue(c.pin);
            dialog.NewPinField()->SetValue(c.newPin);
            dialog.ConfirmPinField()->SetValue(c.confirm);
            EXPECT_EQ(c.enabled, Ok(dialog)->IsEnabled()) << c.name;
        }
        SettleForPicture(&dialog);
        SavePng(&dialog, "change_user_pin_dialog");
    });
}

// After a wrong current PIN only that field has to be typed again.
TEST_F(PinDialogTest, ChangeUserPinWrongCurrentPinKeepsTheNewOnes) {
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        FakeSlot().token.info.flags |= CKF_USER_PIN_FINAL_TRY;
    }
    wxChangeUserPinDlg dialog(1, Frame());
    const int result = RunModal(dialog, [&] {
        dialog.PinField()->SetValue("9999");
        dialog.NewPinField()->SetValue("56789");
        dialog.ConfirmPinField()->SetValue("56789");
        ASSERT_TRUE(Click(Ok(dialog)));
        EXPECT_EQ(std::vector<std::string>{kFinalTry}, messages_);
        EXPECT_TRUE(dialog.PinField()->GetValue().empty());
        EXPECT_EQ("56789", dialog.NewPinField()->GetValue());
        EXPECT_EQ("56789", dialog.ConfirmPinField()->GetValue());
        // The new PIN and its confirmation still match; OK is off because the current PIN is now
        // empty.
        EXPECT_FALSE(Ok(dialog)->IsEnabled());
        EXPECT_TRUE(Cancel(dialog)->IsEnabled());
        dialog.PinField()->SetValue("1234");
        ASSERT_TRUE(Click(Ok(dialog)));
    });
    EXPECT_EQ(kTokenDlgDone, result);
    std::lock_guard<std::mutex> lock(Fake().mutex);
    EXPECT_EQ("56789", FakeSlot().token.userPin);
    // The change leaves nobody logged in on the token.
    EXPECT_EQ(fake_p11::kNobody, FakeSlot().loggedInAs);
}

TEST_F(PinDialogTest, ChangePinFailuresNameTheDialogsFailure) {
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        FakeSlot().token.soPin = "87654321";
    }
    // The rule is not cleared between the two dialogs, so the SO change and the user change both
    // fail on it.
    fake_p11::FailCall(Fake(), "C_SetPIN", 0, CKR_FUNCTION_FAILED);
    {
        // Built directly, as the hidden SO button would.
        wxChangeSOPinDlg dialog(1, Frame());
        EXPECT_EQ("Input new SO PIN(4 to 16 characters):", dialog.NewPinLabel());
        EXPECT_FALSE(dialog.loggedOut);
        const int result = RunModal(dialog, [&] {
            dialog.PinField()->SetValue("87654321");
            dialog.NewPinField()->SetValue("11112222");
            dialog.ConfirmPinField()->SetValue("11112222");
            ASSERT_TRUE(Click(Ok(dialog)));
            EXPECT_EQ(std::vector<std::string>{"Change SO PIN failed!"}, messages_);
            // This failure is not about a wrong PIN: the fields keep their contents, so OK stays
            // on for another try.
            EXPECT_TRUE(Ok(dialog)->IsEnabled());
            EXPECT_TRUE(Cancel(dialog)->IsEnabled());
            SettleForPicture(&dialog);
            SavePng(&dialog, "change_so_pin_dialog");
            Click(Cancel(dialog));
        });
        EXPECT_EQ(wxID_CANCEL, result);
        // Set although the change failed, so a caller cannot take it as a sign of success.
        EXPECT_TRUE(dialog.loggedOut);
    }
    // The SO dialog's message would otherwise stand before the one expected below.
    messages_.clear();
    wxChangeUserPinDlg dialog(1, Frame());
    const int result = RunModal(dialog, [&] {
        dialog.PinField()->SetValue("1234");
        dialog.NewPinField()->SetValue("56789");
        dialog.ConfirmPinField()->SetValue("56789");
        ASSERT_TRUE(Click(Ok(dialog)));
        EXPECT_EQ(std::vector<std::string>{"Change User PIN failed!"}, messages_);
        EXPECT_TRUE(Ok(dialog)->IsEnabled());
    });
    EXPECT_EQ(kStillOpen, result);
    std::lock_guard<std::mutex> lock(Fake().mutex);
    // Neither failed change has touched the token.
    EXPECT_EQ("87654321", FakeSlot().token.soPin);
    EXPECT_EQ("1234", FakeSlot().token.userPin);
}

}  // namespace
}  // namespace mgr_ui_test
