// Seams of the token manager: the one place that answers where the program
// finds the module, its language files, its settings and its lock file, and
// the few calls through which it meets the user or ends the process.
//
// How the program uses them
//   Windows never build these paths themselves and never call wxMessageBox,
//   wxFileDialog or _Exit directly; they call ModulePath(), LanguageDir(),
//   SettingsDir(), LockDir(), ShowMessageBox(), ShowFileDialog() and
//   ExitProcess(). The defaults are the installed paths (the module path and
//   the language folder are fixed when the program is built; the settings
//   folder follows XDG_CONFIG_HOME, the lock folder XDG_RUNTIME_DIR, else
//   the settings folder) and the toolkit's own dialogs. The
//   program takes none of them from its command line or its environment
//   (XDG aside).
//
// How tests use them
//   A test sets what it needs before start-up (before MyApp::OnInit or the
//   window under test is made) and calls ResetSeams() when it is done:
//
//     mgr::SetModulePath(FAKE_P11_PATH);              // the fake module
//     mgr::SetLanguageDir(tmp + "/lang/");
//     mgr::SetMessageBoxHandler([&](const mgr::MessageBoxRequest& r) {
//         shown.push_back(r.text);                    // record, don't block
//         return wxYES;                               // the answer chosen
//     });
//     mgr::SetFileDialogHandler([&](const mgr::FileDialogRequest&) {
//         return wxString(tmp + "/out.cer");          // "" = cancelled
//     });
//     mgr::SetExitHandler([&](int status) { exitStatus = status; });
//
//   ExitProcess() returns only when a test replaced it, so its callers
//   return right after calling it.
#ifndef MGR_MGR_SEAMS_H
#define MGR_MGR_SEAMS_H

#include <functional>
#include <string>

#include <wx/string.h>

class wxWindow;

namespace mgr {

// Absolute path of the PKCS#11 module the manager loads.
std::string ModulePath();
// The module's file name alone (it also names the single-instance lock).
std::string ModuleFileName();
// Folders, each ending in "/".
std::string LanguageDir();
std::string SettingsDir();
std::string LockDir();

void SetModulePath(const std::string& path);
void SetLanguageDir(const std::string& folder);
void SetSettingsDir(const std::string& folder);
void SetLockDir(const std::string& folder);

// A modal message box: style is wxOK or wxYES_NO (plus icon and centring
// flags); the answer is wxOK, wxYES or wxNO as the toolkit gives it.
struct MessageBoxRequest {
    wxString text;
    wxString caption;
    long style;
    wxWindow* parent;
};
using MessageBoxHandler = std::function<int(const MessageBoxRequest&)>;
int ShowMessageBox(const wxString& text, const wxString& caption, long style, wxWindow* parent);
void SetMessageBoxHandler(MessageBoxHandler handler);

// A modal open or save file dialog (style wxFD_OPEN or wxFD_SAVE, with
// their flags); the answer is the chosen path, empty when cancelled.
struct FileDialogRequest {
    wxWindow* parent;
    wxString title;
    wxString defaultDir;
    wxString defaultFile;
    wxString wildcard;
    long style;
};
using FileDialogHandler = std::function<wxString(const FileDialogRequest&)>;
wxString ShowFileDialog(const FileDialogRequest& request);
void SetFileDialogHandler(FileDialogHandler handler);

// Ends the process at once with status (no clean-up); a test's handler
// records the status and returns.
using ExitHandler = std::function<void(int status)>;
void ExitProcess(int status);
void SetExitHandler(ExitHandler handler);

// Back to the installed paths and the toolkit's dialogs.
void ResetSeams();

}  // namespace mgr

#endif  // MGR_MGR_SEAMS_H
