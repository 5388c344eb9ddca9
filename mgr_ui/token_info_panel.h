// The token information panel: slot and token details of a slot with a
// token, and the token operations. This version shows the details and keeps
// the operations' entry points; the dialogs come with the token dialogs.
#ifndef MGR_UI_TOKEN_INFO_PANEL_H
#define MGR_UI_TOKEN_INFO_PANEL_H

#include <string>

#include <wx/listctrl.h>
#include <wx/panel.h>

class wxTokenInfoPanel : public wxPanel {
public:
    explicit wxTokenInfoPanel(wxWindow* parent);
    ~wxTokenInfoPanel() override;

    bool AddListCtrlHeader();
    // Fills the lists for the slot; false when the model does not know it.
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

private:
    wxListCtrl* tokenList = nullptr;
    wxWindow* parent_;
    unsigned long slotID = 0;

    wxDECLARE_EVENT_TABLE();
};

// Registers the panel's layout (none yet).
void TokenInfoMgrPanel();

#endif  // MGR_UI_TOKEN_INFO_PANEL_H
