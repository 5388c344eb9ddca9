// The object manager over the built module, pcscd and the virtual card that
// objects_e2e_test.sh formatted: a PKCS#12 file imported through the import
// dialog, exported, viewed and deleted through the panel, then imported
// again as a certificate file. Runs inside scripts/with-virtual-card.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/toplevel.h>

#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/app.h"
#include "mgr_ui/data_mgr_panel.h"
#include "mgr_ui/import_cert_dlg.h"
#include "mgr_ui/main_frame.h"
#include "mgr_ui/slot_event.h"
#include "mgr_ui/slot_tree.h"
#include "mgr_ui/test/dialog_driver.h"
#include "mgr_ui/timeout_thread.h"
#include "mgr_ui/view_value_dlg.h"
#include "testing/softhsm_token/cert_fixtures.h"

namespace {

constexpr auto kBound = std::chrono::seconds(30);
constexpr auto kStep = std::chrono::milliseconds(10);
const char kUserPin[] = "123456";
const char kP12Password[] = "secret";
// Text of the group that holds the imported objects, expected letter for letter after both the
// PKCS#12 and the .cer import.
const char kGroup[] = "Alice's Example CA ID";
// Return code for a dialog that its script did not close; it differs from the 1 of a finished
// import and from the -1 that ImportThroughDialog starts with.
constexpr int kLeftOpen = 4242;

using Bytes = std::vector<unsigned char>;

// A file that cannot be opened gives an empty vector and no error, so a caller that needs content
// must test for it.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
    const Bytes bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Flattens the two levels of the panel's tree in display order: a group stands at the margin and
// its items follow, indented by two blanks, as in "Alice's Example CA ID", "  Certificate". A tree
// without a root gives an empty list, the same as a root without groups.
std::vector<std::string> PanelLines(const wxTreeCtrl* tree) {
    std::vector<std::string> lines;
    const wxTreeItemId root = tree->GetRootItem();
    if (!root.IsOk()) {
        return lines;
    }
    wxTreeItemIdValue groups;
    for (wxTreeItemId g = tree->GetFirstChild(root, groups); g.IsOk(); g = tree->GetNextChild(root, groups)) {
        lines.push_back(std::string(tree->GetItemText(g).utf8_str()));
        // The inner walk needs its own cookie, because the outer one still holds the position
        // among the groups.
        wxTreeItemIdValue items;
        for (wxTreeItemId i = tree->GetFirstChild(g, items); i.IsOk(); i = tree->GetNextChild(g, items)) {
            lines.push_back("  " + std::string(tree->GetItemText(i).utf8_str()));
        }
    }
    return lines;
}

// Selects the group, or its first item with the given text.
bool Select(wxTreeCtrl* tree, const std::string& group, const std::string& item = "") {
    wxTreeItemIdValue cookie;
    for (wxTreeItemId g = tree->GetFirstChild(tree->GetRootItem(), cookie); g.IsOk();
         g = tree->GetNextChild(tree->GetRootItem(), cookie)) {
        if (std::string(tree->GetItemText(g).utf8_str()) != group) {
            continue;
        }
        // No item text means the group itself is wanted. With an item text that this group lacks,
        // the search goes on to later groups of the same name.
        if (item.empty()) {
            tree->SelectItem(g);
            return true;
        }
        wxTreeItemIdValue inner;
        for (wxTreeItemId i = tree->GetFirstChild(g, inner); i.IsOk(); i = tree->GetNextChild(g, inner)) {
            if (std::string(tree->GetItemText(i).utf8_str()) == item) {
                tree->SelectItem(i);
                return true;
            }
        }
    }
    return false;
}

bool PumpUntil(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // Events posted by other threads are handled here, on the test's thread; the predicate is
        // looked at before the first round, so a condition that already holds returns at once.
        wxGetApp().ProcessPendingEvents();
        std::this_thread::sleep_for(kStep);
    }
    return true;
}

// Runs script inside the next modal loop, ending a dialog it leaves open.
void OnNextModal(std::function<void(wxDialog*)> script) {
    // The script is only queued here and runs once the dialog's own loop handles pending events.
    // OnNextModal therefore has to come before the click that opens the dialog, and script is
    // captured by copy because the parameter is gone by then.
    wxGetApp().CallAfter([script] {
        for (wxWindow* w : wxTopLevelWindows) {
            auto* d = dynamic_cast<wxDialog*>(w);
            if (d != nullptr && d->IsModal()) {
                script(d);
                if (d->IsModal()) {
                    // Without this the click that opened the dialog would never return and the
                    // test would hang instead of failing.
                    d->EndModal(kLeftOpen);
                }
                return;
            }
        }
        ADD_FAILURE() << "no modal dialog is up";
    });
}

