/*
 * Shows the objects of one slot's token as groups with object items below them, and runs the
 * buttons on the selected item. ShowDataContent is the way in: it stores the slot, reloads the
 * model's objects, builds the tree and collects the certificate values. The import and delete
 * handlers work on that stored slot and check token and login state afresh, since either may have
 * changed since the buttons were set. Certificate values pass through curCertValue: GetCertValue
 * fills it, then AddCertValue2Map or EraseCertValueFromMap consumes and clears it.
 */
#include "mgr_ui/data_mgr_panel.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <openssl/x509.h>
#include <wx/filedlg.h>
#include <wx/imaglist.h>
#include <wx/xrc/xmlres.h>

#include "mgr/imppk12/imppk12.h"
#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/data_icons.h"
#include "mgr_ui/import_cert_dlg.h"
#include "mgr_ui/layouts.h"
#include "mgr_ui/object_attrs.h"
#include "mgr_ui/slot_tree.h"
#include "mgr_ui/view_value_dlg.h"
#include "share/source/multilang/wx_multilang.h"

MGR_UI_EMBEDDED_LAYOUT(DataMgrPanel);

namespace {

constexpr int kIconSize = 16;
// The tree control takes an image index of -1 as "no icon".
constexpr int kNoImage = -1;

// These are positions in the tree's image list, so they have to follow the order of the Add calls
// in CreateImageList.
enum DataImage : int {
    kImageGroup = 0,
    kImageCert = 1,
    kImagePubKey = 2,
    kImagePriKey = 3,
};

const char kExportWildcard[] = "Cert files (*.cer)|*.cer";
// The extension of the proposed file name. A name of the extension alone
// would get the filter's extension added once more ("x.cer.cer"), so a base
// name goes before it, which the file chooser selects for typing over.
const char kExportExtension[] = ".cer";

// Lets a unique_ptr release the certificate on each return path of GetDisplayName.
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};

// Gives the object items their labels and, for a certificate, the base of the proposed export file
// name.
wxString ObjectText(CK_OBJECT_CLASS objClass) {
    switch (objClass) {
    case CKO_CERTIFICATE:
        return __(10130, "Certificate");
    case CKO_PUBLIC_KEY:
        return __(10131, "PublicKey");
    case CKO_PRIVATE_KEY:
        return __(10132, "PrivateKey");
    default:
        return __(10133, "Data");
    }
}

int ObjectImage(CK_OBJECT_CLASS objClass) {
    switch (objClass) {
    case CKO_CERTIFICATE:
        return kImageCert;
    case CKO_PUBLIC_KEY:
        return kImagePubKey;
    case CKO_PRIVATE_KEY:
        return kImagePriKey;
    default:
        return kNoImage;
    }
}

}  // namespace

void InitDataMgrPanel() { RegisterEmbeddedLayout("DataMgrPanel.xrc", kXrc_DataMgrPanel, kXrc_DataMgrPanel_size); }

wxBEGIN_EVENT_TABLE(wxDataMgrPanel, wxPanel)
    EVT_TREE_SEL_CHANGED(XRCID("ID_TREECTRL_DATACONTENT"), wxDataMgrPanel::OnTreeSelChanged)
    EVT_BUTTON(XRCID("ID_BUTTON_IMPORT"), wxDataMgrPanel::OnButtonImportCert)
    EVT_BUTTON(XRCID("ID_BUTTON_EXPORT"), wxDataMgrPanel::OnButtonExportCert)
    EVT_BUTTON(XRCID("ID_BUTTON_VIEW"), wxDataMgrPanel::OnButtonViewValue)
    EVT_BUTTON(XRCID("ID_BUTTON_DELETE"), wxDataMgrPanel::OnButtonDelete)
wxEND_EVENT_TABLE()

