// A manager over the fake module whose first token holds scripted objects,
// with the object manager panel at hand and a way to drive modal dialogs.
#ifndef MGR_UI_TEST_OBJECT_FIXTURE_H
#define MGR_UI_TEST_OBJECT_FIXTURE_H

#include <functional>
#include <string>
#include <vector>

#include <wx/dialog.h>

#include "mgr_ui/test/ui_fixture.h"

class wxDataMgrPanel;

namespace mgr_ui_test {

using Bytes = fake_p11::Bytes;

Bytes Ulong(CK_ULONG value);
Bytes Text(const std::string& text);

// Objects carrying every attribute the value dialog asks for.
fake_p11::Object CertObject(CK_OBJECT_HANDLE handle, const Bytes& id, const Bytes& der);
fake_p11::Object KeyObject(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS cls, const Bytes& id,
                           CK_KEY_TYPE keyType = CKK_RSA);
fake_p11::Object DataObject(CK_OBJECT_HANDLE handle, const std::string& label, const Bytes& value);

// The DER certificate of Alice's key, issued by "Example CA" (or to name).
Bytes AliceCertDer(const std::string& name = "Alice");

class ObjectsTest : public ManagerTest {
protected:
    // Also lets the model go, so that nothing of it outlives the last test.
    void TearDown() override;

    // The objects go onto slot 1's token before start-up.
    void AddObjects(const std::vector<fake_p11::Object>& objects);
    // Starts the manager, logs the user in when asked, and selects slot 1's
    // "Data management" item, which fills the panel.
    wxDataMgrPanel* OpenPanel(bool loggedIn = true);
    wxDataMgrPanel* Panel() const;
    // The panel's groups and their items as indented texts.
    std::vector<std::string> PanelLines() const;
    // Selects a group ("Group") or an item ("Group/Item", the first match).
    bool SelectInPanel(const std::string& path);
    bool TokenHolds(CK_OBJECT_HANDLE handle);

    // Shows a dialog and lets the X server draw it before its picture.
    void SaveDialogPng(wxDialog* dialog, const std::string& name);

    // Runs script inside the next modal loop; a dialog the script leaves
    // open is ended with kLeftOpen. Fails the test when no dialog comes up.
    static constexpr int kLeftOpen = 4242;
    void OnNextModal(std::function<void(wxDialog*)> script);
};

}  // namespace mgr_ui_test

#endif  // MGR_UI_TEST_OBJECT_FIXTURE_H
