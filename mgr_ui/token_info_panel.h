// The token information panel: slot and token details of a slot with a
// token, and the token operations as buttons. After each token dialog it
// brings its lists, its buttons and the slot tree up to date; it also
// takes the login time-out thread's event for a login that has elapsed.
#ifndef MGR_UI_TOKEN_INFO_PANEL_H
#define MGR_UI_TOKEN_INFO_PANEL_H

#include <string>

#include <wx/listctrl.h>
#include <wx/panel.h>

class wxTokenInfoPanel : public wxPanel {
public:
    explicit wxTokenInfoPanel(wxWindow* parent);
    ~wxTokenInfoPanel() override;

    // Texts of labels and buttons, the SO group hidden, the lists' two
    // columns (a later call only renames them).
    bool AddListCtrlHeader();
    // Fills the lists for the slot and sets the buttons; false when the
    // model does not know the slot.
    bool FillListCtrlContent(unsigned long slotID, bool recognised);
    void SetLoginState(bool loggedIn, unsigned long slotID);

    // The handler of the time-out thread's slot event.
    void SetLogOut(wxCommandEvent& event);

    void OnButtonLogin(wxCommandEvent& event);
    void OnButtonChangeUserPin(wxCommandEvent& event);
    void OnButtonChangeTokenName(wxCommandEvent& event);
    void OnButtonChangeSOPin(wxCommandEvent& event);
    void OnButtonUnlockToken(wxCommandEvent& event);
    void OnButtonInitToken(wxCommandEvent& event);

    std::string ParseTokenFlags(unsigned long flags) const;
    std::string ParseSlotFlags(unsigned long flags) const;

    unsigned long SlotId() const { return slotID; }
    wxListCtrl* TokenList() const { return tokenList; }
    wxListCtrl* SlotList() const { return slotList; }
    wxWindow* LoginButton() const { return loginButton_; }

private:
    // After a dialog that failed or was cancelled: the lists and Login from
    // the token's real state, when the token is there and nobody is logged
    // in (or also when logged in, with evenLoggedIn).
    void RefreshAfterDialog(bool enableLogin, bool evenLoggedIn = false);
    // "<description> [<label>]" on the slot's tree item and the label in the
    // token list's first row.
    void ShowNewLabel(bool markRecognised);
    void ShowMessage(const wxString& text, wxWindow* parent);
    // The four controls of the SO group stay hidden.
    void HideSoGroup();

    wxListCtrl* tokenList = nullptr;
    wxWindow* parent_;
    wxListCtrl* slotList = nullptr;
    unsigned long slotID = 0;
    wxWindow* slotLabel_ = nullptr;
    wxWindow* tokenLabel_ = nullptr;
    wxWindow* userLabel_ = nullptr;
    wxWindow* soLabel_ = nullptr;
    wxWindow* loginButton_ = nullptr;
    wxWindow* changeTokenNameButton_ = nullptr;
    wxWindow* changeUserPinButton_ = nullptr;
    wxWindow* changeSoPinButton_ = nullptr;
    wxWindow* unlockTokenButton_ = nullptr;
    wxWindow* initTokenButton_ = nullptr;

    wxDECLARE_EVENT_TABLE();
};

// Registers the panel's layout.
void TokenInfoMgrPanel();

#endif  // MGR_UI_TOKEN_INFO_PANEL_H