wxDataMgrPanel::wxDataMgrPanel(wxWindow* parentWindow) : parent(parentWindow) {
    wxXmlResource::Get()->LoadPanel(this, parentWindow, "ID_DIALOG_DATAMGR");
    wx_ml_loadDlgStr(this);
    // The pointers have to be looked up after the layout is loaded and before AddListCtrlHeader
    // and CreateImageList, which use them. A control missing from the layout leaves a null
    // pointer, which those two skip.
    tree = dynamic_cast<wxTreeCtrl*>(FindWindow(XRCID("ID_TREECTRL_DATACONTENT")));
    importButton = FindWindow(XRCID("ID_BUTTON_IMPORT"));
    exportButton = FindWindow(XRCID("ID_BUTTON_EXPORT"));
    viewButton = FindWindow(XRCID("ID_BUTTON_VIEW"));
    deleteButton = FindWindow(XRCID("ID_BUTTON_DELETE"));
    certLabel = FindWindow(XRCID("wxID_CERT_STATIC"));
    AddListCtrlHeader();
    for (wxWindow* button : {importButton, exportButton, viewButton, deleteButton}) {
        if (button != nullptr) {
            button->Disable();
        }
    }
    importAllowed = false;
    CreateImageList();
}

bool wxDataMgrPanel::AddListCtrlHeader() {
    const std::pair<wxWindow*, wxString> texts[] = {
        {certLabel, __(10150, "Your Certificates:")}, {importButton, __(10151, "Import")},
        {exportButton, __(10152, "Export")},          {viewButton, __(10153, "View")},
        {deleteButton, __(10154, "Delete")},
    };
    for (const auto& [window, text] : texts) {
        if (window != nullptr) {
            window->SetLabel(text);
        }
    }
    return true;
}

void wxDataMgrPanel::CreateImageList() {
    if (tree == nullptr) {
        return;
    }
    // A list the tree already has is emptied and refilled, so a repeated call does not shift the
    // indices.
    wxImageList* images = tree->GetImageList();
    const bool made = images == nullptr;
    if (made) {
        images = new wxImageList(kIconSize, kIconSize, true, 1);
    }
    images->RemoveAll();
    images->Add(wxBitmap(data_rootdata_xpm));
    images->Add(wxBitmap(data_cert_xpm));
    images->Add(wxBitmap(data_pubkey_xpm));
    images->Add(wxBitmap(data_prikey_xpm));
    if (made) {
        // AssignImageList hands the list over to the tree, which then deletes it. It is called
        // just for a list made here, as the tree already holds any other.
        tree->AssignImageList(images);
    }
}

// Gives null for an invalid item and for one without data, such as the hidden "ROOT" item, so
// callers test the result instead of the item.
wxCertTreeItemData* wxDataMgrPanel::ItemData(const wxTreeItemId& item) const {
    return item.IsOk() ? dynamic_cast<wxCertTreeItemData*>(tree->GetItemData(item)) : nullptr;
}

// Level decides, not data: a group is a direct child of the root, and the objects sit one level
// deeper. Group items carry an object's entry too, so the data alone cannot tell them apart.
bool wxDataMgrPanel::IsGroup(const wxTreeItemId& item) const {
    return item.IsOk() && rootItem.IsOk() && item != rootItem && tree->GetItemParent(item) == rootItem;
}

wxTreeItemId wxDataMgrPanel::FindGroup(const std::vector<unsigned char>& id) const {
    if (!rootItem.IsOk()) {
        return wxTreeItemId();
    }
    wxTreeItemIdValue cookie;
    for (wxTreeItemId g = tree->GetFirstChild(rootItem, cookie); g.IsOk(); g = tree->GetNextChild(rootItem, cookie)) {
        const wxCertTreeItemData* data = ItemData(g);
        // Two empty identifiers compare equal, so objects without an identifier share one group.
        if (data != nullptr && data->obj.id == id) {
            return g;
        }
    }
    return wxTreeItemId();
}

void wxDataMgrPanel::Message(const wxString& text) {
    mgr::ShowMessageBox(text, __(133, "Vellamore PKI Manager(User)"), wxOK, this);
}

void wxDataMgrPanel::FocusSlotTree() {
    if (g_SlotsTree != nullptr) {
        g_SlotsTree->SetFocus();
    }
}

