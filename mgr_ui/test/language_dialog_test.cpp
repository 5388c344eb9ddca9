// The About box and the language choice: the scan of the language folder,
// the code page handed back, and the whole window re-labelled by a choice.
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/filesys.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/about_dlg.h"
#include "mgr_ui/app.h"
#include "mgr_ui/config_file.h"
#include "mgr_ui/main_frame.h"
#include "mgr_ui/select_language_dlg.h"
#include "mgr_ui/slot_info_panel.h"
#include "mgr_ui/slot_tree.h"
#include "mgr_ui/slots_info_panel.h"
#include "mgr_ui/test/ui_fixture.h"
#include "share/source/multilang/wx_multilang.h"

namespace mgr_ui_test {
namespace {

// The number before the extension is the code page by which the tests expect the file to be
// listed, here 1033.
const char kEnglishFile[] = "pkimanager_1033.lng";
const char kChineseName[] = "\xE4\xB8\xAD\xE6\x96\x87";  // the language's own name, UTF-8
// The strings are chosen so that each reaches a different place in the window. Entry 133 becomes
// the frame title, 128 the first menu, 10100 the first heading of the slot list and 10134 the
// first heading of the details list. The entry with the dialog's name becomes the title of the
// language dialog.
const char kChineseFile[] =
    "[settings]\nCodePage=2052\nLanguage=\xE4\xB8\xAD\xE6\x96\x87\n[strings]\n"
    "128=\xE6\x96\x87\xE4\xBB\xB6(&F)\n133=\xE7\xAE\xA1\xE7\x90\x86\xE5\x99\xA8\n"
    "10100=\xE6\x8F\x8F\xE8\xBF\xB0\n10134=\xE5\xAD\x97\xE6\xAE\xB5\n"
    "ID_DIALOG_SELECT_LANGUAGE=\xE9\x80\x89\xE6\x8B\xA9\xE8\xAF\xAD\xE8\xA8\x80\n";

// Presses a dialog's button the way a click does.
void Click(wxDialog* dialog, int id) {
    wxWindow* button = dialog->FindWindow(id);
    ASSERT_NE(nullptr, button);
    // A command event climbs from the button to its parents until a handler takes it, so the
    // dialog's own button handlers are reached from here.
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

// A dialog opened synchronously is modal at the first look; the few
// further looks only cover a slower toolkit.
constexpr int kModalTries = 3;

// Runs action on the first modal dialog once it is shown (queued before the
// code that opens it). Setting the returned flag to false withdraws it.
void QueueModalAction(const std::function<void(wxDialog*)>& action, const std::shared_ptr<bool>& wanted,
                      int triesLeft) {
    // The captures are copies because the lambda runs from the event loop, after this function has
    // returned. The shared flag stays alive with it.
    wxGetApp().CallAfter([action, wanted, triesLeft] {
        // Checked at each look, so a withdrawal also stops an action that has queued itself again.
        if (!*wanted) {
            return;
        }
        for (wxWindow* w : wxTopLevelWindows) {
            auto* dialog = dynamic_cast<wxDialog*>(w);
            if (dialog != nullptr && dialog->IsModal()) {
                *wanted = false;
                // The flag is already false here, so the action runs once at most, even if it
                // starts a nested event loop.
                action(dialog);
                return;
            }
        }
        // With kModalTries at 3 there are up to four looks: the first one and three more. After
        // that the action is dropped.
        if (triesLeft > 0) {
            QueueModalAction(action, wanted, triesLeft - 1);
        }
    });
}

// Call it before the code that opens the dialog, as that code blocks. The returned flag may be
// ignored when the dialog is sure to appear, because the queued lambda holds its own reference.
std::shared_ptr<bool> WhenModal(const std::function<void(wxDialog*)>& action) {
    auto wanted = std::make_shared<bool>(true);
    QueueModalAction(action, wanted, kModalTries);
    return wanted;
}

class LanguageDialogTest : public ManagerTest {
protected:
    // The slot model outlives the window; freed here so that the last test
    // of the binary leaves nothing behind.
    void TearDown() override {
        ManagerTest::TearDown();
        GetMgr_SlotMgr()->Finalize();
    }

    // A language folder of the test's own with the shipped English file.
    std::string MakeLangDir() {
        // The path ends in a slash because file names are appended to it directly, here and in the
        // tests.
        const std::string lang = Dir() + "/lang/";
        std::filesystem::create_directories(lang);
        std::filesystem::copy_file(std::string(CSP11_SOURCE_DIR) + "/share/source/multilang/lang/" + kEnglishFile,
                                   lang + kEnglishFile);
        return lang;
    }
    static void Write(const std::string& path, const std::string& text) {
        // Binary mode keeps the bytes as given. The temporary stream closes at the end of the
        // statement, so the file is complete before anything reads it.
        std::ofstream(path, std::ios::binary) << text;
    }
    int32_t StoredCodePage() const {
        std::ifstream f(SettingsFile(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        wxConfigFile config;
        // Gives -1 when the bytes do not convert to a settings record, a value that no expected
        // code page has.
        return buff2struct(bytes.data(), &config, static_cast<long>(bytes.size())) ? config.codePage : -1;
    }
};

// Each file written here after the Chinese one breaks one condition: no number, number zero,
// another prefix, no Language entry, another extension, a folder, a symbolic link. Just the
// English and the Chinese file may be listed.
TEST_F(LanguageDialogTest, ScanListsOnlyUsableLanguageFiles) {
    const std::string lang = MakeLangDir();
    Write(lang + "pkimanager_2052.lng", kChineseFile);
    Write(lang + "pkimanager.lng", "[settings]\nLanguage=NoNumber\n");
    Write(lang + "pkimanager_0.lng", "[settings]\nLanguage=Zero\n");
    Write(lang + "other_1040.lng", "[settings]\nLanguage=Other\n");
    Write(lang + "pkimanager_1036.lng", "[settings]\nCodePage=1036\n");
    Write(lang + "pkimanager_1049.txt", "[settings]\nLanguage=NoExtension\n");
    std::filesystem::create_directories(lang + "pkimanager_1031.lng");
    // A file of the same name inside the folder would bring "Folder" into the list if the scan
    // went down into it.
    Write(lang + "pkimanager_1031.lng/pkimanager_1031.lng", "[settings]\nLanguage=Folder\n");
    Write(Dir() + "/elsewhere_1041.lng", "[settings]\nLanguage=Linked\n");
    // The link has a valid name and leads to a readable file, so being a link is all that can keep
    // it out.
    std::filesystem::create_symlink(Dir() + "/elsewhere_1041.lng", lang + "pkimanager_1041.lng");
    mgr::SetLanguageDir(lang);
    ASSERT_TRUE(Start());

    // The third case asks for 1031, which is not in the list: nothing is selected, and OK without
    // a choice hands back 1033.
    const struct Case {
        unsigned long current;
        const char* selected;  // "" = nothing selected
        unsigned long handedBack;
    } kCases[] = {
        {2052, kChineseName, 2052},
        {1033, "English", 1033},
        {1031, "", 1033},
    };
    for (const Case& c : kCases) {
        wxSelectLanguageDlg dialog(c.current, Frame());
        ASSERT_NE(nullptr, dialog.comboBox);
        EXPECT_EQ(2u, dialog.comboBox->GetCount()) << c.current;
        // The names map to code pages, and comparing the whole map also proves that none of the
        // refused files slipped in.
        EXPECT_EQ((std::map<std::string, unsigned long>{{"English", 1033}, {kChineseName, 2052}}),
                  dialog.languages);
        EXPECT_EQ(c.selected, std::string(dialog.comboBox->GetStringSelection().utf8_str())) << c.current;
        // Queued before ShowModal, which blocks until this click ends the dialog.
        WhenModal([](wxDialog* d) { Click(d, wxID_OK); });
        EXPECT_EQ(1, dialog.ShowModal()) << c.current;
        EXPECT_EQ(c.handedBack, dialog.selectedCodePage) << c.current;
    }
}

// Works on the dialog without showing it: the constructor already fills the list, and a change of
// the text is enough to update selectedCodePage.
TEST_F(LanguageDialogTest, TypedNameChoosesItsCodePageAndRepeatedNameKeepsTheFirst) {
    const std::string lang = MakeLangDir();
    Write(lang + "pkimanager_2052.lng", kChineseFile);
    // A second file calling itself "English", with 3000 as its number, makes the name ambiguous.
    Write(lang + "pkimanager_3000.lng", "[settings]\nLanguage=English\n");
    mgr::SetLanguageDir(lang);
    ASSERT_TRUE(Start());
    // The folder's own order decides which "English" file is read first.
    unsigned long firstEnglish = 0;
    // Reads the folder just as the system delivers it, without sorting. If pkimanager_3000.lng
    // comes first the expected code page is 3000, otherwise 1033, so the test holds on file
    // systems with different orders.
    DIR* dir = opendir(lang.c_str());
    ASSERT_NE(nullptr, dir);
    while (const dirent* e = readdir(dir)) {
        // The ".lng" condition skips the "." and ".." entries, and the Chinese file is passed
        // over. What remains are the two files named "English", of which the first one counts.
        if (firstEnglish == 0 && std::strcmp(e->d_name, "pkimanager_2052.lng") != 0 &&
            std::strstr(e->d_name, ".lng") != nullptr) {
            firstEnglish = std::strcmp(e->d_name, kEnglishFile) == 0 ? 1033 : 3000;
        }
    }
    closedir(dir);

    wxSelectLanguageDlg dialog(1031, Frame());
    // The list shows both "English" entries, while the map can hold the name once and keeps the
    // first.
    EXPECT_EQ(3u, dialog.comboBox->GetCount());
    EXPECT_EQ(firstEnglish, dialog.languages.at("English"));

    dialog.comboBox->SetValue(wxString::FromUTF8(kChineseName));
    EXPECT_EQ(2052u, dialog.selectedCodePage);
    // A name that is not in the map leaves the last valid choice in place, so the result is still
    // 2052.
    dialog.comboBox->SetValue("Klingon");
    EXPECT_EQ(2052u, dialog.selectedCodePage);
    dialog.comboBox->SetValue("English");
    EXPECT_EQ(firstEnglish, dialog.selectedCodePage);
}

TEST_F(LanguageDialogTest, NoLanguageFileShowsTheMessageInsteadOfTheDialog) {
    ASSERT_TRUE(Start());
    std::filesystem::create_directories(Dir() + "/empty/");
    // An existing but empty folder and one that does not exist must behave alike.
    const std::string kFolders[] = {Dir() + "/empty/", Dir() + "/missing/"};
    for (const std::string& folder : kFolders) {
        mgr::SetLanguageDir(folder);
        {
            wxSelectLanguageDlg dialog(1033, Frame());
            // Zero marks that no language was found, which is different from the fallback to 1033
            // when files exist.
            EXPECT_EQ(0u, dialog.selectedCodePage) << folder;
        }
        messages_.clear();
        bool dialogShown = false;
        // No dialog is expected, so this action would stay queued and could run in a later event
        // loop, when dialogShown is gone. Clearing the flag after the menu event prevents that.
        const auto pending = WhenModal([&dialogShown](wxDialog* d) {
            dialogShown = true;
            d->EndModal(wxID_CANCEL);
        });
        wxCommandEvent menu(wxEVT_MENU, XRCID("ID_MENUITEM_SELECT"));
        Frame()->ProcessWindowEvent(menu);
        *pending = false;
        EXPECT_FALSE(dialogShown) << folder;
        EXPECT_EQ(std::vector<std::string>{"Not find language file!"}, messages_) << folder;
    }
}

TEST_F(LanguageDialogTest, ChoosingALanguageRelabelsTheWindowAndStoresIt) {
    const std::string lang = MakeLangDir();
    Write(lang + "pkimanager_2052.lng", kChineseFile);
    mgr::SetLanguageDir(lang);
    ASSERT_TRUE(Start());
    // Both lists are fetched before the choice and read again after it, so the existing controls
    // must be relabelled in place.
    wxListCtrl* slots = Tree()->slotsInfoPanel->SlotsList();
    wxListCtrl* details = Tree()->slotInfoPanel->SlotList();
    // The counts are compared later: filling in the new headings must not add the columns a second
    // time.
    const int slotsColumns = slots->GetColumnCount();
    const int detailColumns = details->GetColumnCount();

    WhenModal([this](wxDialog* d) {
        auto* dialog = dynamic_cast<wxSelectLanguageDlg*>(d);
        ASSERT_NE(nullptr, dialog);
        // The dialog opens on the language in use, English at this point.
        EXPECT_EQ("English", std::string(dialog->comboBox->GetStringSelection().utf8_str()));
        dialog->comboBox->SetStringSelection(wxString::FromUTF8(kChineseName));
        SavePng(dialog, "select_language_dialog");
        Click(dialog, wxID_OK);
    });
    wxCommandEvent menu(wxEVT_MENU, XRCID("ID_MENUITEM_SELECT"));
    Frame()->ProcessWindowEvent(menu);

    const auto utf8 = [](const wxString& s) { return std::string(s.utf8_str()); };
    EXPECT_EQ("\xE7\xAE\xA1\xE7\x90\x86\xE5\x99\xA8", utf8(Frame()->GetTitle()));
    EXPECT_EQ("\xE6\x96\x87\xE4\xBB\xB6(&F)", utf8(Frame()->GetMenuBar()->GetMenuLabel(0)));
    EXPECT_EQ(slotsColumns, slots->GetColumnCount());
    EXPECT_EQ(detailColumns, details->GetColumnCount());
    wxListItem heading;
    // The mask tells GetColumn which fields to fetch; without the text bit the heading text would
    // not be filled in.
    heading.SetMask(wxLIST_MASK_TEXT);
    slots->GetColumn(0, heading);
    EXPECT_EQ("\xE6\x8F\x8F\xE8\xBF\xB0", utf8(heading.GetText()));
    details->GetColumn(0, heading);
    EXPECT_EQ("\xE5\xAD\x97\xE6\xAE\xB5", utf8(heading.GetText()));
    EXPECT_EQ(2052, StoredCodePage());
    SavePng(Frame(), "main_window_2052");

    // OK without a change stores the settings again; the dialog is
    // translated by its control names.
    std::filesystem::remove(SettingsFile());
    WhenModal([](wxDialog* d) {
        EXPECT_EQ("\xE9\x80\x89\xE6\x8B\xA9\xE8\xAF\xAD\xE8\xA8\x80", std::string(d->GetTitle().utf8_str()));
        Click(d, wxID_OK);
    });
    Frame()->ProcessWindowEvent(menu);
    EXPECT_EQ(2052, StoredCodePage());

    // Cancel changes nothing.
    std::filesystem::remove(SettingsFile());
    WhenModal([](wxDialog* d) { Click(d, wxID_CANCEL); });
    Frame()->ProcessWindowEvent(menu);
    EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
    // The language belongs to the whole process, not to the window. English is put back because
    // tests such as the About box one compare English texts.
    ASSERT_TRUE(wx_ml_setCodePage(1033));
}

TEST_F(LanguageDialogTest, AboutBoxShowsTheLogoAndEndsWithOne) {
    ASSERT_TRUE(Start());
    wxAboutDlg dialog(Frame());
    EXPECT_EQ("About Vellamore PKI Manager", dialog.GetTitle());
    auto* version = dynamic_cast<wxStaticText*>(dialog.FindWindow(XRCID("wxID_ABOUT_V_STATIC")));
    ASSERT_NE(nullptr, version);
    EXPECT_EQ("Vellamore PKI Manager v1.0", version->GetLabel());
    wxStaticBitmap* logo = nullptr;
    // Takes the first static bitmap among the direct children and ignores later ones.
    for (wxWindow* child : dialog.GetChildren()) {
        if (logo == nullptr) {
            logo = dynamic_cast<wxStaticBitmap*>(child);
        }
    }
    ASSERT_NE(nullptr, logo);
    // The layout shows the logo at 252 x 92: the picture, not a stand-in.
    EXPECT_EQ(wxSize(252, 92), logo->GetBitmap().GetSize());
    // Opens the picture from the resources in memory, as a reference for what the dialog shows.
    wxFileSystem fs;
    std::unique_ptr<wxFSFile> file(fs.OpenFile("memory:XRC_resource/AboutLogo.bmp"));
    ASSERT_NE(nullptr, file);
    EXPECT_EQ("image/x-ms-bmp", file->GetMimeType());
    wxImage stored(*file->GetStream(), wxBITMAP_TYPE_BMP);
    ASSERT_TRUE(stored.IsOk());
    // The stored picture is 77 high but is shown at 92, so it is stretched in height and the two
    // images cannot be compared pixel by pixel.
    EXPECT_EQ(wxSize(252, 77), stored.GetSize());
    const wxImage shown = logo->GetBitmap().ConvertToImage();
    // One corner pixel stands for the picture. Scaling and conversion may shift a colour a little,
    // hence the margin of 8: a stored value of 200 accepts 192 to 208.
    EXPECT_NEAR(stored.GetRed(0, 0), shown.GetRed(0, 0), 8);
    EXPECT_NEAR(stored.GetGreen(0, 0), shown.GetGreen(0, 0), 8);
    EXPECT_NEAR(stored.GetBlue(0, 0), shown.GetBlue(0, 0), 8);
    WhenModal([this](wxDialog* d) {
        SavePng(d, "about_dialog");
        Click(d, wxID_OK);
    });
    // The dialog ends with 1, not with the id of the button that was pressed.
    EXPECT_EQ(1, dialog.ShowModal());
}

}  // namespace
}  // namespace mgr_ui_test
