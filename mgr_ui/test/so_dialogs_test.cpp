// The SO dialogs over the fake module, constructed directly: the token
// label they send, the content rule on the name, and every failure row.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/init_token_dlg.h"
#include "mgr_ui/main_frame.h"
#include "mgr_ui/test/dialog_driver.h"
#include "mgr_ui/test/ui_fixture.h"
#include "mgr_ui/unlock_token_dlg.h"

namespace mgr_ui_test {
namespace {

// Eight characters, the source of pinLen=8 in the expected C_InitToken log line. SetUp makes this
// the fake token's SO PIN, so 11112222 in the failure table is wrong by value and not by length.
const char kSoPin[] = "87654321";
const char kNewPin[] = "24680";
// Three UTF-8 bytes each.
const char kEuro[] = "\xE2\x82\xAC";

// A count of zero or less gives an empty string. Ten times the euro sign is 30 bytes and eleven
// times is 33, one on each side of the 32-byte label.
std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// Gives two lower-case digits per byte, high half first: 'a' (0x61) becomes "61" and a blank "20".
// The loop variable is unsigned so that a byte above 0x7F, such as 0xE2, gives index 14 and not a
// negative one.
std::string HexOf(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
    }
    return out;
}

class SoDialogsTest : public ManagerTest {
protected:
    void TearDown() override {
        ManagerTest::TearDown();
        // The model of the last test would otherwise outlive the process.
        GetMgr_SlotMgr()->Finalize();
    }
    void SetUp() override {
        ManagerTest::SetUp();
        {
            // The block ends the lock before Start() runs, so nothing called from there can wait
            // on a mutex this thread still holds. Slot 1 has to exist already, as the pointer is
            // used unchecked.
            std::lock_guard<std::mutex> lock(Fake().mutex);
            Fake().FindSlot(1)->token.soPin = kSoPin;
        }
        // A fatal failure in SetUp makes the framework skip the test body, so the tests can count
        // on a started application.
        ASSERT_TRUE(Start());
    }

