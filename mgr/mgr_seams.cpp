/*
 * Answers where the program's files live and stands between it and the toolkit's dialogs and
 * process exit. A single shared record holds the replacements; an empty string or empty handler in
 * it means the default applies, so an answer can change from one call to the next. Path getters
 * work out the default first, then take the stored value under the mutex. Dialog and exit calls
 * copy the handler under the mutex and run it after release.
 */
#include "mgr/mgr_seams.h"

#include <cstdlib>
#include <mutex>

#include <wx/filedlg.h>
#include <wx/msgdlg.h>
// After msgdlg.h, which it builds on.
#include <wx/generic/msgdlgg.h>

#include "mgr/mgr_paths.h"

namespace mgr {

namespace {

// Relative and ending in a slash, so that it can be appended to a WithSlash folder and the result
// still ends in one.
const char kSettingsSubdir[] = "vellamore-pki-manager/";
// Last resort for the settings folder when neither XDG_CONFIG_HOME nor HOME
// is usable.
const char kLockDirDefault[] = "/tmp/";

// The mutex guards every other member. It is not recursive, so no function here may call another
// that locks it while holding it.
struct Seams {
    std::mutex mutex;
    std::string modulePath;
    std::string languageDir;
    std::string settingsDir;
    std::string lockDir;
    MessageBoxHandler messageBox;
    FileDialogHandler fileDialog;
    ExitHandler exitHandler;
};

Seams& TheSeams() {
    static Seams seams;
    return seams;
}

// "/tmp" becomes "/tmp/", "/tmp/" stays as it is, and an empty folder becomes "/".
std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

// Only absolute values count, so a relative XDG_CONFIG_HOME is passed over as if unset. With
// HOME=/home/u the answer is then /home/u/.config/vellamore-pki-manager/.
std::string DefaultSettingsDir() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return WithSlash(xdg) + kSettingsSubdir;
    }
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return WithSlash(home) + ".config/" + kSettingsSubdir;
    }
    return std::string(kLockDirDefault) + kSettingsSubdir;
}

// The set value, or the default when none is set.
std::string Get(std::string Seams::*field, const std::string& dflt) {
    Seams& s = TheSeams();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::string& value = s.*field;
    return value.empty() ? dflt : value;
}

// Storing an empty string brings the default back, since Get reads empty as not set.
void Set(std::string Seams::*field, const std::string& value) {
    Seams& s = TheSeams();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.*field = value;
}

// Hands out a copy, so the caller runs the handler without the lock. A handler may therefore show
// another box or replace itself without deadlocking.
template <typename Handler>
Handler GetHandler(Handler Seams::*field) {
    Seams& s = TheSeams();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.*field;
}

template <typename Handler>
void SetHandler(Handler Seams::*field, Handler handler) {
    Seams& s = TheSeams();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.*field = std::move(handler);
}

}  // namespace

std::string ModulePath() { return Get(&Seams::modulePath, NG_MGR_PKLIB_IMAGE_PATH_SYS); }

// "/usr/lib/libx.so" gives "libx.so"; a path without a slash is returned whole.
std::string ModuleFileName() {
    const std::string path = ModulePath();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string LanguageDir() { return WithSlash(Get(&Seams::languageDir, MGR_LANGUAGE_DIR)); }

std::string SettingsDir() { return WithSlash(Get(&Seams::settingsDir, DefaultSettingsDir())); }

// The single-instance lock is per user: in the user's runtime folder, else
// in the settings folder.
static std::string DefaultLockDir() {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return WithSlash(runtime);
    }
    // SettingsDir takes and releases the mutex itself, which works because LockDir evaluates this
    // default before Get locks.
    return SettingsDir();
}

std::string LockDir() { return WithSlash(Get(&Seams::lockDir, DefaultLockDir())); }

void SetModulePath(const std::string& path) { Set(&Seams::modulePath, path); }

void SetLanguageDir(const std::string& folder) { Set(&Seams::languageDir, folder); }

void SetSettingsDir(const std::string& folder) { Set(&Seams::settingsDir, folder); }

void SetLockDir(const std::string& folder) { Set(&Seams::lockDir, folder); }

int ShowMessageBox(const wxString& text, const wxString& caption, long style, wxWindow* parent) {
    const MessageBoxHandler handler = GetHandler(&Seams::messageBox);
    if (handler) {
        return handler(MessageBoxRequest{text, caption, style, parent});
    }
    // A caption of the caller's own goes to the native box; only the toolkit's default caption
    // takes the generic route below.
    if (caption != wxMessageBoxCaptionStr) {
        return wxMessageBox(text, caption, style, parent);
    }
    // GTK's own message box leaves the title empty when given the toolkit's
    // default caption; the generic box shows it.
    wxGenericMessageDialog dialog(parent, text, caption, style);
    // ShowModal answers with button ids, while callers expect the wxMessageBox codes, so the ids
    // are mapped here. An id not listed counts as wxOK.
    switch (dialog.ShowModal()) {
    case wxID_YES:
        return wxYES;
    case wxID_NO:
        return wxNO;
    case wxID_CANCEL:
        return wxCANCEL;
    default:
        return wxOK;
    }
}

void SetMessageBoxHandler(MessageBoxHandler handler) { SetHandler(&Seams::messageBox, std::move(handler)); }

wxString ShowFileDialog(const FileDialogRequest& request) {
    const FileDialogHandler handler = GetHandler(&Seams::fileDialog);
    if (handler) {
        return handler(request);
    }
    wxFileDialog dialog(request.parent, request.title, request.defaultDir, request.defaultFile,
                        request.wildcard, request.style);
    return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
}

void SetFileDialogHandler(FileDialogHandler handler) { SetHandler(&Seams::fileDialog, std::move(handler)); }

void ExitProcess(int status) {
    const ExitHandler handler = GetHandler(&Seams::exitHandler);
    if (handler) {
        handler(status);
        return;
    }
    // _Exit runs neither atexit handlers nor static destructors, so whatever must be saved has to
    // be saved before the call.
    _Exit(status);
}

void SetExitHandler(ExitHandler handler) { SetHandler(&Seams::exitHandler, std::move(handler)); }

// Clears the fields directly under one lock; going through Set or SetHandler here would lock the
// mutex twice.
void ResetSeams() {
    Seams& s = TheSeams();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.modulePath.clear();
    s.languageDir.clear();
    s.settingsDir.clear();
    s.lockDir.clear();
    s.messageBox = nullptr;
    s.fileDialog = nullptr;
    s.exitHandler = nullptr;
}

}  // namespace mgr
