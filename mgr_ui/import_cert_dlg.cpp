/*
 * Lets the user pick a certificate file and writes its contents to the token in one slot. Choosing
 * a file sets the path, shows or hides the password row by extension and enables OK. OK then works
 * in three steps: it reads the slot's state under the manager's lock, runs the import engine for
 * the extension without the lock, and takes the lock again to refresh the slot or collect what the
 * error text needs. The modal result is 1 after a successful import and 0 when the dialog closes
 * on a failure; other failures leave it open for another try.
 */
#include "mgr_ui/import_cert_dlg.h"

#include <openssl/crypto.h>
#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/sizer.h>
#include <wx/xrc/xmlres.h>

#include "mgr/impcer/impcer.h"
#include "mgr/imppk12/imppk12.h"
#include "mgr/imppk7/imppk7.h"
#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/layouts.h"
#include "share/source/multilang/wx_multilang.h"

MGR_UI_EMBEDDED_LAYOUT(Dlg_ImportCert);

namespace {

const char kWildcard[] =
    "PFX files and P12 files (*.pfx;*.p12)|*.pfx;*.p12|p7b files (*.p7b)|*.p7b|X509 certificate files "
    "(*.cer;*.crt)|*.cer;*crt|All files (*.*)|*.*";

// Kept with the dot, as PathExtension returns it, and compared byte for byte.
const char kExtP7b[] = ".p7b";
const char kExtCer[] = ".cer";
const char kExtCrt[] = ".crt";
const char kExtPfx[] = ".pfx";
const char kExtP12[] = ".p12";

// Engine results that have their own message besides ImportResultCode.
constexpr int kResultFunctionFailed = 6;
// 179 is 0xB3, CKR_SESSION_HANDLE_INVALID in PKCS#11, and the 6 above is CKR_FUNCTION_FAILED; both
// share one int with the engines' own codes.
constexpr int kResultSessionInvalid = 179;

bool IsCertExtension(const std::string& ext) { return ext == kExtCer || ext == kExtCrt || ext == kExtP7b; }
bool IsP12Extension(const std::string& ext) { return ext == kExtPfx || ext == kExtP12; }

// A byte copy of a secret that is wiped when it goes.
class WipedText {
public:
    explicit WipedText(const wxString& text) : bytes_(text.utf8_str().data()) {}
    ~WipedText() {
        if (!bytes_.empty()) {
            // OPENSSL_cleanse is used because a compiler may drop an ordinary overwrite of memory
            // that is about to be freed. The check for empty skips a wipe with nothing to do.
            OPENSSL_cleanse(&bytes_[0], bytes_.size());
        }
    }
    // A copy would be a second buffer holding the secret, so copying is ruled out.
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    const char* c_str() const { return bytes_.c_str(); }

private:
    std::string bytes_;
};

}  // namespace

std::string PathExtension(const std::string& path) {
    // Searches the whole path for the last dot: "a.tar.gz" gives ".gz", and "/x.d/file" gives
    // ".d/file", which matches none of the known extensions. Without a dot the result is empty.
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot);
}

ImportMessage ImportResultMessage(int result, bool tokenPresent, unsigned long rsaMinBits, unsigned long rsaMaxBits) {
    // Comes before the switch because a token pulled out during the import can make the engine
    // fail with almost any code, and the removal is the real cause. Success has no case here, so
    // callers must handle kImportOk themselves.
    if (!tokenPresent || result == kResultFunctionFailed) {
        return {__(5020, "Token is removed!")};
    }
    switch (result) {
    case kImportParseFailed:
        // The two flags tell OnButtonOK whether to empty the password field and whether to close
        // the dialog; entries with only a text keep the defaults.
        return {__(5025, "Wrong password!"), true, false};
    case kImportNoSpace:
        return {__(5026, "No enough space!"), false, true};
    case kImportFileError:
        return {__(5027, "File not found!")};
    case kImportUnsupported:
        return {__(5030, "Not supported certificate!")};
    case kImportKeySizeRange:
        return {wx_ml_format2d(5031, "Only support %d-%d bit RSA key pair!", static_cast<int>(rsaMinBits),
                               static_cast<int>(rsaMaxBits))};
    case kImportKeyType:
        return {__(5032, "Not supported certificate!")};
    case kImportNotLoggedIn:
        return {__(5035, "Logon is timeout!")};
    case kResultSessionInvalid:
        return {__(5034, "Invalid session handle due to other operation.")};
    default:
        return {__(5015, "Unkown error!")};
    }
}