// Sets importAllowed from the slot's login state; the delete button's rule depends on it later.
// ShowDataContent calls this while it holds the slot manager's lock, so the lock has to allow
// being taken again by the same thread.
void wxDataMgrPanel::SetImportBtnStat(unsigned long slot) {
    bool loggedIn = false;
    {
        auto lock = CMgr_SlotMgr::Lock();
        CMgr_Slot* model = GetMgr_SlotMgr()->GetSlot(slot);
        if (model == nullptr) {
            return;
        }
        loggedIn = model->IsLoginAsUser();
    }
    importAllowed = loggedIn;
    importButton->Enable(loggedIn);
    // Logging out turns Delete off at once. Logging in does not turn it on here, because that also
    // needs a suitable selection, which UpdateSelectionButtons checks.
    if (!loggedIn) {
        deleteButton->Disable();
    }
}

bool wxDataMgrPanel::ShowDataContent(unsigned long slot) {
    // Held to the end of the function, as model and its object list are used throughout.
    auto lock = CMgr_SlotMgr::Lock();
    CMgr_Slot* model = GetMgr_SlotMgr()->GetSlot(slot);
    if (model == nullptr) {
        return false;
    }
    // Has to be set before the groups are made: CreateRootItem names them through GetDisplayName,
    // which opens its session on this member.
    slotID = slot;
    // Clearing comes before the checks below, so an early return leaves an empty tree and not
    // another slot's objects. The old root id is dropped with the items it referred to.
    tree->DeleteAllItems();
    rootItem = wxTreeItemId();
    if (g_SlotsTree == nullptr) {
        return false;
    }
    const wxTreeItemId selected = g_SlotsTree->GetSelection();
    if (!selected.IsOk() || g_SlotsTree->GetItemData(selected) == nullptr) {
        return false;
    }
    // Runs before the token check, so Import follows the login state even when nothing is listed,
    // and importAllowed is current when Delete is set at the end.
    SetImportBtnStat(slot);
    if (!model->tokenPresent || !model->tokenRecognised) {
        return false;
    }
    model->LoadTokenData();
    certValues.clear();
    tree->DeleteAllItems();
    rootItem = tree->AddRoot("ROOT");
    // The copies keep the tree's data valid whatever later happens to the
    // model's list.
    const std::vector<MGR_P11_OBJ> objects(model->objects.begin(), model->objects.end());
    // Certificates go first so that they name the groups whatever the order of the list. If a
    // private key with identifier 01 precedes its certificate, the group still gets the
    // certificate's name; the second pass then puts both objects under it.
    for (const MGR_P11_OBJ& object : objects) {
        if (object.objClass == CKO_CERTIFICATE) {
            CreateRootItem(model, object);
            if (GetCertValue(slot, object.handle)) {
                AddCertValue2Map();
            }
        }
    }
    for (const MGR_P11_OBJ& object : objects) {
        Insert2Tree(slot, model, object);
    }
    wxTreeItemIdValue cookie;
    for (wxTreeItemId g = tree->GetFirstChild(rootItem, cookie); g.IsOk(); g = tree->GetNextChild(rootItem, cookie)) {
        tree->Expand(g);
    }
    SelectFirstGroup();
    // A group is selected now, if there is one, and a group can be neither exported nor viewed.
    // Delete needs a group to exist and a login.
    exportButton->Disable();
    viewButton->Disable();
    wxTreeItemIdValue first;
    deleteButton->Enable(tree->GetFirstChild(rootItem, first).IsOk() && importAllowed);
    return true;
}

void wxDataMgrPanel::SelectFirstGroup() {
    if (!rootItem.IsOk()) {
        return;
    }
    wxTreeItemIdValue cookie;
    const wxTreeItemId first = tree->GetFirstChild(rootItem, cookie);
    if (first.IsOk()) {
        tree->SelectItem(first);
    }
}

void wxDataMgrPanel::CreateRootItem(CMgr_Slot*, const MGR_P11_OBJ& certificate) {
    // The first certificate with an identifier names the group. A later one with the same
    // identifier adds no group, but still gets its own item from Insert2Tree.
    if (FindGroup(certificate.id).IsOk()) {
        return;
    }
    std::string name;
    // The result is not checked: a certificate that cannot be read or parsed still gets its group,
    // with whatever is in name, which starts empty.
    GetDisplayName(certificate.handle, name);
    tree->AppendItem(rootItem, wxString::FromUTF8(name), kImageGroup, kImageGroup,
                     new wxCertTreeItemData(certificate));
}

