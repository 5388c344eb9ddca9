/*
 * Drives the certificate import dialog against a fake token and checks its messages, its return
 * value and the calls that reach the token. A test first calls OpenPanel, which starts the program
 * and logs in. RunDialog then queues a script and blocks in ShowModal while the script picks files
 * and presses OK. Message boxes are answered by a handler that appends their text to messages_, so
 * a test with several runs clears that list between them. The result codes are also mapped to
 * texts in one plain table test that needs no window.
 */
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <wx/xrc/xmlres.h>

#include "mgr/imppk12/imppk12.h"
#include "mgr/imppk12/import_result.h"
#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/data_mgr_panel.h"
#include "mgr_ui/import_cert_dlg.h"
#include "mgr_ui/main_frame.h"
#include "mgr_ui/test/dialog_driver.h"
#include "mgr_ui/test/object_fixture.h"
#include "testing/softhsm_token/cert_fixtures.h"

namespace mgr_ui_test {
namespace {

const char kUnsupported[] = "Not supported certificate!";

// ShowModal's result tells three endings apart in these tests: 1 after an import, 0 when the token
// is gone or logged out, and kLeftOpen when the dialog was still up after the script and the
// fixture had to close it.
class ImportCertDlgTest : public ObjectsTest {
protected:
    // The file dialog answers path; the script runs in the dialog's modal
    // loop; answers what ShowModal returned.
    int RunDialog(const std::function<void(wxImportCertDlg*)>& script) {
        // The script must be queued before ShowModal, which does not return until the dialog ends.
        // Capturing it by reference works because this call is still on the stack while the script
        // runs.
        wxImportCertDlg dialog(1, Panel(), Panel()->CertValues());
        OnNextModal([&script](wxDialog* d) { script(dynamic_cast<wxImportCertDlg*>(d)); });
        return dialog.ShowModal();
    }
    void Choose(wxImportCertDlg* dialog, const std::string& path) {
        // The path is captured by value, because the handler stays installed after this call
        // returns. A second Choose replaces it.
        mgr::SetFileDialogHandler([path](const mgr::FileDialogRequest&) { return wxString::FromUTF8(path); });
        // A failed ASSERT leaves just this helper; the calling script goes on with its next step.
        ASSERT_TRUE(Press(dialog, "ID_BUTTON_SELPATH"));
    }
    void Ok(wxImportCertDlg* dialog) { ASSERT_TRUE(Press(dialog, "wxID_OK")); }
    std::string P12File() {
        fixtures::CertPtr cert = fixtures::MakeCert(fixtures::AliceKey());
        return fixtures::WriteFile(Dir(), "alice.p12", fixtures::StandardP12(fixtures::AliceKey(), cert.get(), "secret"));
    }
};

TEST(ImportResultMessageTest, EveryResultHasItsMessage) {
    struct Case {
        int result;
        bool present;
        const char* text;
        bool clearPassword, endDialog;
    };
    // The same result can give two texts: kImportFileError reads "File not found!" with the token
    // present and "Token is removed!" without it. Results with no text of their own, such as
    // CKR_DEVICE_ERROR, fall back to the unknown-error text. One row clears the password and one
    // ends the dialog; the others leave it as it is for another try.
    const Case kCases[] = {
        {kImportParseFailed, true, "Wrong password!", true, false},
        {kImportNoSpace, true, "No enough space!", false, true},
        {kImportFileError, true, "File not found!", false, false},
        {kImportUnsupported, true, kUnsupported, false, false},
        {kImportNoLabel, true, "Unkown error!", false, false},
        {6, true, "Token is removed!", false, false},
        {kImportFileError, false, "Token is removed!", false, false},
        {kImportKeySizeRange, true, "Only support 1024-2048 bit RSA key pair!", false, false},
        {kImportKeyType, true, kUnsupported, false, false},
        {kImportNotLoggedIn, true, "Logon is timeout!", false, false},
        {CKR_SESSION_HANDLE_INVALID, true, "Invalid session handle due to other operation.", false, false},
        {CKR_DEVICE_ERROR, true, "Unkown error!", false, false},
    };
    for (const Case& c : kCases) {
        // The last two arguments are the key size limits, which show up in the kImportKeySizeRange
        // text as "1024-2048".
        const ImportMessage m = ImportResultMessage(c.result, c.present, 1024, 2048);
        EXPECT_EQ(c.text, m.text) << c.result;
        EXPECT_EQ(c.clearPassword, m.clearPassword) << c.result;
        EXPECT_EQ(c.endDialog, m.endDialog) << c.result;
    }
}

// Extensions are compared with their case, so "cert.CER" is refused while "a.cer" is accepted.
// None of these files exists: choosing a path needs just its name.
TEST_F(ImportCertDlgTest, ExtensionsAreExactAndChooseThePasswordRow) {
    ASSERT_NE(nullptr, OpenPanel());
    for (const char* name : {"cert.CER", "cert.PFX", "cert_without_dot"}) {
        messages_.clear();
        const std::string path = Dir() + "/" + name;
        EXPECT_EQ(kLeftOpen, RunDialog([&](wxImportCertDlg* d) {
            Choose(d, path);
            // A refused choice still enables OK, which is why the message can come a second time.
            EXPECT_TRUE(d->OkButton()->IsEnabled());
            Ok(d);
        })) << name;
        // One message comes from choosing the file and one from pressing OK, so each name gives
        // exactly two.
        EXPECT_EQ((std::vector<std::string>{kUnsupported, kUnsupported}), messages_) << name;
    }
    messages_.clear();
    // Without pressing OK, accepted extensions must give no message at all. The return value is of
    // no interest here.
    RunDialog([&](wxImportCertDlg* d) {
        EXPECT_FALSE(d->OkButton()->IsEnabled());
        EXPECT_FALSE(d->PathField()->IsEnabled());
        Choose(d, Dir() + "/a.cer");
        EXPECT_FALSE(d->PasswordField()->IsShown());
        EXPECT_FALSE(d->PasswordLabel()->IsShown());
        Choose(d, Dir() + "/a.p12");
        EXPECT_TRUE(d->PasswordField()->IsShown());
        EXPECT_TRUE(d->PasswordLabel()->IsShown());
        SaveDialogPng(d, "import_cert_dialog");
    });
    EXPECT_TRUE(messages_.empty());
}

TEST_F(ImportCertDlgTest, ChoosingAFileSizesTheDialogAndFocusesWhatComesNext) {
    ASSERT_NE(nullptr, OpenPanel());
    RunDialog([&](wxImportCertDlg* d) {
        // Fetched as a plain window, since its size and its focus are all the test needs.
        wxWindow* choose = d->FindWindow(XRCID("ID_BUTTON_SELPATH"));
        ASSERT_NE(nullptr, choose);
        EXPECT_GE(choose->GetSize().GetWidth(), choose->GetBestSize().GetWidth()) << "the \"...\" label is cut";
        // Measured before a file is chosen, while the password row is still laid out. This height
        // is the reference for both kinds of file below.
        const int withPassword = d->GetClientSize().GetHeight();
        const int passwordRow = d->PasswordLabel()->GetSize().GetHeight() + d->PasswordField()->GetSize().GetHeight();
        // Return then goes on with the import: to the password, or to OK.
        const struct {
            const char* file;
            bool password;
        } kCases[] = {{"a.cer", false}, {"a.p12", true}, {"a.p7b", false}, {"a.pfx", true}};
        // The kinds alternate, so the row is hidden and shown again twice. A height that failed to
        // come back after "a.cer" would show at "a.p12".
        for (const auto& c : kCases) {
            Choose(d, Dir() + "/" + c.file);
            wxWindow* next = c.password ? static_cast<wxWindow*>(d->PasswordField()) : d->OkButton();
            // The focus is asked of the GTK widget within its own window, so the answer does not
            // depend on the desktop making that window active.
            EXPECT_TRUE(gtk_widget_is_focus(next->m_widget)) << c.file;
            EXPECT_FALSE(gtk_widget_is_focus(choose->m_widget)) << c.file;
            if (c.password) {
                EXPECT_EQ(withPassword, d->GetClientSize().GetHeight()) << c.file;
            } else {
                // At least the label and the field must be gone from the height. Spacing around
                // them may go too, hence less-or-equal rather than an exact size.
                EXPECT_LE(d->GetClientSize().GetHeight(), withPassword - passwordRow) << c.file;
            }
        }
        Choose(d, Dir() + "/a.cer");
        SaveDialogPng(d, "import_cert_dialog_certificate");
    });
    EXPECT_TRUE(messages_.empty());
}

// Both tries happen in one dialog: a wrong password must leave it open and usable, and the right
// one then ends it with 1.
TEST_F(ImportCertDlgTest, WrongPasswordThenRightOne) {
    ASSERT_NE(nullptr, OpenPanel());
    const std::string path = P12File();
    EXPECT_EQ(1, RunDialog([&](wxImportCertDlg* d) {
        Choose(d, path);
        d->PasswordField()->SetValue("wrong");
        Ok(d);
        EXPECT_EQ((std::vector<std::string>{"Wrong password!"}), messages_);
        // The field is emptied after the refusal, in line with the clearPassword flag of
        // kImportParseFailed in the table test.
        EXPECT_TRUE(d->PasswordField()->GetValue().empty());
        d->PasswordField()->SetValue("secret");
        Ok(d);
    }));
    EXPECT_EQ(1u, messages_.size());
    // The count covers both tries, so the three creations are the total for the dialog.
    EXPECT_EQ(3, fake_p11::CallCount(Fake(), "C_CreateObject"));
}

TEST_F(ImportCertDlgTest, ACertificateOnTheTokenLeavesTheDialogOpen) {
    fixtures::CertPtr cert = fixtures::MakeCert(fixtures::AliceKey());
    const Bytes der = fixtures::Der(cert.get());
    // The token must hold the certificate before the panel opens, with the same DER bytes that the
    // two files below carry.
    AddObjects({CertObject(10, {0x01}, der)});
    ASSERT_NE(nullptr, OpenPanel());
    const std::string files[] = {
        fixtures::WriteFile(Dir(), "same.cer", der),
        fixtures::WriteFile(Dir(), "same.p12", fixtures::StandardP12(fixtures::AliceKey(), cert.get(), "secret")),
    };
    for (const std::string& path : files) {
        messages_.clear();
        EXPECT_EQ(kLeftOpen, RunDialog([&](wxImportCertDlg* d) {
            Choose(d, path);
            // Set for the .cer file as well, where the row is hidden, so that one script serves
            // both kinds.
            d->PasswordField()->SetValue("secret");
            Ok(d);
        })) << path;
        EXPECT_EQ((std::vector<std::string>{"The certificate already exists, cannot import!"}), messages_) << path;
    }
    // Nothing may be created in either run: for the .p12 file the duplicate has to be noticed
    // before its key is written.
    EXPECT_EQ(0, fake_p11::CallCount(Fake(), "C_CreateObject"));
    EXPECT_FALSE(g_bNoSaveCert);
}

TEST_F(ImportCertDlgTest, KeySizeRefusedNamesTheSlotsRange) {
    ASSERT_NE(nullptr, OpenPanel());
    {
        // The slot is changed under the manager's lock. The block ends the lock before the dialog
        // runs, since the import may need it.
        auto lock = CMgr_SlotMgr::Lock();
        GetMgr_SlotMgr()->GetSlot(1)->rsaMinKeyBits = 1024;
        GetMgr_SlotMgr()->GetSlot(1)->rsaMaxKeyBits = 2048;
    }
    // The refusal comes from the token, so the dialog has to take the limits for its text from the
    // slot set up above.
    fake_p11::FailCall(Fake(), "C_CreateObject", 0, CKR_KEY_SIZE_RANGE);
    const std::string path = P12File();
    EXPECT_EQ(kLeftOpen, RunDialog([&](wxImportCertDlg* d) {
        Choose(d, path);
        d->PasswordField()->SetValue("secret");
        Ok(d);
    }));
    EXPECT_EQ((std::vector<std::string>{"Only support 1024-2048 bit RSA key pair!"}), messages_);
}

TEST_F(ImportCertDlgTest, TokenGoneOrLoggedOutAtOkEndsWithZero) {
    ASSERT_NE(nullptr, OpenPanel());
    const std::string path = P12File();
    EXPECT_EQ(0, RunDialog([&](wxImportCertDlg* d) {
        Choose(d, path);
        // Logging out after the file is chosen makes the state change between opening the dialog
        // and pressing OK.
        GetMgr_SlotMgr()->GetSlot(1)->LogoutUser();
        Ok(d);
    }));
    EXPECT_EQ((std::vector<std::string>{"Logon is timeout!"}), messages_);
    messages_.clear();
    EXPECT_EQ(0, RunDialog([&](wxImportCertDlg* d) {
        Choose(d, path);
        // The first run left the user logged out and nothing here logs in again, yet the removed
        // token is what must be reported.
        RemoveCard(1);
        Ok(d);
    }));
    EXPECT_EQ((std::vector<std::string>{"Token is removed!"}), messages_);
}

}  // namespace
}  // namespace mgr_ui_test
