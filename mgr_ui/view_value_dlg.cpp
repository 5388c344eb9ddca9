/*
 * Fills a two-column list with the attributes of one PKCS#11 object and dumps the selected value
 * as text. The constructor loads the layout, makes the columns and picks a request list by object
 * class; ReadObject then fetches the values and Insert2List turns them into rows. Labels come from
 * kLabels through LookUp, so a type must stand both in a request and in that table to be shown.
 * The raw bytes move into records_, and a row's item data leads ShowRow back to them.
 * InitViewValueDialog has to register the layout before a dialog is built.
 */
#include "mgr_ui/view_value_dlg.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <wx/xrc/xmlres.h>

#include "mgr/mgr_pkcs11.h"
#include "mgr_ui/byte_dump.h"
#include "mgr_ui/layouts.h"
#include "share/source/multilang/wx_multilang.h"

MGR_UI_EMBEDDED_LAYOUT(Dlg_ViewValue);

namespace {

constexpr int kColumnWidth = 200;
constexpr size_t kDumpGroup = 1;
constexpr size_t kDumpLine = 16;

// Row marks of the label table, one per list kind.
constexpr char kNo = '-';
constexpr char kVal = 'V';
constexpr char kBool = 'B';

// The order of marks is tied to the numbers of ValueListKind: a new kind needs a new column here
// and in each row of kLabels.
struct LabelRow {
    CK_ATTRIBUTE_TYPE type;
    const char* label;
    char marks[4];  // indexed by ValueListKind: certificate, public, private, data
};

// Rows are found by type, so their order does not affect the display. A requested type that has no
// row, or kNo for the kind, is read but not shown.
const LabelRow kLabels[] = {
    {CKA_CLASS, "CKA_CLASS", {kVal, kVal, kVal, kVal}},
    {CKA_TOKEN, "CKA_TOKEN", {kBool, kBool, kBool, kBool}},
    {CKA_PRIVATE, "CKA_PRIVATE", {kBool, kBool, kBool, kBool}},
    {CKA_LABEL, "CKA_LABEL", {kVal, kVal, kVal, kVal}},
    {CKA_APPLICATION, "CKA_APPLICATION", {kNo, kNo, kNo, kVal}},
    {CKA_VALUE, "CKA_VALUE", {kVal, kNo, kNo, kVal}},
    {CKA_CERTIFICATE_TYPE, "CKA_CERTIFICATE_TYPE", {kVal, kNo, kNo, kNo}},
    {CKA_ISSUER, "CKA_ISSUER", {kVal, kNo, kNo, kNo}},
    {CKA_SERIAL_NUMBER, "CKA_SERIAL_NUMBER", {kVal, kNo, kNo, kNo}},
    {CKA_KEY_TYPE, "CKA_KEY_TYPE", {kNo, kVal, kVal, kNo}},
    {CKA_SUBJECT, "CKA_SUBJECT", {kVal, kVal, kVal, kNo}},
    {CKA_ID, "CKA_ID", {kVal, kVal, kVal, kNo}},
    {CKA_SENSITIVE, "CKA_SENSITIVE", {kNo, kNo, kBool, kNo}},
    {CKA_ENCRYPT, "CKA_ENCRYPT", {kNo, kBool, kNo, kNo}},
    {CKA_DECRYPT, "CKA_DECRYPT", {kNo, kNo, kBool, kNo}},
    {CKA_WRAP, "CKA_WRAP", {kNo, kBool, kNo, kNo}},
    {CKA_UNWRAP, "CKA_UNWRAP", {kNo, kNo, kBool, kNo}},
    {CKA_SIGN, "CKA_SIGN", {kNo, kNo, kBool, kNo}},
    {CKA_SIGN_RECOVER, "CKA_SIGN_RECOVER", {kNo, kNo, kBool, kNo}},
    {CKA_VERIFY, "CKA_VERIFY", {kNo, kBool, kNo, kNo}},
    {CKA_VERIFY_RECOVER, "CKA_VERIFY_RECOVER", {kNo, kBool, kNo, kNo}},
    {CKA_DERIVE, "CKA_DERIVE", {kNo, kBool, kBool, kNo}},
    {CKA_START_DATE, "CKA_START_DATE", {kNo, kVal, kVal, kNo}},
    {CKA_END_DATE, "CKA_END_DATE", {kNo, kVal, kVal, kNo}},
    {CKA_MODULUS, "CKA_MODULUS", {kNo, kVal, kVal, kNo}},
    {CKA_MODULUS_BITS, "CKA_MODULUS_BITS", {kVal, kVal, kNo, kNo}},
    {CKA_PUBLIC_EXPONENT, "CKA_PUBLIC_EXPONENT", {kNo, kVal, kVal, kNo}},
    {CKA_EXTRACTABLE, "CKA_EXTRACTABLE", {kNo, kNo, kBool, kNo}},
    {CKA_LOCAL, "CKA_LOCAL", {kNo, kBool, kBool, kNo}},
    {CKA_NEVER_EXTRACTABLE, "CKA_NEVER_EXTRACTABLE", {kNo, kNo, kBool, kNo}},
    {CKA_ALWAYS_SENSITIVE, "CKA_ALWAYS_SENSITIVE", {kNo, kNo, kBool, kNo}},
    {CKA_MODIFIABLE, "CKA_MODIFIABLE", {kBool, kBool, kBool, kBool}},
    {CKA_ECDSA_PARAMS, "CKA_ECDSA_PARAMS", {kNo, kVal, kVal, kNo}},
    {CKA_EC_POINT, "CKA_EC_POINT", {kNo, kVal, kVal, kNo}},
    {kAttrContainerName, "CKA_CONTAINER_NAME", {kVal, kNo, kNo, kNo}},
};

// The certificate's modulus-bits row carries the key text the dialog forms.
const char kCertKeyLabel[] = "PUBLIC KEY";

// Takes the first row of the type and the mark in the kind's column; kind is not checked and must
// be 0 to 3. CKA_ENCRYPT has {kNo, kBool, kNo, kNo}: kind 1, a public key, gives a boolean row,
// while kind 2, a private key, gives an answer with listed false, as does a type outside the
// table.
AttrRowText LookUp(int kind, CK_ATTRIBUTE_TYPE type) {
    for (const LabelRow& row : kLabels) {
        if (row.type != type) {
            continue;
        }
        const char mark = row.marks[kind];
        if (mark == kNo) {
            return {};
        }
        const char* label = (kind == kListCertificate && type == CKA_MODULUS_BITS) ? kCertKeyLabel : row.label;
        return AttrRowText{true, mark == kBool, label};
    }
    return {};
}

const std::vector<CK_ATTRIBUTE_TYPE> kDataRequest = {
    CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_APPLICATION, CKA_VALUE,
};

// An EC key has no modulus and an RSA key no curve parameters, so the tail of the request follows
// the key type. Whatever is not EC takes the RSA tail.
std::vector<CK_ATTRIBUTE_TYPE> PrivateKeyRequest(bool isEC) {
    std::vector<CK_ATTRIBUTE_TYPE> types = {
        CKA_CLASS,     CKA_TOKEN,       CKA_PRIVATE,     CKA_MODIFIABLE,    CKA_LABEL,
        CKA_KEY_TYPE,  CKA_ID,          CKA_DERIVE,      CKA_LOCAL,         CKA_SUBJECT,
        CKA_SENSITIVE, CKA_DECRYPT,     CKA_SIGN,        CKA_SIGN_RECOVER,  CKA_UNWRAP,
        CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE,
    };
    if (isEC) {
        types.insert(types.end(), {CKA_ECDSA_PARAMS, CKA_EC_POINT});
    } else {
        types.insert(types.end(), {CKA_MODULUS, CKA_PUBLIC_EXPONENT});
    }
    return types;
}

// The RSA tail also asks for CKA_MODULUS_BITS, which PKCS#11 defines for public keys and not for
// private ones.
std::vector<CK_ATTRIBUTE_TYPE> PublicKeyRequest(bool isEC) {
    std::vector<CK_ATTRIBUTE_TYPE> types = {
        CKA_CLASS,   CKA_TOKEN,   CKA_PRIVATE, CKA_MODIFIABLE,     CKA_LABEL, CKA_KEY_TYPE, CKA_ID,
        CKA_DERIVE,  CKA_LOCAL,   CKA_SUBJECT, CKA_ENCRYPT,        CKA_VERIFY, CKA_VERIFY_RECOVER,
        CKA_WRAP,
    };
    if (isEC) {
        types.insert(types.end(), {CKA_ECDSA_PARAMS, CKA_EC_POINT});
    } else {
        types.insert(types.end(), {CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT});
    }
    return types;
}

const std::vector<CK_ATTRIBUTE_TYPE> kCertRequest = {
    CKA_CLASS,  CKA_TOKEN,  CKA_PRIVATE,       CKA_MODIFIABLE, CKA_LABEL,          CKA_CERTIFICATE_TYPE,
    CKA_SUBJECT, CKA_ID,    CKA_ISSUER,        CKA_SERIAL_NUMBER, CKA_VALUE,       kAttrContainerName,
};
// Position of CKA_VALUE in kCertRequest, counted from 0. If a type is added or removed before it,
// this number must change too, or the key text would be parsed from another attribute.
constexpr size_t kCertValueIndex = 10;

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};

}  // namespace

