/*
 * Provides what tests on token objects share: builders for fake PKCS #11 objects, access to the
 * data panel and scripts for modal dialogs. A test puts objects on the fake token with AddObjects,
 * then OpenPanel starts the program, logs in and selects the data entry so that the panel shows
 * them. PanelLines and SelectInPanel work on the panel's tree, and TokenHolds looks at the token
 * itself. The fake's state is read and changed under its mutex. OnNextModal has to be called
 * before the dialog is opened, since showing it blocks.
 */
#include "mgr_ui/test/object_fixture.h"

#include <chrono>
#include <thread>

#include <wx/app.h>
#include <wx/toplevel.h>

#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/app.h"
#include "mgr_ui/data_mgr_panel.h"
#include "mgr_ui/slot_tree.h"
#include "testing/softhsm_token/cert_fixtures.h"

namespace mgr_ui_test {

namespace {

constexpr CK_SLOT_ID kSlot = 1;
const char kPin[] = "1234";
// Used for both total and free memory, so the token starts out as empty as far as space goes.
constexpr CK_ULONG kTokenMemory = 64 * 1024;

// Sets what all three kinds of object share: public, modifiable and stored on the token. Boolean
// attributes are a single byte, 1 or 0.
void AddBaseAttributes(fake_p11::Object& o, CK_OBJECT_CLASS cls, const std::string& label) {
    o.attributes[CKA_CLASS].value = Ulong(cls);
    o.attributes[CKA_TOKEN].value = {1};
    o.attributes[CKA_PRIVATE].value = {0};
    o.attributes[CKA_MODIFIABLE].value = {1};
    o.attributes[CKA_LABEL].value = Text(label);
}

// Looks at direct children alone and returns an invalid id when none matches, which callers test
// with IsOk.
wxTreeItemId FindChild(const wxTreeCtrl* tree, const wxTreeItemId& parent, const std::string& text) {
    wxTreeItemIdValue cookie;
    for (wxTreeItemId c = tree->GetFirstChild(parent, cookie); c.IsOk(); c = tree->GetNextChild(parent, cookie)) {
        if (std::string(tree->GetItemText(c).utf8_str()) == text) {
            return c;
        }
    }
    return wxTreeItemId();
}

}  // namespace

// Copies the value in the machine's own byte order and width, as PKCS #11 passes numbers in
// attributes. On a 64-bit little-endian system 2048 becomes 00 08 followed by six zero bytes.
Bytes Ulong(CK_ULONG value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(p, p + sizeof(value));
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The DER bytes go in unchanged as the value, while subject and issuer are plain placeholder texts
// that are not taken from the certificate.
fake_p11::Object CertObject(CK_OBJECT_HANDLE handle, const Bytes& id, const Bytes& der) {
    fake_p11::Object o;
    o.handle = handle;
    AddBaseAttributes(o, CKO_CERTIFICATE, "cert");
    o.attributes[CKA_CERTIFICATE_TYPE].value = Ulong(CKC_X_509);
    o.attributes[CKA_SUBJECT].value = Text("subject");
    o.attributes[CKA_ID].value = id;
    o.attributes[CKA_ISSUER].value = Text("issuer");
    o.attributes[CKA_SERIAL_NUMBER].value = {0x02, 0x01, 0x01};
    o.attributes[CKA_VALUE].value = der;
    o.attributes[0x804B5653].value = Text("container");
    return o;
}

fake_p11::Object KeyObject(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS cls, const Bytes& id, CK_KEY_TYPE keyType) {
    fake_p11::Object o;
    o.handle = handle;
    AddBaseAttributes(o, cls, "key");
    o.attributes[CKA_KEY_TYPE].value = Ulong(keyType);
    o.attributes[CKA_ID].value = id;
    // All usage and protection flags start at 0, so the attributes are present with a known value
    // and a test can switch on the ones it needs.
    for (CK_ATTRIBUTE_TYPE flag : {CKA_DERIVE, CKA_LOCAL, CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER,
                                   CKA_UNWRAP, CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE,
                                   CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP}) {
        o.attributes[flag].value = {0};
    }
    o.attributes[CKA_SUBJECT].value = Text("subject");
    // Any type other than CKK_EC gets the RSA attributes.
    if (keyType == CKK_EC) {
        o.attributes[CKA_ECDSA_PARAMS].value = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        o.attributes[CKA_EC_POINT].value = {0x04, 0x41, 0x04};
    } else {
        // The filler is 256 bytes long to agree with the 2048 bits stated next: 256 * 8 = 2048.
        o.attributes[CKA_MODULUS].value = Bytes(256, 0xC5);
        o.attributes[CKA_MODULUS_BITS].value = Ulong(2048);
        o.attributes[CKA_PUBLIC_EXPONENT].value = {0x01, 0x00, 0x01};
    }
    return o;
}

fake_p11::Object DataObject(CK_OBJECT_HANDLE handle, const std::string& label, const Bytes& value) {
    fake_p11::Object o;
    o.handle = handle;
    AddBaseAttributes(o, CKO_DATA, label);
    o.attributes[CKA_APPLICATION].value = Text("app");
    o.attributes[CKA_VALUE].value = value;
    return o;
}

// The key is the same for any name, so certificates made here differ in their subject but match
// one key pair.
Bytes AliceCertDer(const std::string& name) {
    fixtures::CertSpec spec;
    spec.subject = fixtures::Cn(name);
    const fixtures::CertPtr cert = fixtures::MakeCert(fixtures::AliceKey(), spec);
    return fixtures::Der(cert.get());
}

void ObjectsTest::TearDown() {
    // The base teardown runs first, so the slots still exist for whatever it does with them; the
    // slot manager is emptied last.
    ManagerTest::TearDown();
    GetMgr_SlotMgr()->Finalize();
}

// Adds to the objects already on the token. Handles are taken as given, so the caller has to keep
// them distinct.
void ObjectsTest::AddObjects(const std::vector<fake_p11::Object>& objects) {
    std::lock_guard<std::mutex> lock(Fake().mutex);
    fake_p11::Slot* slot = Fake().FindSlot(kSlot);
    ASSERT_NE(nullptr, slot);
    // Room for what the import tests add.
    slot->token.info.ulTotalPublicMemory = kTokenMemory;
    slot->token.info.ulFreePublicMemory = kTokenMemory;
    slot->token.objects.insert(slot->token.objects.end(), objects.begin(), objects.end());
}

// Returns null if start-up fails. The message handler is installed before Start, so messages from
// start-up are collected too. With loggedIn false the login is left out and the entry is selected
// all the same.
wxDataMgrPanel* ObjectsTest::OpenPanel(bool loggedIn) {
    // Confirmations are answered Yes.
    mgr::SetMessageBoxHandler([this](const mgr::MessageBoxRequest& r) {
        messages_.push_back(std::string(r.text.utf8_str()));
        // A box with Yes and No buttons gets Yes and any other gets OK, so no box waits for a
        // user.
        return (r.style & wxYES_NO) != 0 ? wxYES : wxOK;
    });
    if (!Start()) {
        ADD_FAILURE() << "start-up failed";
        return nullptr;
    }
    if (loggedIn) {
        // sizeof(kPin) counts the closing zero, so the length is 5 - 1 = 4. The PIN is copied
        // because LoginUser is given a buffer that is not const.
        unsigned char pin[sizeof(kPin) - 1];
        std::copy(kPin, kPin + sizeof(pin), pin);
        EXPECT_EQ(CKR_OK, GetMgr_SlotMgr()->GetSlot(kSlot)->LoginUser(pin, sizeof(pin)));
    }
    const wxTreeItemId data = FindItem("Data management");
    EXPECT_TRUE(data.IsOk());
    // Selecting the entry is what a user does to bring up the panel.
    Tree()->SelectItem(data);
    return Panel();
}

// Null while there is no tree, so it can be called before start-up.
wxDataMgrPanel* ObjectsTest::Panel() const { return Tree() == nullptr ? nullptr : Tree()->dataMgrPanel; }

// Gives each group on a line of its own and its items after it, indented by two spaces. Deeper
// levels are not listed, and a tree without a root gives an empty list.
std::vector<std::string> ObjectsTest::PanelLines() const {
    std::vector<std::string> lines;
    const wxTreeCtrl* tree = Panel()->Tree();
    const wxTreeItemId root = tree->GetRootItem();
    if (!root.IsOk()) {
        return lines;
    }
    wxTreeItemIdValue groups;
    for (wxTreeItemId g = tree->GetFirstChild(root, groups); g.IsOk(); g = tree->GetNextChild(root, groups)) {
        lines.push_back(std::string(tree->GetItemText(g).utf8_str()));
        wxTreeItemIdValue items;
        for (wxTreeItemId i = tree->GetFirstChild(g, items); i.IsOk(); i = tree->GetNextChild(g, items)) {
            lines.push_back("  " + std::string(tree->GetItemText(i).utf8_str()));
        }
    }
    return lines;
}

bool ObjectsTest::SelectInPanel(const std::string& path) {
    wxTreeCtrl* tree = Panel()->Tree();
    const wxTreeItemId root = tree->GetRootItem();
    if (!root.IsOk()) {
        return false;
    }
    // The text is split at the first slash: "Token 1/cert" gives the group "Token 1" and the item
    // "cert", and later slashes belong to the item. Without a slash the group itself is selected.
    const size_t slash = path.find('/');
    const std::string groupText = path.substr(0, slash);
    // Several groups may share a name (the token label): the first that
    // holds the item.
    wxTreeItemIdValue cookie;
    for (wxTreeItemId g = tree->GetFirstChild(root, cookie); g.IsOk(); g = tree->GetNextChild(root, cookie)) {
        if (std::string(tree->GetItemText(g).utf8_str()) != groupText) {
            continue;
        }
        const wxTreeItemId item = slash == std::string::npos ? g : FindChild(tree, g, path.substr(slash + 1));
        if (item.IsOk()) {
            tree->SelectItem(item);
            // A selection can be vetoed by a handler, so success is read back from the tree.
            return tree->GetSelection() == item;
        }
    }
    return false;
}

bool ObjectsTest::TokenHolds(CK_OBJECT_HANDLE handle) {
    std::lock_guard<std::mutex> lock(Fake().mutex);
    for (const fake_p11::Object& o : Fake().FindSlot(kSlot)->token.objects) {
        if (o.handle == handle) {
            return true;
        }
    }
    return false;
}

// Takes about two seconds per call, as the loop runs to its end without asking whether the dialog
// is already drawn.
void ObjectsTest::SaveDialogPng(wxDialog* dialog, const std::string& name) {
    dialog->Show();
    dialog->Raise();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        // Lets pending paint and layout events through, which would otherwise wait until the
        // script returns.
        wxGetApp().Yield(true);
        dialog->Update();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    SavePng(dialog, name);
}

void ObjectsTest::OnNextModal(std::function<void(wxDialog*)> script) {
    // The script is copied into the callback, which runs from the event loop of the dialog opened
    // next.
    wxGetApp().CallAfter([script] {
        wxDialog* dialog = nullptr;
        for (wxWindow* w : wxTopLevelWindows) {
            auto* d = dynamic_cast<wxDialog*>(w);
            if (d != nullptr && d->IsModal()) {
                // The search does not stop at the first match: with nested dialogs the last one in
                // the list is taken.
                dialog = d;
            }
        }
        if (dialog == nullptr) {
            ADD_FAILURE() << "no modal dialog is up";
            return;
        }
        script(dialog);
        // A script may have ended the dialog itself, and its return value then stands. Otherwise
        // it is closed here with kLeftOpen, or ShowModal would never return and the test would
        // hang.
        if (dialog->IsModal()) {
            dialog->EndModal(kLeftOpen);
        }
    });
}

}  // namespace mgr_ui_test
