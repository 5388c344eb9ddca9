// The settings record and file, and the main window's menus around them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <wx/xrc/xmlres.h>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/app.h"
#include "mgr_ui/config_file.h"
#include "mgr_ui/main_frame.h"
#include "mgr_ui/slot_tree.h"
#include "mgr_ui/slot_info_panel.h"
#include "mgr_ui/slots_info_panel.h"
#include "mgr_ui/test/ui_fixture.h"
#include "share/source/multilang/wx_multilang.h"

namespace mgr_ui_test {
namespace {

using Bytes = std::vector<unsigned char>;

// Checks the settings record byte by byte, and how start-up, the menus and the language switch
// work with it. The two file helpers move raw bytes, so a test can place an odd file before
// Start() reads it and compare the exact contents afterwards; a file that cannot be opened reads
// as empty. Menu tests send update and command events straight to the frame and then look at the
// menu bar, the tree and the slot list. Module path, language folder and p11Func are set outside
// the frame, so their order relative to Start() matters.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the parent folder first, since the settings folder need not exist before a start, and
// replaces any earlier contents.
void WriteFile(const std::string& path, const Bytes& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The record is two little-endian 32-bit numbers, hide-empty and then code page: 04 08 00 00 reads
// as 0x0804, which is 2052. A field counts only when all four of its bytes are there, and a code
// page that is absent or 0 becomes 1033.
TEST(ConfigRecord, FieldsComeFromTheBytesPresent) {
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t hide;
        int32_t codePage;
    };
    const Case kCases[] = {
        {"empty file", {}, 0, 1033},
        {"hide-empty only", {5, 0, 0, 0}, 5, 1033},
        {"both fields", {1, 0, 0, 0, 0x04, 0x08, 0, 0}, 1, 2052},
        {"code page 0", {1, 0, 0, 0, 0, 0, 0, 0}, 1, 1033},
        {"extra bytes ignored", {0, 0, 0, 0, 0x07, 0x04, 0, 0, 0xAA, 0xBB}, 0, 1031},
        {"7 bytes: no code page", {2, 0, 0, 0, 0x04, 0x08, 0}, 2, 1033},
    };
    for (const Case& c : kCases) {
        // A new record for each case, so a field that is not read shows its default and not the
        // value of the case before.
        wxConfigFile config;
        EXPECT_TRUE(buff2struct(reinterpret_cast<const char*>(c.bytes.data()), &config, static_cast<long>(c.bytes.size())))
            << c.name;
        EXPECT_EQ(c.hide, config.hideEmptySlots) << c.name;
        EXPECT_EQ(c.codePage, config.codePage) << c.name;
    }
    const wxConfigFile config{1, 2052};
    char bytes[kConfigRecordSize] = {};
    long size = 0;
    // The way back: the function fills the buffer and reports the length through size, which is
    // why size starts at 0.
    EXPECT_TRUE(struct2buff(&config, bytes, &size));
    EXPECT_EQ(kConfigRecordSize, size);
    EXPECT_EQ((Bytes{1, 0, 0, 0, 0x04, 0x08, 0, 0}), Bytes(bytes, bytes + size));
}

using SettingsTest = ManagerTest;

TEST_F(SettingsTest, FirstStartWritesTheDefaults) {
    // Without this the bytes compared below could come from an earlier run.
    ASSERT_FALSE(std::filesystem::exists(SettingsFile()));
    ASSERT_TRUE(Start());
    // 09 04 is 0x0409, the default code page 1033.
    EXPECT_EQ((Bytes{0, 0, 0, 0, 0x09, 0x04, 0, 0}), ReadFile(SettingsFile()));
    // The folder is the user's own.
    const auto perms = std::filesystem::status(Dir() + "/settings").permissions();
    // Only group and other bits are masked in; what the owner may do is not checked.
    EXPECT_EQ(std::filesystem::perms::none,
              perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all));
}

TEST_F(SettingsTest, HideEmptyFiveShowsCheckedAndOneClickStoresZero) {
    // Eight bytes of record and two more that do not belong to it.
    WriteFile(SettingsFile(), {5, 0, 0, 0, 0x09, 0x04, 0, 0, 0xDE, 0xAD});
    ASSERT_TRUE(Start());
    const int hideId = XRCID("ID_MENUITEM_HIDEEMPTYSLOT");
    wxUpdateUIEvent update(hideId);
    // Sent by hand, because update events otherwise come only when the event loop is idle.
    Frame()->ProcessWindowEvent(update);
    EXPECT_TRUE(Frame()->GetMenuBar()->IsChecked(hideId));
    // 5 is not 1: the tree still shows the empty slot, the slot list does not.
    EXPECT_TRUE(FindItem("VL SLOT 2 <Card not found>").IsOk());
    EXPECT_EQ(1, Tree()->slotsInfoPanel->SlotsList()->GetItemCount());

    wxCommandEvent click(wxEVT_MENU, hideId);
    // The click turns any value other than 0 into 0, and 0 into 1: here 5 becomes 0, and the
    // second click below makes it 1.
    Frame()->ProcessWindowEvent(click);
    // The record is rewritten in place; the bytes after it stay.
    EXPECT_EQ((Bytes{0, 0, 0, 0, 0x09, 0x04, 0, 0, 0xDE, 0xAD}), ReadFile(SettingsFile()));
    Frame()->ProcessWindowEvent(update);
    EXPECT_FALSE(Frame()->GetMenuBar()->IsChecked(hideId));
    EXPECT_EQ(2, Tree()->slotsInfoPanel->SlotsList()->GetItemCount());
    EXPECT_TRUE(FindItem("VL SLOT 2 <Card not found>").IsOk());

    Frame()->ProcessWindowEvent(click);
    EXPECT_EQ((Bytes{1, 0, 0, 0, 0x09, 0x04, 0, 0, 0xDE, 0xAD}), ReadFile(SettingsFile()));
    // With exactly 1 stored, the tree drops the empty slot as well.
    EXPECT_FALSE(FindItem("VL SLOT 2 <Card not found>").IsOk());
}

TEST_F(SettingsTest, UnusableSettingsFileIsIgnored) {
    // A folder where the file should be: it can be neither read nor written.
    std::filesystem::create_directories(SettingsFile());
    ASSERT_TRUE(Start());
    EXPECT_EQ(0, Frame()->config->hideEmptySlots);
    // The failed write is told to the caller only; no message box comes up.
    EXPECT_FALSE(Frame()->WriteConfigFile());
    EXPECT_TRUE(messages_.empty());
}

TEST_F(SettingsTest, ExitAndCloseEndWithStatusZero) {
    ASSERT_TRUE(Start());
    wxCommandEvent exitCommand(wxEVT_MENU, XRCID("ID_MENUITEM_EXIT"));
    Frame()->ProcessWindowEvent(exitCommand);
    EXPECT_EQ(0, exitStatus_);
    // Reset to a value that is not 0, so that the next check sees what Close itself reports.
    exitStatus_ = -1;
    Frame()->Close(true);
    EXPECT_EQ(0, exitStatus_);
    EXPECT_FALSE(Frame()->IsBeingDeleted());
}

// Changing the token needs one to be selected, so the four items are on for a token's slot only,
// and login goes off once the user is logged in.
TEST_F(SettingsTest, OperationMenuFollowsTheSelection) {
    ASSERT_TRUE(Start());
    const int loginId = XRCID("ID_MENUITEM_LOGIN");
    const int ids[] = {XRCID("ID_MENUITEM_SET_LOGIN_TIMER"), loginId, XRCID("ID_MENUITEM_CHANGEUPIN"),
                       XRCID("ID_MENUITEM_CHANGETN")};
    wxMenuBar* bar = Frame()->GetMenuBar();
    // One update event, sent for the login item, has to set all four items.
    auto update = [&] {
        wxUpdateUIEvent event(loginId);
        Frame()->ProcessWindowEvent(event);
    };
    auto states = [&] {
        std::vector<bool> enabled;
        for (int id : ids) {
            enabled.push_back(bar->IsEnabled(id));
        }
        return enabled;
    };
    const std::vector<bool> all = {true, true, true, true};
    const std::vector<bool> none = {false, false, false, false};
    const std::vector<bool> loggedIn = {true, false, true, true};

    Tree()->SelectItem(FindItem("VL SLOT 1 [Token 1]"));
    update();
    EXPECT_EQ(all, states()) << "token, logged out";
    // Logs in through the model without a dialog. The PIN's length is passed along, and the cast
    // is there because the parameter is not const.
    ASSERT_EQ(CKR_OK, GetMgr_SlotMgr()->GetSlot(1)->LoginUser(
                          reinterpret_cast<unsigned char*>(const_cast<char*>("1234")), 4));
    update();
    EXPECT_EQ(loggedIn, states()) << "token, logged in";

    // Nothing selected: the items stay as they were.
    Tree()->UnselectAll();
    update();
    EXPECT_EQ(loggedIn, states()) << "nothing selected";

    Tree()->SelectItem(Tree()->rootItem);
    update();
    EXPECT_EQ(none, states()) << "root";
    Tree()->SelectItem(FindItem("Data management"));
    update();
    EXPECT_EQ(none, states()) << "Data management";
    Tree()->SelectItem(FindItem("VL SLOT 2 <Card not found>"));
    update();
    EXPECT_EQ(none, states()) << "empty slot";
}

// The lists outlive a language switch, so their headings have to be replaced; adding them again
// would give 6 and 4 columns instead of 3 and 2.
TEST_F(SettingsTest, LanguageSwitchesKeepTheColumns) {
    const std::string lang = Dir() + "/lang/";
    std::filesystem::create_directories(lang);
    std::filesystem::copy_file(std::string(CSP11_SOURCE_DIR) + "/share/source/multilang/lang/pkimanager_1033.lng",
                               lang + "pkimanager_1033.lng");
    // The stream is a temporary: it closes at the end of this statement, so the file is complete
    // before the manager starts.
    std::ofstream(lang + "pkimanager_1031.lng")
        << "[settings]\nCodePage=1031\nLanguage=Deutsch\n[strings]\n10100=Beschreibung\n10134=Feld\n"
           "133=Verwaltung\n128=&Datei\n";
    mgr::SetLanguageDir(lang);
    ASSERT_TRUE(Start());
    wxListCtrl* slots = Tree()->slotsInfoPanel->SlotsList();
    wxListCtrl* details = Tree()->slotInfoPanel->SlotList();
    struct Step {
        unsigned long codePage;
        const char* description;
        const char* field;
        const char* title;
    };
    // German first and then back to English, so that both switches change the texts.
    const Step kSteps[] = {
        {1031, "Beschreibung", "Feld", "Verwaltung"},
        {1033, "Description", "Field", "Vellamore PKI Manager(User)"},
    };
    for (const Step& step : kSteps) {
        ASSERT_TRUE(wx_ml_setCodePage(step.codePage));
        Frame()->ShowMgr();
        EXPECT_EQ(3, slots->GetColumnCount()) << step.codePage;
        EXPECT_EQ(2, details->GetColumnCount()) << step.codePage;
        wxListItem heading;
        // GetColumn fills in only the parts named by the mask; without it the heading's text would
        // stay empty.
        heading.SetMask(wxLIST_MASK_TEXT);
        slots->GetColumn(0, heading);
        EXPECT_EQ(step.description, heading.GetText());
        details->GetColumn(0, heading);
        EXPECT_EQ(step.field, heading.GetText());
        EXPECT_EQ(step.title, Frame()->GetTitle());
    }
}

// A module that cannot be loaded makes Start() fail without a frame, a top-level window or a
// message box.
TEST_F(SettingsTest, MissingModuleEndsStartUpWithoutAWindow) {
    mgr::SetModulePath(Dir() + "/no-such-module.so");
    // The binding is made once per process; this start-up must make it.
    p11Func = nullptr;
    GetP11()->Finalize();
    EXPECT_FALSE(Start());
    EXPECT_EQ(nullptr, Frame());
    EXPECT_TRUE(wxTopLevelWindows.empty());
    EXPECT_TRUE(messages_.empty());
    // Bound again for the tests that follow.
    mgr::SetModulePath(FAKE_P11_PATH);
    // The path has to be set back first, as this call binds whatever module it names.
    p11Func = GetP11Func();
    EXPECT_NE(nullptr, p11Func);
}

}  // namespace
}  // namespace mgr_ui_test