AttrRowText CreateDataItemText(CK_ATTRIBUTE_TYPE type) { return LookUp(kListData, type); }
AttrRowText CreatePriKeyItemText(CK_ATTRIBUTE_TYPE type) { return LookUp(kListPrivateKey, type); }
AttrRowText CreatePubKeyItemText(CK_ATTRIBUTE_TYPE type) { return LookUp(kListPublicKey, type); }
AttrRowText CreateX509CertItemText(CK_ATTRIBUTE_TYPE type) { return LookUp(kListCertificate, type); }

std::string CertPublicKeyText(const AttrBytes& der) {
    // d2i_X509 moves the pointer it is given past what it parsed, so it gets a local one. An empty
    // value is not parsed and ends as "UnKnown".
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> cert(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert == nullptr) {
        return "UnKnown";
    }
    // The key still belongs to the certificate: it must not be freed here and is valid only while
    // cert lives.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        return "UnKnown";
    }
    return "RSA (" + std::to_string(EVP_PKEY_get_bits(key)) + " bits)";
}

void InitViewValueDialog() {
    RegisterEmbeddedLayout("Dlg_ViewValue.xrc", kXrc_Dlg_ViewValue, kXrc_Dlg_ViewValue_size);
}

// XRCID runs here during static initialisation, before the layout is loaded. It gives the same
// number for a name each time, so the entries match the controls created later.
wxBEGIN_EVENT_TABLE(wxViewValueDlg, wxDialog)
    EVT_BUTTON(wxID_OK, wxViewValueDlg::OnButtonOK)
    EVT_LIST_ITEM_SELECTED(XRCID("ID_LISTCTRL_FIELD"), wxViewValueDlg::OnItemSelected)
