// The import dialog behind the object manager's Import button: the user
// picks a certificate file (and types the password of a PKCS#12 file); OK
// runs the import engine chosen by the file's extension and turns its
// result into a message, or ends the dialog with 1 after an import.
#ifndef MGR_UI_IMPORT_CERT_DLG_H
#define MGR_UI_IMPORT_CERT_DLG_H

#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/textctrl.h>

// Extension of a path: from its last "." to the end, dot included; empty
// without a ".".
std::string PathExtension(const std::string& path);

// The message for a non-zero import result (text already looked up); the
// numbers fill the key-size message.
struct ImportMessage {
    wxString text;
    bool clearPassword = false;
    bool endDialog = false;  // ends with 0
};
ImportMessage ImportResultMessage(int result, bool tokenPresent, unsigned long rsaMinBits, unsigned long rsaMaxBits);

class wxImportCertDlg : public wxDialog {
public:
    wxImportCertDlg(unsigned long slotID, wxWindow* parent, std::vector<std::vector<unsigned char>> existing);
    ~wxImportCertDlg() override;

    void OnButtonSelPath(wxCommandEvent& event);
    void OnButtonOK(wxCommandEvent& event);

    wxTextCtrl* PathField() const { return pathField_; }
    wxTextCtrl* PasswordField() const { return passwordField_; }
    wxWindow* PasswordLabel() const { return passwordLabel_; }
    wxWindow* OkButton() const { return okButton_; }

private:
    void Message(const wxString& text);
    void ClearPassword();

    wxWindow* parent_;
    unsigned long slotID_;
    std::vector<std::vector<unsigned char>> certValues_;
    wxWindow* selPathButton_ = nullptr;
    wxTextCtrl* pathField_ = nullptr;
    wxTextCtrl* passwordField_ = nullptr;
    wxWindow* passwordLabel_ = nullptr;
    wxWindow* okButton_ = nullptr;
    wxString path_;
    wxString password_;

    wxDECLARE_EVENT_TABLE();
};

// Registers the dialog's layout.
void InitImportCertDialog();

#endif  // MGR_UI_IMPORT_CERT_DLG_H