void wxDataMgrPanel::Insert2Tree(unsigned long, CMgr_Slot* slot, const MGR_P11_OBJ& object) {
    // The standard class values run data 0, certificate 1, public key 2, private key 3, so this
    // leaves out secret keys (4) and everything above.
    if (object.objClass > CKO_PRIVATE_KEY) {
        return;
    }
    groupItem = FindGroup(object.id);
    if (!groupItem.IsOk()) {
        if (!rootItem.IsOk()) {
            rootItem = tree->AddRoot("ROOT");
        }
        // No certificate has made a group for this identifier, so the object makes one, labelled
        // with the token's label and without an icon. The entry stored with it lets FindGroup
        // match the next object of the same identifier.
        groupItem = tree->AppendItem(rootItem, wxString::FromUTF8(slot->label), kNoImage, kNoImage,
                                     new wxCertTreeItemData(object));
    }
    const int image = ObjectImage(object.objClass);
    tree->AppendItem(groupItem, ObjectText(object.objClass), image, image, new wxCertTreeItemData(object));
}

bool wxDataMgrPanel::GetDisplayName(CK_OBJECT_HANDLE certificate, std::string& name) {
    CK_SESSION_HANDLE session = 0;
    AttrBytes der;
    if (!GetSlotSession(slotID, &session) || !ReadAttribute(p11Func, session, certificate, CKA_VALUE, der) ||
        der.empty()) {
        return false;
    }
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and der
    // keeps its own start.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert == nullptr) {
        return false;
    }
    return GetCertLabel(cert.get(), name) == 0;
}

bool wxDataMgrPanel::GetCertValue(unsigned long slot, CK_OBJECT_HANDLE certificate) {
    // Cleared before the session is requested, so that a failure cannot leave the previous
    // certificate's value to be added again.
    curCertValue.clear();
    CK_SESSION_HANDLE session = 0;
    if (!GetSlotSession(slot, &session)) {
        return false;
    }
    return GetCertValue(p11Func, session, certificate);
}

bool wxDataMgrPanel::GetCertValue(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session,
                                  CK_OBJECT_HANDLE certificate) {
    curCertValue.clear();
    return ReadAttribute(functions, session, certificate, CKA_VALUE, curCertValue);
}

void wxDataMgrPanel::AddCertValue2Map() {
    // An empty value means nothing was read, so nothing is stored.
    if (!curCertValue.empty()) {
        certValues.push_back(curCertValue);
        curCertValue.clear();
    }
}

void wxDataMgrPanel::EraseCertValueFromMap() {
    if (curCertValue.empty()) {
        return;
    }
    // Removes a single match. If the token holds the same certificate twice, the other copy's
    // value stays in the list.
    const auto it = std::find(certValues.begin(), certValues.end(), curCertValue);
    if (it != certValues.end()) {
        certValues.erase(it);
    }
    curCertValue.clear();
}

// Sets the three buttons from the selection: nothing or the root allows none, a group allows
// Delete, an object also allows View, and a certificate Export as well. Delete further needs the
// login recorded in importAllowed.
void wxDataMgrPanel::UpdateSelectionButtons() {
    exportButton->Disable();
    const wxTreeItemId item = tree->GetSelection();
    if (!item.IsOk() || item == rootItem || !rootItem.IsOk()) {
        viewButton->Disable();
        deleteButton->Disable();
        return;
    }
    deleteButton->Enable(importAllowed);
    if (IsGroup(item)) {
        viewButton->Disable();
        return;
    }
    viewButton->Enable();
    const wxCertTreeItemData* data = ItemData(item);
    exportButton->Enable(data != nullptr && data->obj.objClass == CKO_CERTIFICATE);
}

void wxDataMgrPanel::OnTreeSelChanged(wxTreeEvent&) { UpdateSelectionButtons(); }

