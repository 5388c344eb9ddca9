/*
 * Drives the data manager panel against a fake token: each test puts objects on the token, opens
 * the panel, selects items by path and sends button events. The results are read from the panel's
 * lines, the buttons' states, the recorded message texts and the objects the token still holds.
 * Message boxes and file dialogs are answered by handlers, which a test replaces before the click
 * that needs them, since a click returns only when its handler is done.
 */
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/data_mgr_panel.h"
#include "mgr_ui/import_cert_dlg.h"
#include <wx/filedlg.h>
#include <wx/modalhook.h>

#include "mgr_ui/main_frame.h"
#include "mgr_ui/test/dialog_driver.h"
#include "mgr_ui/test/object_fixture.h"
#include "mgr_ui/view_value_dlg.h"
#include "testing/softhsm_token/cert_fixtures.h"

namespace mgr_ui_test {
namespace {

const char kAliceGroup[] = "Alice's Example CA ID";
const char kDeleteDone[] = "Delete data successfully!";
const char kConfirm[] = "Are you sure to delete it?";

// Its Click hides the driver's function of that name and sends the event even to a disabled
// button, so the handlers' own checks are reached too.
class DataMgrPanelTest : public ObjectsTest {
protected:
    // The button's click event, through the panel's event table.
    void Click(const char* button) { ASSERT_TRUE(Press(Panel(), button)) << button; }
    // Binary mode and stream iterators keep every byte as it is; a file that cannot be opened
    // gives an empty result.
    Bytes ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// Objects belong together only when their identifiers match over the full length. {01 00 AA} and
// {01 00 BB} differ after a zero byte, so a comparison that stops there would put both into the
// group of {01}.
TEST_F(DataMgrPanelTest, GroupsByWholeIdentifierAndNamesThem) {
    const Bytes alice = AliceCertDer("Alice");
    const Bytes carol = AliceCertDer("Carol");
    AddObjects({
        CertObject(10, {0x01}, alice),
        KeyObject(11, CKO_PRIVATE_KEY, {0x01}),
        KeyObject(12, CKO_PUBLIC_KEY, {0x01}),
        CertObject(13, {0x01}, carol),  // same identifier: same group
        KeyObject(20, CKO_PUBLIC_KEY, {0x01, 0x00, 0xAA}),
        KeyObject(21, CKO_PUBLIC_KEY, {0x01, 0x00, 0xBB}),
        KeyObject(22, CKO_PRIVATE_KEY, {0x00, 0x11}),  // not the data objects' group
        DataObject(30, "d1", {1, 2}),
        DataObject(31, "d2", {3}),
    });
    wxDataMgrPanel* panel = OpenPanel();
    ASSERT_NE(nullptr, panel);
    // Groups stand in the order in which their first object appears, and object 13 joins the first
    // group although it comes later. A group with a certificate is named after it; the four others
    // all read "Token 1".
    const std::vector<std::string> expected = {
        kAliceGroup, "  Certificate", "  PrivateKey", "  PublicKey", "  Certificate",
        "Token 1",   "  PublicKey",   "Token 1",      "  PublicKey", "Token 1",
        "  PrivateKey", "Token 1",    "  Data",       "  Data",
    };
    EXPECT_EQ(expected, PanelLines());
    // Both certificates are kept, in token order, although they share one group.
    EXPECT_EQ((std::vector<Bytes>{alice, carol}), panel->CertValues());

    // The first group is selected; export and view need an object.
    struct Case {
        const char* path;
        bool exportOn, viewOn, deleteOn;
    };
    // Export needs a certificate item, view needs a single object, and delete also works on a
    // whole group.
    const Case kCases[] = {
        {kAliceGroup, false, false, true},
        {"Alice's Example CA ID/Certificate", true, true, true},
        {"Alice's Example CA ID/PublicKey", false, true, true},
        {"Token 1/Data", false, true, true},
    };
    EXPECT_TRUE(panel->ImportButton()->IsEnabled());
    for (const Case& c : kCases) {
        ASSERT_TRUE(SelectInPanel(c.path)) << c.path;
        EXPECT_EQ(c.exportOn, panel->ExportButton()->IsEnabled()) << c.path;
        EXPECT_EQ(c.viewOn, panel->ViewButton()->IsEnabled()) << c.path;
        EXPECT_EQ(c.deleteOn, panel->DeleteButton()->IsEnabled()) << c.path;
    }
    Frame()->SetSize(900, 600);
    SavePng(Frame(), "data_mgr_panel");
}

// Public objects are listed without a login and can be viewed, but what changes the token is off.
// The import event is sent despite the disabled button and must end in the session message.
TEST_F(DataMgrPanelTest, WithoutLoginImportAndDeleteStayOff) {
    AddObjects({KeyObject(11, CKO_PUBLIC_KEY, {0x01})});
    wxDataMgrPanel* panel = OpenPanel(false);
    ASSERT_NE(nullptr, panel);
    EXPECT_EQ((std::vector<std::string>{"Token 1", "  PublicKey"}), PanelLines());
    ASSERT_TRUE(SelectInPanel("Token 1/PublicKey"));
    EXPECT_FALSE(panel->ImportButton()->IsEnabled());
    EXPECT_FALSE(panel->DeleteButton()->IsEnabled());
    EXPECT_TRUE(panel->ViewButton()->IsEnabled());
    Click("ID_BUTTON_IMPORT");
    EXPECT_EQ((std::vector<std::string>{"Invalid session handle due to other operation."}), messages_);
}

// Deleting one of two objects keeps the group; deleting the last one takes the group's heading
// away as well.
TEST_F(DataMgrPanelTest, DeletingAnOnlyObjectRemovesItsGroup) {
    AddObjects({
        CertObject(10, {0x01}, AliceCertDer()),
        KeyObject(11, CKO_PRIVATE_KEY, {0x01}),
        KeyObject(20, CKO_PUBLIC_KEY, {0x02}),
    });
    wxDataMgrPanel* panel = OpenPanel();
    ASSERT_NE(nullptr, panel);

    ASSERT_TRUE(SelectInPanel("Alice's Example CA ID/PrivateKey"));
    Click("ID_BUTTON_DELETE");
    EXPECT_FALSE(TokenHolds(11));
    EXPECT_EQ((std::vector<std::string>{kAliceGroup, "  Certificate", "Token 1", "  PublicKey"}), PanelLines());

    ASSERT_TRUE(SelectInPanel("Token 1/PublicKey"));
    Click("ID_BUTTON_DELETE");
    EXPECT_FALSE(TokenHolds(20));
    EXPECT_EQ((std::vector<std::string>{kAliceGroup, "  Certificate"}), PanelLines());
    EXPECT_EQ((std::vector<std::string>{kConfirm, kDeleteDone, kConfirm, kDeleteDone}), messages_);

    // Answering No destroys nothing and leaves Delete usable.
    messages_.clear();
    // From here on the question is answered No, so the confirmation is the only message expected
    // and object 10 has to survive.
    mgr::SetMessageBoxHandler([this](const mgr::MessageBoxRequest& r) {
        messages_.push_back(std::string(r.text.utf8_str()));
        return wxNO;
    });
    ASSERT_TRUE(SelectInPanel(kAliceGroup));
    Click("ID_BUTTON_DELETE");
    EXPECT_TRUE(TokenHolds(10));
    EXPECT_TRUE(panel->DeleteButton()->IsEnabled());
    EXPECT_EQ((std::vector<std::string>{kConfirm}), messages_);
}

// The login is lost while the question is on screen, so a check made before the question is not
// enough: the handler has to look again after the Yes.
TEST_F(DataMgrPanelTest, LoggedOutDuringTheConfirmationDestroysNothing) {
    AddObjects({KeyObject(20, CKO_PUBLIC_KEY, {0x02})});
    wxDataMgrPanel* panel = OpenPanel();
    ASSERT_NE(nullptr, panel);
    ASSERT_TRUE(SelectInPanel("Token 1/PublicKey"));
    mgr::SetMessageBoxHandler([this](const mgr::MessageBoxRequest& r) {
        messages_.push_back(std::string(r.text.utf8_str()));
        // Only the yes/no question triggers the logout; the error box that follows has just an OK
        // button and is merely recorded.
        if ((r.style & wxYES_NO) == 0) {
            return wxOK;
        }
        GetMgr_SlotMgr()->GetSlot(1)->LogoutUser();
        return wxYES;
    });
    Click("ID_BUTTON_DELETE");
    EXPECT_EQ((std::vector<std::string>{kConfirm, "Invalid session handle due to other operation."}), messages_);
    EXPECT_TRUE(TokenHolds(20));
    EXPECT_EQ((std::vector<std::string>{"Token 1", "  PublicKey"}), PanelLines());
    EXPECT_FALSE(panel->ImportButton()->IsEnabled());
    EXPECT_FALSE(panel->DeleteButton()->IsEnabled());
}

// A group delete that fails halfway leaves the panel in step with the token: the certificate is
// gone from the tree and from CertValues, while the key stays.
TEST_F(DataMgrPanelTest, RefusedGroupDeleteReportsAndForgetsTheDestroyedCertificate) {
    fixtures::CertPtr cert = fixtures::MakeCert(fixtures::AliceKey());
    const Bytes der = fixtures::Der(cert.get());
    AddObjects({CertObject(10, {0x01}, der), KeyObject(11, CKO_PRIVATE_KEY, {0x01})});
    wxDataMgrPanel* panel = OpenPanel();
    ASSERT_NE(nullptr, panel);
    ASSERT_EQ(1u, panel->CertValues().size());

    // The second destroy call is the one that fails, so object 10 is already gone when object 11
    // is refused.
    fake_p11::FailCall(Fake(), "C_DestroyObject", 2, CKR_DEVICE_ERROR);
    ASSERT_TRUE(SelectInPanel(kAliceGroup));
    Click("ID_BUTTON_DELETE");
    EXPECT_EQ((std::vector<std::string>{kConfirm, "Deleted date failed!"}), messages_);
    EXPECT_FALSE(TokenHolds(10));
    EXPECT_TRUE(TokenHolds(11));
    // The heading keeps the name taken from the certificate, even though only the private key is
    // left below it.
    EXPECT_EQ((std::vector<std::string>{kAliceGroup, "  PrivateKey"}), PanelLines());
    EXPECT_FALSE(panel->DeleteButton()->IsEnabled());
    EXPECT_TRUE(panel->CertValues().empty());

    // The destroyed certificate imports again.
    const std::string path = fixtures::WriteFile(Dir(), "alice.cer", der);
    mgr::SetFileDialogHandler([path](const mgr::FileDialogRequest&) { return wxString::FromUTF8(path); });
    messages_.clear();
    // The dialog gets the certificate values the panel knows, which must no longer include the
    // destroyed one.
    wxImportCertDlg dialog(1, panel, panel->CertValues());
    // Queued before ShowModal, which blocks until the dialog ends.
    OnNextModal([](wxDialog* d) {
        ASSERT_TRUE(Press(d, "ID_BUTTON_SELPATH"));
        ASSERT_TRUE(Press(d, "wxID_OK"));
    });
    EXPECT_EQ(1, dialog.ShowModal());
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(messages_.empty()) << messages_.front();
}

TEST_F(DataMgrPanelTest, ExportWritesTheCertificateBytes) {
    const Bytes der = AliceCertDer();
    AddObjects({CertObject(10, {0x01}, der), KeyObject(11, CKO_PUBLIC_KEY, {0x01})});
    wxDataMgrPanel* panel = OpenPanel();
    ASSERT_NE(nullptr, panel);
    std::vector<mgr::FileDialogRequest> requests;
    std::string target = Dir() + "/exported.pem";  // another extension is written all the same
    // Captures target by reference, so the later assignment of another path changes the handler's
    // answer too.
    mgr::SetFileDialogHandler([&](const mgr::FileDialogRequest& r) {
        requests.push_back(r);
        return wxString::FromUTF8(target);
    });

    // Neither a group nor a public key may even ask for a path, although the event reaches the
    // handler.
    ASSERT_TRUE(SelectInPanel(kAliceGroup));
    Click("ID_BUTTON_EXPORT");
    ASSERT_TRUE(SelectInPanel("Alice's Example CA ID/PublicKey"));
    Click("ID_BUTTON_EXPORT");
    EXPECT_TRUE(requests.empty()) << "only certificate items export";

    ASSERT_TRUE(SelectInPanel("Alice's Example CA ID/Certificate"));
    Click("ID_BUTTON_EXPORT");
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("Select a path to export your certificate", requests[0].title);
    EXPECT_EQ("Cert files (*.cer)|*.cer", requests[0].wildcard);
    EXPECT_EQ(der, ReadFile(target));

    // The certificate is still selected, so only the missing folder makes this second export fail.
    target = Dir() + "/missing/folder/x.cer";
    Click("ID_BUTTON_EXPORT");
    EXPECT_EQ((std::vector<std::string>{"Export certificate successfully!", "Create file failed!"}), messages_);
}

TEST_F(DataMgrPanelTest, ExportProposesOneExtensionAfterANameToTypeOver) {
    AddObjects({CertObject(10, {0x01}, AliceCertDer())});
    ASSERT_NE(nullptr, OpenPanel());
    ASSERT_TRUE(SelectInPanel("Alice's Example CA ID/Certificate"));
    // The toolkit's own save dialog, cancelled once it is up and its
    // proposal is read.
    class ReadProposal : public wxModalDialogHook {
    public:
        std::string proposed;

    protected:
        // Runs before the dialog is shown, so the reading is queued rather than done here. Only
        // the first file dialog is handled.
        int Enter(wxDialog* dialog) override {
            auto* chooser = dynamic_cast<wxFileDialog*>(dialog);
            if (chooser != nullptr && !seen_) {
                seen_ = true;
                chooser->CallAfter([this, chooser] { ReadAndCancel(chooser); });
            }
            // wxID_NONE lets the dialog open as usual; another value would be taken as its result
            // without showing it.
            return wxID_NONE;
        }
        void Exit(wxDialog*) override {}

    private:
        // Showing may handle queued calls before the modal loop runs.
        void ReadAndCancel(wxFileDialog* chooser) {
            // EndModal is valid only inside the modal loop, so the call queues itself again until
            // that loop has started.
            if (!chooser->IsModal()) {
                chooser->CallAfter([this, chooser] { ReadAndCancel(chooser); });
                return;
            }
            // GTK hands over a newly allocated string, which has to be released with g_free; that
            // accepts null as well.
            gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser->m_widget));
            proposed = name == nullptr ? "" : name;
            g_free(name);
            chooser->EndModal(wxID_CANCEL);
        }
        bool seen_ = false;
    } hook;
    hook.Register();
    // Without a handler the panel opens the real dialog, which the hook then sees.
    mgr::SetFileDialogHandler(nullptr);
    Click("ID_BUTTON_EXPORT");
    hook.Unregister();
    EXPECT_EQ("Certificate.cer", hook.proposed);
    EXPECT_TRUE(messages_.empty());
}

// The panel still lists the objects after the card is gone. Each button must cope with that: view
// shows no fields, export writes no file and delete does not report success.
TEST_F(DataMgrPanelTest, TokenPulledWhileShownThenViewExportDelete) {
    AddObjects({CertObject(10, {0x01}, AliceCertDer()), KeyObject(11, CKO_PRIVATE_KEY, {0x01})});
    wxDataMgrPanel* panel = OpenPanel();
    ASSERT_NE(nullptr, panel);
    ASSERT_TRUE(SelectInPanel("Alice's Example CA ID/Certificate"));
    RemoveCard(1);
    const std::string target = Dir() + "/pulled.cer";
    mgr::SetFileDialogHandler([&](const mgr::FileDialogRequest&) { return wxString::FromUTF8(target); });

    // Starts at -1 so that the 0 expected below also proves that the view dialog opened.
    int rows = -1;
    OnNextModal([&rows](wxDialog* d) { rows = dynamic_cast<wxViewValueDlg*>(d)->FieldList()->GetItemCount(); });
    Click("ID_BUTTON_VIEW");
    EXPECT_EQ(0, rows);
    Click("ID_BUTTON_EXPORT");
    EXPECT_FALSE(std::filesystem::exists(target));
    Click("ID_BUTTON_DELETE");
    ASSERT_TRUE(SelectInPanel("Alice's Example CA ID/PrivateKey"));
    Click("ID_BUTTON_VIEW");
    // Which errors are reported is left open; only the success text is ruled out.
    for (const std::string& m : messages_) {
        EXPECT_NE(kDeleteDone, m);
    }
}

}  // namespace
}  // namespace mgr_ui_test
