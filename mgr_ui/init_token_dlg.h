// Initialises the token with the SO PIN: a new label, then a new user PIN.
// Opened from the token panel's hidden "Initialize Token" button.
#ifndef MGR_UI_INIT_TOKEN_DLG_H
#define MGR_UI_INIT_TOKEN_DLG_H

#include <array>
#include <string>

#include "mgr_ui/pin_dialog_base.h"

class wxStaticText;

// Bytes of a token label: blank padded, no terminator.
constexpr size_t kTokenLabelSize = 32;
using TokenLabel = std::array<unsigned char, kTokenLabelSize>;

// The name trimmed of white space at the end, then at the start, as UTF-8.
std::string TrimmedTokenName(const wxString& name);
// The label of a name of at most kTokenLabelSize UTF-8 bytes; false when
// it is empty or longer.
bool MakeTokenLabel(const std::string& utf8Name, TokenLabel* label);

class wxInitTokenDlg : public wxPinDialogBase {
public:
    wxInitTokenDlg(unsigned long slotID, wxWindow* parent);
    ~wxInitTokenDlg() override;

    void OnTextUpdate(wxCommandEvent& event);
    void OnButtonInit(wxCommandEvent& event);

    // True once a press has logged the slot's user out.
    bool loggedOut = false;

private:
    wxTextCtrl* soPinField_ = nullptr;
    wxTextCtrl* newPinField_ = nullptr;
    wxTextCtrl* confirmField_ = nullptr;
    wxTextCtrl* nameField_ = nullptr;
    wxStaticText* newPinLabel_ = nullptr;

    wxDECLARE_EVENT_TABLE();
};

void InitITokenDialog();

#endif  // MGR_UI_INIT_TOKEN_DLG_H
