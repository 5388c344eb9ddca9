// The object manager panel: a token's objects in a tree grouped by CKA_ID
// (one group per identifier, named after its certificate when there is
// one), and the Import, Export, View and Delete buttons. It also keeps the
// DER values of the token's certificates, against which the import
// refuses duplicates.
#ifndef MGR_UI_DATA_MGR_PANEL_H
#define MGR_UI_DATA_MGR_PANEL_H

#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>
#include <wx/panel.h>
#include <wx/treectrl.h>

#include "mgr/mgr_slot.h"

// Item data of a group or object item: a copy of the object's entry, since
// the model's list is emptied by the monitor thread and rebuilt by
// LoadTokenData while the tree still shows it.
class wxCertTreeItemData : public wxTreeItemData {
public:
    explicit wxCertTreeItemData(const MGR_P11_OBJ& object) : obj(object) {}
    ~wxCertTreeItemData() override = default;

    MGR_P11_OBJ obj;
};

class wxDataMgrPanel : public wxPanel {
public:
    explicit wxDataMgrPanel(wxWindow* parent);
    ~wxDataMgrPanel() override = default;

    bool ShowDataContent(unsigned long slotID);
    void SetImportBtnStat(unsigned long slotID);
    bool AddListCtrlHeader();
    void CreateImageList();
    bool GetDisplayName(CK_OBJECT_HANDLE certificate, std::string& name);
    bool GetCertValue(unsigned long slotID, CK_OBJECT_HANDLE certificate);
    bool GetCertValue(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate);
    void AddCertValue2Map();
    void EraseCertValueFromMap();
    void CreateRootItem(CMgr_Slot* slot, const MGR_P11_OBJ& certificate);
    void Insert2Tree(unsigned long slotID, CMgr_Slot* slot, const MGR_P11_OBJ& object);

    void OnTreeSelChanged(wxTreeEvent& event);
    void OnButtonImportCert(wxCommandEvent& event);
    void OnButtonExportCert(wxCommandEvent& event);
    void OnButtonViewValue(wxCommandEvent& event);
    void OnButtonDelete(wxCommandEvent& event);

    wxTreeCtrl* Tree() const { return tree; }
    wxWindow* ImportButton() const { return importButton; }
    wxWindow* ExportButton() const { return exportButton; }
    wxWindow* ViewButton() const { return viewButton; }
    wxWindow* DeleteButton() const { return deleteButton; }
    const std::vector<std::vector<unsigned char>>& CertValues() const { return certValues; }

private:
    wxCertTreeItemData* ItemData(const wxTreeItemId& item) const;
    bool IsGroup(const wxTreeItemId& item) const;
    // The group whose identifier equals id byte for byte, or an invalid id.
    wxTreeItemId FindGroup(const std::vector<unsigned char>& id) const;
    void SelectFirstGroup();
    void UpdateSelectionButtons();
    void Message(const wxString& text);
    void FocusSlotTree();

    wxWindow* parent;
    unsigned long slotID = 0;
    wxTreeCtrl* tree = nullptr;
    std::vector<std::vector<unsigned char>> certValues;
    std::vector<unsigned char> curCertValue;
    wxTreeItemId groupItem;
    wxTreeItemId rootItem;
    wxWindow* importButton = nullptr;
    wxWindow* exportButton = nullptr;
    wxWindow* viewButton = nullptr;
    wxWindow* deleteButton = nullptr;
    wxWindow* certLabel = nullptr;
    bool importAllowed = false;

    wxDECLARE_EVENT_TABLE();
};

// Registers the panel's layout.
void InitDataMgrPanel();

#endif  // MGR_UI_DATA_MGR_PANEL_H
