// The change-PIN dialogs: current PIN, new PIN and its confirmation. The
// change runs on the slot model's cached session: the slot's user is
// logged out, the current PIN logs in, C_SetPIN, logout.
#ifndef MGR_UI_CHANGE_PIN_DLG_H
#define MGR_UI_CHANGE_PIN_DLG_H

#include <p11-kit/pkcs11.h>

#include "mgr_ui/pin_dialog_base.h"

// What the user and SO variants share; the variant decides the login type,
// the error messages and the failure text.
class wxChangePinDlgCommon : public wxPinDialogBase {
public:
    ~wxChangePinDlgCommon() override;

    wxTextCtrl* PinField() const { return pinField_; }
    wxTextCtrl* NewPinField() const { return newPinField_; }
    wxTextCtrl* ConfirmPinField() const { return confirmPinField_; }
    wxString NewPinLabel() const;

protected:
    wxChangePinDlgCommon(unsigned long slotID, wxWindow* parent, bool so);

    void TextUpdate();
    void ButtonChange();

    wxTextCtrl* pinField_ = nullptr;
    wxTextCtrl* newPinField_ = nullptr;
    wxTextCtrl* confirmPinField_ = nullptr;
    wxWindow* newLabel_ = nullptr;
    // The SO dialog's loggedOut, set when a press logs the slot's user out.
    bool* loggedOutFlag_ = nullptr;

private:
    wxString FailText() const;

    const bool so_;
};

class wxChangeUserPinDlg : public wxChangePinDlgCommon {
public:
    wxChangeUserPinDlg(unsigned long slotID, wxWindow* parent);
    ~wxChangeUserPinDlg() override;

    void OnTextUpdate(wxCommandEvent& event);
    void OnButtonChange(wxCommandEvent& event);

private:
    wxDECLARE_EVENT_TABLE();
};

class wxChangeSOPinDlg : public wxChangePinDlgCommon {
public:
    wxChangeSOPinDlg(unsigned long slotID, wxWindow* parent);
    ~wxChangeSOPinDlg() override;

    void OnTextUpdate(wxCommandEvent& event);
    void OnButtonChange(wxCommandEvent& event);

    // True once a press of OK logged the slot's user out; the opener then
    // shows the slot as logged out, whatever the result.
    bool loggedOut = false;

private:
    wxDECLARE_EVENT_TABLE();
};

// Register the dialogs' layouts.
void InitChangeUserPinDialog();
void InitChangeSOPinDialog();

#endif  // MGR_UI_CHANGE_PIN_DLG_H