// The button's click event, through the panel's event table.
void Click(wxDataMgrPanel* panel, const char* button) { ASSERT_TRUE(mgr_ui_test::Press(panel, button)) << button; }

// Imports path through the panel's Import button and dialog; the dialog's
// ShowModal result.
int ImportThroughDialog(wxDataMgrPanel* panel, const std::string& path, const char* password) {
    // The handler stays installed after this function returns, until another one replaces it, so
    // it owns a copy of path.
    mgr::SetFileDialogHandler([path](const mgr::FileDialogRequest&) { return wxString::FromUTF8(path); });
    // Stays -1 when no modal dialog came up or an ASSERT left the script early; an ASSERT inside
    // the lambda ends only the lambda.
    int result = -1;
    OnNextModal([&result, password](wxDialog* d) {
        auto* dialog = dynamic_cast<wxImportCertDlg*>(d);
        ASSERT_TRUE(mgr_ui_test::Press(dialog, "ID_BUTTON_SELPATH"));
        dialog->PasswordField()->SetValue(password);
        ASSERT_TRUE(mgr_ui_test::Press(dialog, "wxID_OK"));
        // Read inside the script, while the dialog still exists. If OK did not close it, the
        // return code says nothing yet, so kLeftOpen is reported and OnNextModal then ends the
        // dialog.
        result = dialog->IsModal() ? kLeftOpen : dialog->GetReturnCode();
    });
    // Returns only after the modal loop has ended, which is why the script may write to the local
    // result by reference.
    Click(panel, "ID_BUTTON_IMPORT");
    return result;
}