wxEND_EVENT_TABLE()

wxViewValueDlg::wxViewValueDlg(unsigned long slotID, wxWindow* parent, const MGR_P11_OBJ& object)
    : slotID_(slotID), parent_(parent), object_(object) {
    // Creates the window and its controls, so the FindWindow calls must follow it. A list or text
    // control that is missing or of another class leaves a null pointer, which the methods using
    // it check for.
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_VIEWVALUE");
    wx_ml_loadDlgStr(this);
    KeepClientSize(this);
    fieldList_ = dynamic_cast<wxListCtrl*>(FindWindow(XRCID("ID_LISTCTRL_FIELD")));
    valueText_ = dynamic_cast<wxTextCtrl*>(FindWindow(XRCID("ID_TEXTCTRL_VALUE")));
    okButton_ = FindWindow(XRCID("wxID_OK"));
    if (valueText_ != nullptr) {
        // The dump pads its columns with blanks: they line up only when
        // every character is as wide as the next.
        valueText_->SetFont(
            wxFont(wxFontInfo(valueText_->GetFont().GetPointSize()).Family(wxFONTFAMILY_TELETYPE)));
    }
    // Has to come before the rows: it clears the list and makes column 1, into which Insert2List
    // writes.
    InitListHeader();

    bool isEC = false;
    switch (object_.objClass) {
    case CKO_DATA:
        SetTitle("Data");
        GetDataObjValue();
        break;
    case CKO_CERTIFICATE:
        SetTitle("Certificate");
        GetX509CertObjValue();
        break;
    case CKO_PUBLIC_KEY:
        SetTitle("Public Key");
        // The key type decides what to ask for, so it is read first. If that fails, the title is
        // set but the list stays empty.
        if (IsECCObj(&isEC)) {
            GetPubObjValue(isEC);
        }
        break;
    case CKO_PRIVATE_KEY:
        SetTitle("Private Key");
        if (IsECCObj(&isEC)) {
            GetPrvObjValue(isEC);
        }
        break;
    default:
        SetTitle("Another Data");
        break;
    }
}

void wxViewValueDlg::InitListHeader() {
    if (fieldList_ == nullptr) {
        return;
    }
    fieldList_->ClearAll();
    fieldList_->InsertColumn(0, __(10137, "Type"), wxLIST_FORMAT_LEFT, kColumnWidth);
    fieldList_->InsertColumn(1, __(10136, "Value"), wxLIST_FORMAT_LEFT, kColumnWidth);
}

// ShowModal returns this 1 to the opener, not wxID_OK.
void wxViewValueDlg::OnButtonOK(wxCommandEvent&) { EndModal(1); }

void wxViewValueDlg::OnItemSelected(wxListEvent& event) { ShowRow(event.GetIndex()); }