void InitImportCertDialog() {
    RegisterEmbeddedLayout("Dlg_ImportCert.xrc", kXrc_Dlg_ImportCert, kXrc_Dlg_ImportCert_size);
}

wxBEGIN_EVENT_TABLE(wxImportCertDlg, wxDialog)
    EVT_BUTTON(XRCID("ID_BUTTON_SELPATH"), wxImportCertDlg::OnButtonSelPath)
    EVT_BUTTON(wxID_OK, wxImportCertDlg::OnButtonOK)
wxEND_EVENT_TABLE()

wxImportCertDlg::wxImportCertDlg(unsigned long slotID, wxWindow* parent,
                                 std::vector<std::vector<unsigned char>> existing)
    : parent_(parent), slotID_(slotID), certValues_(std::move(existing)) {
    // Creates the controls inside this object, so the FindWindow calls have to follow it.
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_IMPORTCERT");
    wx_ml_loadDlgStr(this);
    KeepClientSize(this);
    selPathButton_ = FindWindow(XRCID("ID_BUTTON_SELPATH"));
    pathField_ = dynamic_cast<wxTextCtrl*>(FindWindow(XRCID("ID_TEXTCTRL_PATH")));
    passwordField_ = dynamic_cast<wxTextCtrl*>(FindWindow(XRCID("ID_TEXTCTRL_PASSWORD")));
    passwordLabel_ = FindWindow(XRCID("wxID_STATIC_PASSWORD"));
    okButton_ = FindWindow(XRCID("wxID_OK"));
    if (pathField_ != nullptr) {
        // The path can come only from the file chooser, which keeps the field in step with path_.
        pathField_->Disable();
    }
    if (okButton_ != nullptr) {
        okButton_->Disable();
    }
}

wxImportCertDlg::~wxImportCertDlg() { ClearPassword(); }

void wxImportCertDlg::Message(const wxString& text) {
    mgr::ShowMessageBox(text, __(133, "Vellamore PKI Manager(User)"), wxOK, this);
}

void wxImportCertDlg::ClearPassword() {
    // Overwrites the characters at the same length first, since clear() alone would leave them in
    // the buffer.
    password_.assign(password_.length(), wxUniChar(' '));
    password_.clear();
}

void wxImportCertDlg::OnButtonSelPath(wxCommandEvent&) {
    if (auto* ok = dynamic_cast<wxButton*>(okButton_)) {
        ok->SetDefault();
    }
    const wxString chosen = mgr::ShowFileDialog(
        mgr::FileDialogRequest{this, __(874, "Select your certificate file"), wxString(), wxString(), kWildcard, wxFD_OPEN});
    // Cancelling keeps the earlier path, password row and button state.
    if (chosen.empty()) {
        return;
    }
    path_ = chosen;
    pathField_->SetValue(chosen);
    okButton_->Enable();
    const std::string ext = PathExtension(std::string(chosen.utf8_str()));
    if (IsCertExtension(ext)) {
        passwordLabel_->Hide();
        passwordField_->Hide();
    } else if (IsP12Extension(ext)) {
        passwordLabel_->Show();
        passwordField_->Show();
    } else {
        // The path stays set and OK enabled here, and the password row is left as it was;
        // OnButtonOK refuses the extension again.
        Message(__(5030, "Not supported certificate!"));
    }
    // The dialog shrinks or grows with the password row (its least size
    // too, which would otherwise keep the row's room).
    if (GetSizer() != nullptr) {
        GetSizer()->SetSizeHints(this);
    }
    // Return now goes on with the import, not to the file chooser again.
    if (passwordField_->IsShown()) {
        passwordField_->SetFocus();
    } else {
        okButton_->SetFocus();
    }
}