TEST(ObjectManagerOverTheModule, ImportExportViewDeleteReimport) {
    const char* folderEnv = std::getenv("MGR_E2E_FOLDER");
    const char* toolEnv = std::getenv("MGR_E2E_TOOL");
    if (folderEnv == nullptr || toolEnv == nullptr || std::getenv("VCARD_PID") == nullptr) {
        GTEST_SKIP() << "runs from objects_e2e_test.sh inside scripts/with-virtual-card";
    }
    const std::string folder = folderEnv;
    std::vector<std::string> messages;
    mgr::SetModulePath(CSP11_MODULE_PATH);
    mgr::SetSettingsDir(folder + "/settings/");
    mgr::SetLockDir(folder + "/run/");
    mgr::SetLanguageDir(std::string(CSP11_SOURCE_DIR) + "/share/source/multilang/lang/");
    mgr::SetMessageBoxHandler([&messages](const mgr::MessageBoxRequest& r) {
        messages.push_back(std::string(r.text.utf8_str()));
        // Yes/no questions are answered with yes, so the delete confirmation lets the deletion go
        // on; other boxes get OK.
        return (r.style & wxYES_NO) != 0 ? wxYES : wxOK;
    });
    ASSERT_TRUE(wxGetApp().OnInit());
    wxSlotTree* slotTree = wxGetApp().mainFrame->slotTree;
    wxDataMgrPanel* panel = slotTree->dataMgrPanel;
    // The monitor first reports the card that was in place at start-up, and
    // the tree answers by showing the slot list: wait for that before
    // opening the object manager.
    int events = 0;
    slotTree->Bind(wxEVT_MY_CUSTOM_ON_SLOTEVENT, [&events](wxCommandEvent& e) {
        ++events;
        // Without Skip the event would stop at this counter and the tree's own handler would not
        // run.
        e.Skip();
    });
    ASSERT_TRUE(PumpUntil([&events] { return events >= 1; }));
    wxTreeCtrl* tree = panel->Tree();

    const fixtures::CertPtr alice = fixtures::MakeCert(fixtures::AliceKey());
    const std::string p12 = fixtures::WriteFile(
        folder, "alice.p12", fixtures::StandardP12(fixtures::AliceKey(), alice.get(), kP12Password));
    const std::string pem = fixtures::WriteFile(folder, "alice.pem", fixtures::Pem(alice.get()));

    // Log in on the first slot, then open its object manager.
    wxTreeItemIdValue cookie;
    const wxTreeItemId slotItem = slotTree->GetFirstChild(slotTree->rootItem, cookie);
    ASSERT_TRUE(slotItem.IsOk());
    const unsigned long slotID = dynamic_cast<wxItemData*>(slotTree->GetItemData(slotItem))->slotID;
    {
        // The size leaves out the terminating zero: 7 - 1 = 6 bytes for "123456". The copy is
        // there because LoginUser takes a writable buffer.
        unsigned char pin[sizeof(kUserPin) - 1];
        std::copy(kUserPin, kUserPin + sizeof(pin), pin);
        ASSERT_EQ(CKR_OK, GetMgr_SlotMgr()->GetSlot(slotID)->LoginUser(pin, sizeof(pin)));
    }
    wxTreeItemIdValue inner;
    // The slot's child item opens the object manager. The login comes first, so the panel is
    // filled for a logged-in user and its emptiness means that the token holds no objects to show.
    slotTree->SelectItem(slotTree->GetFirstChild(slotItem, inner));
    EXPECT_TRUE(PanelLines(tree).empty());

    ASSERT_EQ(1, ImportThroughDialog(panel, p12, kP12Password)) << (messages.empty() ? "" : messages.back());
    const std::vector<std::string> lines = PanelLines(tree);
    // One group line and three items make 4.
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ(kGroup, lines[0]);
    std::vector<std::string> items(lines.begin() + 1, lines.end());
    // The order of the items within the group is not part of the expectation, so they are sorted
    // before the comparison; the group line is checked apart.
    std::sort(items.begin(), items.end());
    EXPECT_EQ((std::vector<std::string>{"  Certificate", "  PrivateKey", "  PublicKey"}), items);

    // Export: byte-equal to openssl's DER of the fixture's certificate.
    const std::string exported = folder + "/exported.cer";
    const std::string reference = folder + "/reference.der";
    mgr::SetFileDialogHandler([exported](const mgr::FileDialogRequest&) { return wxString::FromUTF8(exported); });
    ASSERT_TRUE(Select(tree, kGroup, "Certificate"));
    Click(panel, "ID_BUTTON_EXPORT");
    const std::string convert = "openssl x509 -in '" + pem + "' -outform DER -out '" + reference + "'";
    ASSERT_EQ(0, std::system(convert.c_str()));
    const Bytes exportedBytes = ReadFile(exported);
    // Two missing files would both read as empty and compare equal, so the export must be shown to
    // hold bytes first.
    EXPECT_FALSE(exportedBytes.empty());
    EXPECT_EQ(ReadFile(reference), exportedBytes);

    // View: 13 rows, the key's size in the dump of the top row.
    int rows = -1;
    std::string keyDump;
    OnNextModal([&](wxDialog* d) {
        auto* view = dynamic_cast<wxViewValueDlg*>(d);
        rows = view->FieldList()->GetItemCount();
        // FindItem turns the row's text into its index, and ShowRow puts that row's value into the
        // text control read next.
        view->ShowRow(view->FieldList()->FindItem(-1, "PUBLIC KEY"));
        keyDump = std::string(view->ValueText()->GetValue().utf8_str());
    });
    // Works on the certificate selected for the export; nothing has changed the selection since.
    Click(panel, "ID_BUTTON_VIEW");
    EXPECT_EQ(13, rows);
    EXPECT_NE(std::string::npos, keyDump.find("RSA (2048 bits)")) << keyDump;

    // Delete the group; pkcs11-tool then finds none of its objects.
    messages.clear();
    ASSERT_TRUE(Select(tree, kGroup));
    Click(panel, "ID_BUTTON_DELETE");
    // The vector fixes the order as well: the question comes first, then the report of success.
    EXPECT_EQ((std::vector<std::string>{"Are you sure to delete it?", "Delete data successfully!"}), messages);
    EXPECT_TRUE(PanelLines(tree).empty());
    const std::string listing = folder + "/listing.txt";
    // The tool is a separate process with its own login, so it tells what the token holds and not
    // what the panel shows. Both output streams go to the listing, which is printed if a check
    // fails.
    const std::string list = std::string(toolEnv) + " --login --pin " + kUserPin + " -O > '" + listing + "' 2>&1";
    EXPECT_EQ(0, std::system(list.c_str())) << ReadText(listing);
    EXPECT_EQ(std::string::npos, ReadText(listing).find("Alice")) << ReadText(listing);

    // The certificate imports again, now as a .cer file.
    const std::string cer = fixtures::WriteFile(folder, "alice.cer", fixtures::Der(alice.get()));
    messages.clear();
    // The deletion above has taken the same certificate off the token, so this import meets no
    // duplicate. The password is empty because a .cer file needs none.
    EXPECT_EQ(1, ImportThroughDialog(panel, cer, "")) << (messages.empty() ? "" : messages.back());
    // A .cer file carries no private key, so the group now has a single item.
    EXPECT_EQ((std::vector<std::string>{kGroup, "  Certificate"}), PanelLines(tree));

    // The program itself would end with _Exit here; stop the threads that
    // read the model instead.
    EXPECT_TRUE(StopTimeOutThreads(std::chrono::seconds(10)));
    GetMgr_SlotMgr()->stopMonitor = true;
    const bool failed = ::testing::Test::HasFailure();
    printf("%s\n", failed ? "[  FAILED  ] object manager over the module" : "[  PASSED  ] object manager over the module");
    // _exit neither flushes stdio nor runs destructors, so the verdict has to be written out here.
    // The folder was handed in through the environment and is left in place.
    fflush(nullptr);
    _exit(failed ? 1 : 0);
}

}  // namespace