    // Null when no child has that name or when it is not a text control. The callers use the
    // result unchecked, so the names must match those in the dialog.
    static wxTextCtrl* Field(wxDialog& d, const char* name) {
        return dynamic_cast<wxTextCtrl*>(d.FindWindow(XRCID(name)));
    }
    static bool OkEnabled(wxDialog& d) { return d.FindWindow(wxID_OK)->IsEnabled(); }
    static bool CancelEnabled(wxDialog& d) { return d.FindWindow(wxID_CANCEL)->IsEnabled(); }
    // Types the PINs (and the name when given) into a dialog.
    static void Fill(wxDialog& d, const std::string& soPin, const std::string& newPin, const std::string& confirm) {
        // SetValue() sends wxEVT_TEXT just as typing does, so the dialog can judge its OK button
        // anew after each field. ChangeValue() sends no such event.
        Field(d, "ID_TEXTCTRL_PIN")->SetValue(wxString::FromUTF8(soPin));
        Field(d, "ID_TEXTCTRL_NEWPIN")->SetValue(wxString::FromUTF8(newPin));
        Field(d, "ID_TEXTCTRL_CONFIRMPIN")->SetValue(wxString::FromUTF8(confirm));
    }
    // Locks the fake's mutex itself, so the caller must not hold it. The PIN is returned by value
    // and can be compared after the lock has gone.
    std::string UserPin() {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        return Fake().FindSlot(1)->token.userPin;
    }
    bool Logged(const std::string& line) {
        for (const std::string& l : fake_p11::Log(Fake())) {
            // The whole line has to match, so an expected C_InitToken line needs the complete
            // label and not just its beginning.
            if (l == line) {
                return true;
            }
        }
        return false;
    }
    // Shows d modally and presses OK; when the press leaves it open, runs
    // then and presses Cancel.
    static int PressOk(wxDialog& d, const std::function<void()>& then = {}) {
        return RunModal(d, [&d, then] {
            Click(d.FindWindow(wxID_OK));
            // When OK has ended the dialog its result is already set, and a Cancel on top of it
            // must not follow. A result of wxID_CANCEL therefore means that OK left the dialog
            // open.
            if (d.IsModal()) {
                if (then) {
                    // Runs between the two presses, while the dialog still shows what the failed
                    // OK left behind.
                    then();
                }
                Click(d.FindWindow(wxID_CANCEL));
            }
        });
    }
    // Changes the model alone: the fake module still has its token, so what a dialog then does
    // comes from the model's flag.
    void SetModelTokenPresent(bool present) {
        auto lock = CMgr_SlotMgr::Lock();
        GetMgr_SlotMgr()->GetSlot(1)->tokenPresent = present;
    }
};

TEST_F(SoDialogsTest, InitialiseSendsTheTrimmedBlankPaddedLabel) {
    wxInitTokenDlg dialog(1, Frame());
    wxTextCtrl* name = Field(dialog, "ID_TEXTCTRL_TOKENNAME");
    EXPECT_EQ("Token 1", name->GetValue());
    EXPECT_EQ("Input new user PIN(4 to 16 characters):",
              dynamic_cast<wxStaticText*>(dialog.FindWindow(XRCID("wxID_INIT_NEW_UP_STATIC")))->GetLabel());
    EXPECT_FALSE(OkEnabled(dialog));
    Fill(dialog, kSoPin, kNewPin, kNewPin);
    // With the PINs valid and equal, the name alone decides about OK in the table that follows.
    EXPECT_TRUE(OkEnabled(dialog));

    const struct Case {
        const char* what;
        std::string name;
        bool ok;
    } kCases[] = {
        {"ten 3-byte characters (30 bytes)", Repeat(kEuro, 10), true},
        {"eleven 3-byte characters (33 bytes)", Repeat(kEuro, 11), false},
        {"32 letters", std::string(32, 'n'), true},
        {"33 letters", std::string(33, 'n'), false},
        {"blanks only", "    ", false},
        {"empty", "", false},
        {"blanks around 32 letters", "  " + std::string(32, 'n') + "\t ", true},
        {"three letters in blanks", " abc ", true},
    };
    for (const Case& c : kCases) {
        // Blanks are trimmed before the bytes are counted: two blanks, 32 letters, a tab and a
        // blank are 36 bytes but pass as 32. The last row leaves " abc " in the field, and that is
        // the name sent further down.
        name->SetValue(wxString::FromUTF8(c.name));
        EXPECT_EQ(c.ok, OkEnabled(dialog)) << c.what;
    }
    // Five characters are within the 4 to 16 allowed, so the mismatch alone can disable OK.
    Field(dialog, "ID_TEXTCTRL_CONFIRMPIN")->SetValue("other");
    EXPECT_FALSE(OkEnabled(dialog)) << "confirmation differs";
    Field(dialog, "ID_TEXTCTRL_CONFIRMPIN")->SetValue(kNewPin);

    // No button is pressed in this run, so loggedOut must still be false. The same dialog is then
    // shown again for the real press.
    RunModal(dialog, [&] { SavePng(&dialog, "init_token_dialog"); });
    EXPECT_FALSE(dialog.loggedOut);
    EXPECT_EQ(1, PressOk(dialog));
    EXPECT_TRUE(dialog.loggedOut);
    // "abc" and 29 blanks make the 32 bytes of a PKCS #11 label, logged as 616263 followed by 29
    // times 20.
    EXPECT_TRUE(Logged("C_InitToken slot=1 pinLen=8 label=" + HexOf("abc" + std::string(29, ' '))));
    // PKCS #11 refuses C_InitToken while a session with the token is open, so the sessions have to
    // be closed first.
    EXPECT_EQ(1, fake_p11::CallCount(Fake(), "C_CloseAllSessions"));
    EXPECT_EQ(kNewPin, UserPin());
    EXPECT_TRUE(messages_.empty());
}

TEST_F(SoDialogsTest, UnlockSetsTheNewUserPin) {
    wxUnlockTokenDlg dialog(1, Frame());
    EXPECT_EQ("Input new user PIN(4 to 16 characters):",
              dynamic_cast<wxStaticText*>(dialog.FindWindow(XRCID("wxID_UNLOCK_NEW_UP_STATIC")))->GetLabel());
    const struct Case {
        const char* what;
        const char* soPin;
        const char* newPin;
        const char* confirm;
        bool ok;
    } kCases[] = {
        {"all within the bounds", kSoPin, kNewPin, kNewPin, true},
        {"SO PIN too short", "123", kNewPin, kNewPin, false},
        {"new PIN too long", kSoPin, "12345678901234567", "12345678901234567", false},
        {"confirmation differs", kSoPin, kNewPin, "13579", false},
    };
    for (const Case& c : kCases) {
        // Each refused row breaks one rule: "123" is one character short of 4, the long PIN has 17
        // where 16 are allowed, and "13579" has a valid length but differs.
        Fill(dialog, c.soPin, c.newPin, c.confirm);
        EXPECT_EQ(c.ok, OkEnabled(dialog)) << c.what;
    }
    // The last row left a differing confirmation and with it a disabled OK, so the fields are
    // filled again before the press.
    Fill(dialog, kSoPin, kNewPin, kNewPin);
    RunModal(dialog, [&] { SavePng(&dialog, "unlock_token_dialog"); });
    EXPECT_EQ(1, PressOk(dialog));
    EXPECT_TRUE(dialog.loggedOut);
    // Has to come before the lock at the end of the test: UserPin() takes the same mutex, and a
    // std::mutex cannot be locked twice by one thread.
    EXPECT_EQ(kNewPin, UserPin());
    EXPECT_TRUE(messages_.empty());
    // No SO login is left behind.
    std::lock_guard<std::mutex> lock(Fake().mutex);
    EXPECT_EQ(fake_p11::kNobody, Fake().FindSlot(1)->loggedInAs);
}

// One failure at a time, in both dialogs: the message, the fields emptied
// and the buttons; the dialog stays open and Cancel then ends it.
TEST_F(SoDialogsTest, FailuresLeaveTheDialogOpen) {
    enum Kind { kUnlock, kInit };
    // In these rows OK stays enabled after a failed unlock and is disabled after a failed
    // initialisation. A C_Login that fails with a device error gives the wrong-PIN message but
    // leaves the typed SO PIN in its field.
    const struct Case {
        const char* what;
        Kind kind;
        const char* failFunction;  // with CKR_DEVICE_ERROR; null: none
        const char* soPin;
        CK_FLAGS flags;
        const char* message;
        bool soPinEmptied;
        bool newPinsEmptied;
        bool ok;
    } kCases[] = {
        {"unlock, wrong SO PIN", kUnlock, nullptr, "11112222", 0, "Wrong SO PIN!", true, false, true},
        {"unlock, wrong SO PIN at the final try", kUnlock, nullptr, "11112222", CKF_SO_PIN_FINAL_TRY,
         "Wrong SO PIN\n\n This is the LAST SO PIN attempt, if the PIN is still wrong, the token will be blocked.",
         true, false, true},
        {"unlock, C_InitPIN fails", kUnlock, "C_InitPIN", kSoPin, 0, "Unblock token failed!", false, false, true},
        {"initialise, wrong SO PIN", kInit, nullptr, "11112222", 0, "Wrong SO PIN!", true, false, false},
        {"initialise, wrong SO PIN, token locked", kInit, nullptr, "11112222", CKF_SO_PIN_LOCKED,
         "Wrong SO PIN\n\nYour token is blocked by SO PIN!", true, false, false},
        {"initialise, no session", kInit, "C_OpenSession", kSoPin, 0, "Initialize token failed!", true, true, false},
        {"initialise, C_Login fails", kInit, "C_Login", kSoPin, 0, "Wrong SO PIN!", false, false, false},
        {"initialise, C_InitPIN fails", kInit, "C_InitPIN", kSoPin, 0, "Initialize token failed!", false, false,
         false},
    };
    for (const Case& c : kCases) {
        {
            std::lock_guard<std::mutex> lock(Fake().mutex);
            Fake().failRules.clear();
            // Built from a fresh slot's flags each time, so that CKF_SO_PIN_FINAL_TRY of one row
            // does not carry over into the next. The fail rules are cleared for the same reason.
            Fake().FindSlot(1)->token.info.flags = MakeSlot(1, true).token.info.flags | c.flags;
        }
        if (c.failFunction != nullptr) {
            fake_p11::FailCall(Fake(), c.failFunction, 0, CKR_DEVICE_ERROR);
        }
        messages_.clear();
        std::unique_ptr<wxDialog> dialog;
        // The flag belongs to the two dialog classes and not to wxDialog, so its address is taken
        // before the type is lost. It stays valid as long as the unique_ptr holds the dialog,
        // which is to the end of the pass.
        bool* loggedOut = nullptr;
        if (c.kind == kUnlock) {
            auto* d = new wxUnlockTokenDlg(1, Frame());
            loggedOut = &d->loggedOut;
            dialog.reset(d);
        } else {
            auto* d = new wxInitTokenDlg(1, Frame());
            loggedOut = &d->loggedOut;
            dialog.reset(d);
        }
        Fill(*dialog, c.soPin, kNewPin, kNewPin);
        bool okAfter = false;
        bool cancelAfter = false;
        std::string soAfter;
        std::string newAfter;
        std::string confirmAfter;
        const int result = PressOk(*dialog, [&] {
            okAfter = OkEnabled(*dialog);
            cancelAfter = CancelEnabled(*dialog);
            soAfter = Field(*dialog, "ID_TEXTCTRL_PIN")->GetValue().utf8_str();
            newAfter = Field(*dialog, "ID_TEXTCTRL_NEWPIN")->GetValue().utf8_str();
            confirmAfter = Field(*dialog, "ID_TEXTCTRL_CONFIRMPIN")->GetValue().utf8_str();
        });
        EXPECT_EQ(wxID_CANCEL, result) << c.what;
        // Comparing the whole list also proves that the failure gave one message and no second
        // one.
        EXPECT_EQ(std::vector<std::string>{c.message}, messages_) << c.what;
        EXPECT_EQ(c.ok, okAfter) << c.what;
        EXPECT_TRUE(cancelAfter) << c.what;
        EXPECT_EQ(c.soPinEmptied ? "" : c.soPin, soAfter) << c.what;
        EXPECT_EQ(c.newPinsEmptied ? "" : kNewPin, newAfter) << c.what;
        EXPECT_EQ(c.newPinsEmptied ? "" : kNewPin, confirmAfter) << c.what;
        EXPECT_TRUE(*loggedOut) << c.what << ": stays true after Cancel";
        // Of the unlock rows only this one gets past the SO login; with a wrong PIN there is no
        // login to end.
        if (c.kind == kUnlock && c.failFunction != nullptr) {
            // The SO login is ended before the message.
            std::lock_guard<std::mutex> lock(Fake().mutex);
            EXPECT_EQ(fake_p11::kNobody, Fake().FindSlot(1)->loggedInAs) << c.what;
        }
    }
}

TEST_F(SoDialogsTest, RemovedTokenEndsWithZeroAndTheMessage) {
    wxInitTokenDlg init(1, Frame());
    wxUnlockTokenDlg unlock(1, Frame());
    Fill(init, kSoPin, kNewPin, kNewPin);
    Fill(unlock, kSoPin, kNewPin, kNewPin);
    // Comes after both dialogs were built and filled, so the token disappears between typing and
    // OK.
    SetModelTokenPresent(false);
    // Zero comes from the dialog ending itself; had it stayed open, PressOk() would have returned
    // wxID_CANCEL.
    EXPECT_EQ(0, PressOk(init));
    EXPECT_EQ(0, PressOk(unlock));
    EXPECT_EQ((std::vector<std::string>{"Token is removed!", "Token is removed!"}), messages_);
    EXPECT_FALSE(init.loggedOut);
    EXPECT_EQ(0, fake_p11::CallCount(Fake(), "C_InitToken"));
}

}  // namespace
}  // namespace mgr_ui_test