void wxDataMgrPanel::OnButtonImportCert(wxCommandEvent&) {
    bool present = false;
    bool loggedIn = false;
    {
        auto lock = CMgr_SlotMgr::Lock();
        CMgr_Slot* model = GetMgr_SlotMgr()->GetSlot(slotID);
        if (model == nullptr || p11Func == nullptr) {
            return;
        }
        present = model->tokenPresent;
        // Asked again here because the button shows the state at the last refresh, and the login
        // may have ended since.
        loggedIn = present && model->IsLoginAsUser();
    }
    if (!present) {
        Message(__(5020, "Token is removed!"));
        return;
    }
    if (!loggedIn) {
        SetImportBtnStat(slotID);
        Message(__(5034, "Invalid session handle due to other operation."));
        return;
    }
    {
        wxImportCertDlg dialog(slotID, this, certValues);
        // A result of 1 reloads the tree, which also rebuilds certValues, so the next import
        // compares against the new certificate too.
        if (dialog.ShowModal() == 1) {
            ShowDataContent(slotID);
        }
    }
    SetImportBtnStat(slotID);
    if (!importAllowed) {
        FocusSlotTree();
    }
}

void wxDataMgrPanel::OnButtonExportCert(wxCommandEvent&) {
    const wxTreeItemId item = tree->GetSelection();
    const wxCertTreeItemData* data = ItemData(item);
    if (data == nullptr || IsGroup(item) || data->obj.objClass != CKO_CERTIFICATE) {
        return;
    }
    // The handle is copied before the file dialog opens. The tree owns the item data and frees it
    // when it is rebuilt, which can happen while the dialog handles events.
    const CK_OBJECT_HANDLE handle = data->obj.handle;
    const wxString path = mgr::ShowFileDialog(mgr::FileDialogRequest{
        this, __(873, "Select a path to export your certificate"), wxString(),
        ObjectText(CKO_CERTIFICATE) + kExportExtension, kExportWildcard, wxFD_SAVE | wxFD_OVERWRITE_PROMPT});
    if (path.empty()) {
        return;
    }
    CK_SESSION_HANDLE session = 0;
    AttrBytes der;
    if (!GetSlotSession(slotID, &session) || !ReadAttribute(p11Func, session, handle, CKA_VALUE, der)) {
        return;
    }
    // Binary mode matters: the DER bytes must reach the file without line-end translation.
    FILE* file = std::fopen(path.utf8_str(), "wb");
    if (file == nullptr) {
        Message(__(872, "Create file failed!"));
        return;
    }
    const bool written = std::fwrite(der.data(), 1, der.size(), file) == der.size();
    // A short write or a failed flush is no export.
    const bool closed = std::fclose(file) == 0;
    Message(written && closed ? __(871, "Export certificate successfully!") : __(872, "Create file failed!"));
}

void wxDataMgrPanel::OnButtonViewValue(wxCommandEvent&) {
    const wxTreeItemId item = tree->GetSelection();
    const wxCertTreeItemData* data = ItemData(item);
    if (data == nullptr || IsGroup(item) || data->obj.objClass > CKO_PRIVATE_KEY) {
        return;
    }
    // A full copy, for the same reason as in the export: the dialog below may outlive the tree
    // item.
    const MGR_P11_OBJ object = data->obj;
    // Private keys need a user login to be viewed; certificates and public keys go straight to the
    // dialog.
    if (object.objClass == CKO_PRIVATE_KEY) {
        bool loggedIn = false;
        {
            auto lock = CMgr_SlotMgr::Lock();
            CMgr_Slot* model = GetMgr_SlotMgr()->GetSlot(slotID);
            if (model == nullptr || p11Func == nullptr) {
                return;
            }
            loggedIn = model->IsLoginAsUser();
        }
        if (!loggedIn) {
            SetImportBtnStat(slotID);
            Message(__(5034, "Invalid session handle due to other operation."));
            return;
        }
    }
    wxViewValueDlg dialog(slotID, this, object);
    dialog.ShowModal();
}