void wxViewValueDlg::ShowRow(long row) {
    if (valueText_ == nullptr || fieldList_ == nullptr) {
        return;
    }
    const bool inList = row >= 0 && row < fieldList_->GetItemCount();
    // Goes by item data because rows stand in the reverse order of records_. For a data object
    // with its seven attributes, row 0 is CKA_VALUE with record 6 and row 6 is CKA_CLASS with
    // record 0. A row outside the list gets records_.size(), which fails the next test and clears
    // the text.
    const size_t record = inList ? static_cast<size_t>(fieldList_->GetItemData(row)) : records_.size();
    if (record >= records_.size()) {
        valueText_->Clear();
        return;
    }
    const AttrBytes& value = records_[record];
    valueText_->SetValue(wxString::FromUTF8(nByteToStr(value.size(), value.data(), kDumpGroup, kDumpLine)));
}

// The session is looked up on each call and not kept. False means no session or a failed read, and
// the callers then add no rows.
bool wxViewValueDlg::ReadObject(const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<AttrBytes>& values) {
    CK_SESSION_HANDLE session = 0;
    if (!GetSlotSession(slotID_, &session)) {
        return false;
    }
    return ReadAttributes(p11Func, session, object_.handle, types, values);
}

// The result tells whether the key type could be read, not whether the key is EC; that goes into
// isEC, which is false on failure.
bool wxViewValueDlg::IsECCObj(bool* isEC) {
    *isEC = false;
    std::vector<AttrBytes> values;
    if (!ReadObject({CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_KEY_TYPE}, values)) {
        return false;
    }
    // Starting from 0, which is CKK_RSA, a short value leaves the other bytes zero and an empty
    // one counts as not EC. The min keeps a long value from overrunning the variable. Index 3 is
    // the place of CKA_KEY_TYPE in the request above.
    CK_KEY_TYPE keyType = 0;
    std::memcpy(&keyType, values[3].data(), std::min(values[3].size(), sizeof(keyType)));
    *isEC = keyType == CKK_EC;
    return true;
}

void wxViewValueDlg::GetDataObjValue() {
    std::vector<AttrBytes> values;
    if (ReadObject(kDataRequest, values)) {
        Insert2List(kListData, kDataRequest, values);
    }
}

void wxViewValueDlg::GetPrvObjValue(bool isEC) {
    const std::vector<CK_ATTRIBUTE_TYPE> types = PrivateKeyRequest(isEC);
    std::vector<AttrBytes> values;
    if (ReadObject(types, values)) {
        Insert2List(kListPrivateKey, types, values);
    }
}

void wxViewValueDlg::GetPubObjValue(bool isEC) {
    const std::vector<CK_ATTRIBUTE_TYPE> types = PublicKeyRequest(isEC);
    std::vector<AttrBytes> values;
    if (ReadObject(types, values)) {
        Insert2List(kListPublicKey, types, values);
    }
}

void wxViewValueDlg::GetX509CertObjValue() {
    std::vector<AttrBytes> values;
    if (!ReadObject(kCertRequest, values)) {
        return;
    }
    std::vector<CK_ATTRIBUTE_TYPE> types = kCertRequest;
    // Must be formed before Insert2List, which moves the values away.
    const std::string keyText = CertPublicKeyText(values[kCertValueIndex]);
    // Here the type is not read from the token but carries the key text. Type and value are
    // appended as a pair, which keeps the two vectors in step, and being last the pair becomes the
    // top row.
    types.push_back(CKA_MODULUS_BITS);
    values.emplace_back(keyText.begin(), keyText.end());
    Insert2List(kListCertificate, types, values);
}

void wxViewValueDlg::Insert2List(int kind, const std::vector<CK_ATTRIBUTE_TYPE>& types,
                                 std::vector<AttrBytes>& values) {
    if (fieldList_ == nullptr) {
        return;
    }
    // Each row goes on top, so the list shows the request order reversed.
    const long top = 0;
    for (size_t i = 0; i < types.size() && i < values.size(); ++i) {
        const AttrRowText text = LookUp(kind, types[i]);
        if (!text.listed) {
            continue;
        }
        const long row = fieldList_->InsertItem(top, text.label);
        if (text.boolean) {
            // An empty value shows as FALSE. This has to be read before the move below takes the
            // bytes out of values[i].
            const bool set = !values[i].empty() && values[i][0] != 0;
            fieldList_->SetItem(row, 1, set ? "TRUE" : "FALSE");
        }
        records_.push_back(std::move(values[i]));
        // Later insertions push this row down, but its item data goes with it, so the index stays
        // right. Unlisted attributes take no record, so the index can be smaller than i.
        fieldList_->SetItemData(row, static_cast<long>(records_.size() - 1));
    }
}
