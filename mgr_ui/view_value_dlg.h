// The attributes of one token object: one row per attribute (its PKCS#11
// name, TRUE or FALSE for booleans) and a hex dump of the selected row's
// value. Read with C_GetAttributeValue in the slot model's session; any
// failure leaves the list empty.
#ifndef MGR_UI_VIEW_VALUE_DLG_H
#define MGR_UI_VIEW_VALUE_DLG_H

#include <vector>

#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include "mgr/mgr_slot.h"
#include "mgr_ui/object_attrs.h"

// Label-table kinds of Insert2List.
enum ValueListKind : int {
    kListCertificate = 0,
    kListPublicKey = 1,
    kListPrivateKey = 2,
    kListData = 3,
};

// Vendor attribute: the key container an object belongs to.
constexpr CK_ATTRIBUTE_TYPE kAttrContainerName = 0x804B5653;

// One row's answer of a label table.
struct AttrRowText {
    bool listed = false;
    bool boolean = false;
    const char* label = "";
};

AttrRowText CreateDataItemText(CK_ATTRIBUTE_TYPE type);
AttrRowText CreatePriKeyItemText(CK_ATTRIBUTE_TYPE type);
AttrRowText CreatePubKeyItemText(CK_ATTRIBUTE_TYPE type);
AttrRowText CreateX509CertItemText(CK_ATTRIBUTE_TYPE type);

// "RSA (<bits> bits)" for a DER certificate with an RSA key, else "UnKnown".
std::string CertPublicKeyText(const AttrBytes& der);

class wxViewValueDlg : public wxDialog {
public:
    // The dialog keeps its own copy of the object: the model's list may be
    // rebuilt or emptied while it is open.
    wxViewValueDlg(unsigned long slotID, wxWindow* parent, const MGR_P11_OBJ& object);
    ~wxViewValueDlg() override = default;

    void OnButtonOK(wxCommandEvent& event);
    void OnItemSelected(wxListEvent& event);

    void InitListHeader();
    bool IsECCObj(bool* isEC);
    void GetDataObjValue();
    void GetPrvObjValue(bool isEC);
    void GetPubObjValue(bool isEC);
    void GetX509CertObjValue();
    void Insert2List(int kind, const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<AttrBytes>& values);

    wxListCtrl* FieldList() const { return fieldList_; }
    wxTextCtrl* ValueText() const { return valueText_; }
    // Shows the dump of a row as a selection would.
    void ShowRow(long row);

private:
    bool ReadObject(const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<AttrBytes>& values);

    unsigned long slotID_;
    wxWindow* parent_;
    wxListCtrl* fieldList_ = nullptr;
    wxTextCtrl* valueText_ = nullptr;
    wxWindow* okButton_ = nullptr;
    MGR_P11_OBJ object_;
    // Row records: each row's item data is its index here.
    std::vector<AttrBytes> records_;

    wxDECLARE_EVENT_TABLE();
};

// Registers the dialog's layout.
void InitViewValueDialog();

#endif  // MGR_UI_VIEW_VALUE_DLG_H
