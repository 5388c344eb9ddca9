// Common ground of the token dialogs: the embedded layout loaded into the
// dialog and translated, the OK and Cancel buttons, the PIN length bounds
// of the token, the checks before a token operation and the message box.
#ifndef MGR_UI_PIN_DIALOG_BASE_H
#define MGR_UI_PIN_DIALOG_BASE_H

#include <cstddef>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

#include "common/util/secure_bytes.h"

class CMgr_Slot;

// Results of a token dialog's ShowModal beside the toolkit's cancel code.
constexpr int kTokenDlgDone = 1;       // the operation succeeded
constexpr int kTokenDlgAbandoned = 0;  // slot, token or module gone

class wxPinDialogBase : public wxDialog {
public:
    ~wxPinDialogBase() override;

    unsigned long GetSlotId() const { return slotID_; }

protected:
    wxPinDialogBase(unsigned long slotID, wxWindow* parent);

    // Loads the layout of rootName into this dialog, translates it, finds
    // OK and Cancel and disables OK. False when the layout is not
    // registered.
    bool LoadLayout(const char* rootName);

    // A control of the loaded layout by its name, or null.
    template <typename T>
    T* FindControl(const char* name) const {
        return dynamic_cast<T*>(FindWindow(XrcId(name)));
    }

    // The token's PIN length bounds, read afresh from the slot model; false
    // when the model does not know the slot.
    bool ReadPinBounds(unsigned long* minLen, unsigned long* maxLen) const;
    // min <= length <= max; false for a slot the model does not know.
    bool WithinPinBounds(size_t length) const;
    // Character count of a one-line field.
    static size_t FieldChars(const wxTextCtrl* field);
    // The field's text as UTF-8 bytes, wiped when released.
    static SecureBytes FieldBytes(const wxTextCtrl* field);

    // Makes OK the default button and enables it when ok holds.
    void ApplyOkRule(bool ok);
    void EnableButtons(bool ok, bool cancel);

    // The slot of a token operation once OK was pressed. When the slot is
    // unknown, has no token or the module is not bound, the dialog ends with
    // kTokenDlgAbandoned, a removed token is reported, and failText (when
    // not empty) is shown for the other two; the answer is then null.
    CMgr_Slot* SlotForOperationOrEnd(const wxString& failText);

    // A message box with the manager's caption and an OK button.
    void ShowMessage(const wxString& text);

    wxWindow* parent_;
    unsigned long slotID_;
    wxButton* okButton_ = nullptr;
    wxButton* cancelButton_ = nullptr;

private:
    static int XrcId(const char* name);
};

#endif  // MGR_UI_PIN_DIALOG_BASE_H