void wxDataMgrPanel::OnButtonDelete(wxCommandEvent&) {
    if (!deleteButton->IsEnabled()) {
        return;
    }
    // Off for the whole operation, so a further press is ignored by the test above. Answering no
    // turns it on again; after a deletion the selection decides.
    deleteButton->Disable();
    bool loggedIn = false;
    {
        auto lock = CMgr_SlotMgr::Lock();
        CMgr_Slot* model = GetMgr_SlotMgr()->GetSlot(slotID);
        if (model == nullptr || p11Func == nullptr) {
            return;
        }
        loggedIn = model->IsLoginAsUser();
    }
    if (!loggedIn) {
        SetImportBtnStat(slotID);
        Message(__(5034, "Invalid session handle due to other operation."));
        return;
    }
    const int answer = mgr::ShowMessageBox(__(1260, "Are you sure to delete it?"),
                                           __(133, "Vellamore PKI Manager(User)"), wxYES_NO | wxCENTRE, this);
    if (answer != wxYES) {
        deleteButton->Enable();
        deleteButton->SetFocus();
        return;
    }
    // The question may stay open for a long time, so the slot, the token and the login are all
    // looked up again before anything is destroyed.
    bool present = false;
    {
        auto lock = CMgr_SlotMgr::Lock();
        CMgr_Slot* model = GetMgr_SlotMgr()->GetSlot(slotID);
        if (model == nullptr) {
            return;
        }
        present = model->tokenPresent;
        loggedIn = present && model->IsLoginAsUser();
    }
    if (!present) {
        Message(__(5020, "Token is removed!"));
        return;
    }
    if (!loggedIn) {
        SetImportBtnStat(slotID);
        Message(__(5038, "Invalid session handle due to other operation."));
        return;
    }
    const wxTreeItemId selected = tree->GetSelection();
    CK_SESSION_HANDLE session = 0;
    if (slotID == 0 || !selected.IsOk() || selected == rootItem || !GetSlotSession(slotID, &session)) {
        return;
    }
    // Destroys one object; a certificate's value leaves certValues with it,
    // so that it can be imported again.
    auto destroy = [this, session](const wxTreeItemId& item) {
        const wxCertTreeItemData* data = ItemData(item);
        if (data == nullptr) {
            return false;
        }
        // The value has to be read before the object is destroyed, as it cannot be read
        // afterwards. For keys curCertValue stays empty, which makes the erase below do nothing.
        curCertValue.clear();
        if (data->obj.objClass == CKO_CERTIFICATE) {
            GetCertValue(p11Func, session, data->obj.handle);
        }
        // On failure the value is dropped from curCertValue but stays in certValues, since the
        // certificate is still on the token.
        if (p11Func->C_DestroyObject(session, data->obj.handle) != CKR_OK) {
            curCertValue.clear();
            return false;
        }
        EraseCertValueFromMap();
        return true;
    };
    if (IsGroup(selected)) {
        wxTreeItemIdValue cookie;
        // Takes the first child anew each time, because deleting an item invalidates the position
        // kept in the cookie. Each item goes right after its object, so if the third of four
        // fails, the tree still shows the two that remain, under their group.
        for (wxTreeItemId child = tree->GetFirstChild(selected, cookie); child.IsOk();
             child = tree->GetFirstChild(selected, cookie)) {
            if (!destroy(child)) {
                Message(__(1262, "Deleted date failed!"));
                return;
            }
            tree->Delete(child);
        }
        tree->Delete(selected);
    } else {
        if (!destroy(selected)) {
            Message(__(1262, "Deleted date failed!"));
            return;
        }
        const wxTreeItemId group = tree->GetItemParent(selected);
        // A group does not stay behind empty. With a certificate and a key in it, deleting the key
        // removes one item; deleting the certificate next finds a count of 1 and removes the
        // group, which takes the last item with it.
        tree->Delete(IsGroup(group) && tree->GetChildrenCount(group, true) == 1 ? group : selected);
    }
    SelectFirstGroup();
    {
        auto lock = CMgr_SlotMgr::Lock();
        if (CMgr_Slot* model = GetMgr_SlotMgr()->GetSlot(slotID)) {
            model->RefreshTokenInfo();
        }
    }
    Message(__(1261, "Delete data successfully!"));
    FocusSlotTree();
}