void wxImportCertDlg::OnButtonOK(wxCommandEvent&) {
    password_ = passwordField_->GetValue();
    if (path_.empty() || p11Func == nullptr) {
        return;
    }
    bool present = false;
    bool loggedIn = false;
    CK_SESSION_HANDLE session = 0;
    unsigned long freePublic = 0;
    {
        // Held only for this block. Everything needed later is copied out, so message boxes and
        // the import, which may wait for the user, do not keep other threads from the model.
        auto lock = CMgr_SlotMgr::Lock();
        CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotID_);
        if (slot == nullptr) {
            return;
        }
        present = slot->tokenPresent;
        loggedIn = present && slot->IsLoginAsUser();
        // A session is asked for only when a user is logged in; otherwise the messages after the
        // block explain the state.
        if (present && loggedIn && (slot->GetSessionHandle(&session) != CKR_OK || session == 0)) {
            return;
        }
        freePublic = slot->GetTokenRetLongInfo(kInfoFreePublicMemory);
    }
    if (!present) {
        Message(__(5020, "Token is removed!"));
        EndModal(0);
        return;
    }
    if (!loggedIn) {
        Message(__(5035, "Logon is timeout!"));
        EndModal(0);
        return;
    }

    const std::string path(path_.utf8_str());
    const std::string ext = PathExtension(path);
    int result = 0;
    if (ext == kExtP7b) {
        CImportP7 engine(certValues_);
        result = engine.ImportP7(p11Func, session, freePublic, path.c_str(), this);
        // Ends the attempt without a message and leaves the dialog open, whatever result holds.
        if (engine.IsNoSaveSameCert()) {
            return;
        }
    } else if (ext == kExtCer || ext == kExtCrt) {
        CImportCer engine(certValues_);
        result = engine.ImportCer(p11Func, session, freePublic, path.c_str(), this);
        if (engine.IsNoSaveSameCert()) {
            return;
        }
    } else if (IsP12Extension(ext)) {
        {
            // The inner block ends the life of this copy right after the import, so it is wiped
            // before any message box can wait on the user; password_ is cleared next.
            const WipedText password(password_);
            result = ImportP12(p11Func, session, path.c_str(), password.c_str(), certValues_, this);
        }
        ClearPassword();
        if (g_bNoSaveCert) {
            // The flag is global and would otherwise make the next import look declined as well.
            g_bNoSaveCert = false;
            return;
        }
    } else {
        Message(__(5030, "Not supported certificate!"));
        return;
    }

    unsigned long minBits = 0;
    unsigned long maxBits = 0;
    {
        auto lock = CMgr_SlotMgr::Lock();
        // Looked up afresh, because the slot may have changed while the lock was free. If it is
        // gone, the limits stay 0 but are not shown, since the missing token decides the message.
        CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotID_);
        present = slot != nullptr && slot->tokenPresent;
        if (slot != nullptr) {
            minBits = slot->rsaMinKeyBits;
            maxBits = slot->rsaMaxKeyBits;
            if (result == kImportOk) {
                // The import has used space on the token, so the stored token data, such as free
                // memory, is read again.
                slot->RefreshTokenInfo();
            }
        }
    }
    if (result == kImportOk) {
        EndModal(1);
        return;
    }
    const ImportMessage message = ImportResultMessage(result, present, minBits, maxBits);
    // Shown before EndModal, because the box has this dialog as its parent.
    Message(message.text);
    if (message.clearPassword) {
        passwordField_->Clear();
    }
    if (message.endDialog) {
        EndModal(0);
    }
}
