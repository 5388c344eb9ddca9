/*
 * Fills a combo box from the language files on disk and turns the user's choice into a code page.
 * The constructor loads the layout, finds the box and scans the folder; the scan also builds the
 * map from displayed name to code page. Both event handlers look names up in that map and leave
 * selectedCodePage as it was when a name is unknown. InitSelectLanguage has to run before the
 * first dialog is built, since the layout is loaded by name.
 */
#include "mgr_ui/select_language_dlg.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/xrc/xmlres.h>

#include "mgr/mgr_seams.h"
#include "mgr_ui/layouts.h"
#include "share/source/multilang/cinifile.h"
#include "share/source/multilang/wx_multilang.h"

MGR_UI_EMBEDDED_LAYOUT(SelectLanguageDialog);

namespace {

constexpr int kModalDone = 1;
constexpr unsigned long kDefaultCodePage = 1033;
const char kLanguageExtension[] = ".lng";
const char kLanguagePrefix[] = "pkimanager";
const char kSettingsSection[] = "settings";
const char kLanguageValue[] = "Language";

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The number after the last "_" of a file name (from the start when there
// is none), up to the first non-digit; 0 when there is no number.
long CodePageOfName(const std::string& name) {
    const size_t underscore = name.rfind('_');
    const std::string tail = underscore == std::string::npos ? name : name.substr(underscore + 1);
    // For pkimanager_1031.lng the tail is 1031.lng, and strtol stops at the dot with 1031.
    return std::strtol(tail.c_str(), nullptr, 10);
}

}  // namespace

void InitSelectLanguage() {
    RegisterEmbeddedLayout("SelectLanguageDialog.xrc", kXrc_SelectLanguageDialog, kXrc_SelectLanguageDialog_size);
}

wxBEGIN_EVENT_TABLE(wxSelectLanguageDlg, wxDialog)
    EVT_TEXT(XRCID("ID_COMBOBOX_SELECT_LANGUAGE"), wxSelectLanguageDlg::OnComboTextChanged)
    EVT_BUTTON(wxID_OK, wxSelectLanguageDlg::OnButtonSelect)
wxEND_EVENT_TABLE()

wxSelectLanguageDlg::wxSelectLanguageDlg(unsigned long codePage, wxWindow* parent)
    : selectedCodePage(kDefaultCodePage) {
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_SELECT_LANGUAGE");
    wx_ml_loadDlgStr(this);
    KeepClientSize(this);
    comboBox = dynamic_cast<wxComboBox*>(FindWindow(XRCID("ID_COMBOBOX_SELECT_LANGUAGE")));
    // Comes after the lookup of comboBox, because the scan appends to it.
    ScanLanguageFiles(codePage);
}

// Lists each language file of the installed folder by the language name it
// holds; sub-folders and symbolic links are left out.
void wxSelectLanguageDlg::ScanLanguageFiles(unsigned long codePage) {
    selectedCodePage = kDefaultCodePage;
    const std::string folder = mgr::LanguageDir();
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) {
        selectedCodePage = 0;
        return;
    }
    CIniFile ini;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.find(kLanguageExtension) == std::string::npos) {
            continue;
        }
        // Joined without a separator, so the folder name has to end in a slash.
        const std::string path = folder + name;
        struct stat info {};
        // lstat looks at the entry itself; stat would follow a link and never report one.
        if (lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) {
            continue;
        }
        if (name.find(kLanguagePrefix) == std::string::npos) {
            continue;
        }
        const long filePage = CodePageOfName(name);
        if (filePage < 1) {
            continue;
        }
        // One reader serves all files, so it is erased before each read to keep the previous
        // file's values out.
        ini.Path(path);
        ini.caseInsensitive = true;
        ini.Erase();
        ini.ReadFile();
        const std::string language = ini.GetValue(kSettingsSection, kLanguageValue, "");
        if (language.empty()) {
            continue;
        }
        if (comboBox != nullptr) {
            comboBox->Append(wxString::FromUTF8(language));
        }
        languages.emplace(language, static_cast<unsigned long>(filePage));
        if (static_cast<unsigned long>(filePage) == codePage) {
            if (comboBox != nullptr) {
                // The last entry is taken as the one just appended: with three entries, index 2.
                comboBox->SetSelection(static_cast<int>(comboBox->GetCount()) - 1);
            }
            selectedCodePage = static_cast<unsigned long>(filePage);
        }
    }
    // The folder could be opened but gave no usable language file, so the default 1033 gives way
    // to 0.
    if (languages.empty()) {
        selectedCodePage = 0;
    }
}

void wxSelectLanguageDlg::OnComboTextChanged(wxCommandEvent& event) {
    if (auto* ok = dynamic_cast<wxButton*>(FindWindow(wxID_OK))) {
        ok->SetDefault();
    }
    // Typing can pass through partial names; until the text matches a whole entry, the earlier
    // choice stands.
    const auto found = languages.find(std::string(event.GetString().ToUTF8()));
    if (found != languages.end()) {
        selectedCodePage = found->second;
    }
}

void wxSelectLanguageDlg::OnButtonSelect(wxCommandEvent&) {
    if (comboBox != nullptr) {
        // With no list entry selected the text is empty, which the map never holds, so the code
        // page from typing or from the scan is kept.
        const auto found = languages.find(std::string(comboBox->GetStringSelection().ToUTF8()));
        if (found != languages.end()) {
            selectedCodePage = found->second;
        }
    }
    EndModal(kModalDone);
}
