/*
 * Builds the manager's main window, with the slot tree on the left and a panel on the right, and
 * answers its menu. The constructor reads the settings first, because they supply the code page
 * for the text lookups and the hide-empty flag for the tree. Handlers that change a setting update
 * config, refresh the views and write the settings file at once, so nothing is left to save at
 * exit. Token commands are passed on to the token panel's button handlers, and the update handler
 * keeps their menu items in step with the tree's selection.
 */
#include "mgr_ui/main_frame.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/xrc/xmlres.h>

#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/about_dlg.h"
#include "mgr_ui/data_mgr_panel.h"
#include "mgr_ui/layouts.h"
#include "mgr_ui/main_splitter.h"
#include "mgr_ui/private_dir.h"
#include "mgr_ui/select_language_dlg.h"
#include "mgr_ui/set_login_timer_dlg.h"
#include "mgr_ui/slot_info_panel.h"
#include "mgr_ui/slot_tree.h"
#include "mgr_ui/slots_info_panel.h"
#include "mgr_ui/token_info_panel.h"
#include "share/source/multilang/wx_multilang.h"

namespace {

const char kLanguagePrefix[] = "pkimanager";
constexpr int kFrameWidth = 800;
constexpr int kFrameHeight = 600;
// Sash position and minimum pane size belong together: 248 against 238 lets the user narrow the
// tree by 10 pixels at most from its starting position.
constexpr int kSashPosition = 248;
constexpr int kMinimumPaneSize = 238;
// The ShowModal result that counts as a confirmed language choice; any other leaves the language
// as it is.
constexpr int kModalOk = 1;

// One menu entry: the resource name that XRCID turns into the command id, the number of its text,
// and the text passed along as the default. The event table must use the same names, or a click
// reaches no handler.
struct MenuItemText {
    const char* name;
    unsigned long textId;
    const char* dflt;
};

const MenuItemText kFileItems[] = {
    {"ID_MENUITEM_SELECT", 57666, "&Select Language"},
    {"ID_MENUITEM_EXIT", 57665, "E&xit"},
};
// BuildMenus appends these two entries by index, because the second is a check item. A third entry
// would need its own line there; without it SetMenuTexts, which walks the whole table, would
// relabel an item that is not in the menu.
const MenuItemText kViewItems[] = {
    {"ID_MENUITEM_SLOTINFO", 32789, "&Slot Info"},
    {"ID_MENUITEM_HIDEEMPTYSLOT", 32790, "Hide &Empty Slots"},
};
const MenuItemText kOperationItems[] = {
    {"ID_MENUITEM_SET_LOGIN_TIMER", 32777, "Set Login &Timer"},
    {"ID_MENUITEM_LOGIN", 32771, "&Login"},
    {"ID_MENUITEM_CHANGEUPIN", 32773, "Change User &Pin"},
    {"ID_MENUITEM_CHANGETN", 32772, "Change Token &Name"},
};
const MenuItemText kHelpItems[] = {
    {"ID_MENUITEM_ABOUT", 57664, "&About Vellamore PKI Manager..."},
};

struct MenuText {
    unsigned long textId;
    const char* dflt;
};
// The order is that of the menus array in BuildMenus, which pairs the two by index. Moving the
// Operation entry also means changing kOperationMenuIndex, or the update handler would work on the
// wrong menu.
const MenuText kMenuTitles[] = {
    {128, "&File"},
    {129, "&View"},
    {130, "&Operation"},
    {131, "&Help"},
};
constexpr size_t kMenuCount = sizeof(kMenuTitles) / sizeof(kMenuTitles[0]);
constexpr size_t kOperationMenuIndex = 2;

}  // namespace

wxBEGIN_EVENT_TABLE(wxMainFrame, wxFrame)
    EVT_MENU(XRCID("ID_MENUITEM_SELECT"), wxMainFrame::OnMenuSelectLanguage)
    EVT_MENU(XRCID("ID_MENUITEM_EXIT"), wxMainFrame::OnMenuExit)
    EVT_MENU(XRCID("ID_MENUITEM_SLOTINFO"), wxMainFrame::OnMenuSlotInfo)
    EVT_MENU(XRCID("ID_MENUITEM_HIDEEMPTYSLOT"), wxMainFrame::OnMenuHideEmptySlot)
    EVT_MENU(XRCID("ID_MENUITEM_SET_LOGIN_TIMER"), wxMainFrame::OnMenuSetLoginTimer)
    EVT_MENU(XRCID("ID_MENUITEM_LOGIN"), wxMainFrame::OnMenuLogin)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGEUPIN"), wxMainFrame::OnMenuChangeUPIN)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGETN"), wxMainFrame::OnMenuChangeTN)
    EVT_MENU(XRCID("ID_MENUITEM_ABOUT"), wxMainFrame::OnMenuAbout)
    EVT_MENU(XRCID("ID_MENUITEM_INITTOKEN"), wxMainFrame::OnMenuInitToken)
    EVT_MENU(XRCID("ID_MENUITEM_UNLOCK"), wxMainFrame::OnMenuUnlock)
    EVT_MENU(XRCID("ID_MENUITEM_CHANGESOPIN"), wxMainFrame::OnMenuChangeSOPIN)
    EVT_UPDATE_UI(XRCID("ID_MENUITEM_HIDEEMPTYSLOT"), wxMainFrame::OnUpdateCheckMenuItemUI)
    EVT_UPDATE_UI(XRCID("ID_MENUITEM_LOGIN"), wxMainFrame::OnUpdateCheckMenuItemUI)
    EVT_CLOSE(wxMainFrame::OnCloseWindow)
wxEND_EVENT_TABLE()

std::string wxMainFrame::ConfigFilePath() { return mgr::SettingsDir() + kConfigFileName; }

wxMainFrame::wxMainFrame() {
    // The language path, prefix and code page must be set before the first text lookup, which is
    // the window title in Create.
    ReadConfigFile();
    wx_ml_setPath(mgr::LanguageDir());
    wx_ml_setPrefix(kLanguagePrefix);
    wx_ml_setCodePage(static_cast<unsigned long>(config->codePage));

    Create(nullptr, wxID_ANY, __(133, "Vellamore PKI Manager(User)"), wxDefaultPosition,
           wxSize(kFrameWidth, kFrameHeight));
    splitter = new wxMainSplitter(this);
    splitter->SetSashGravity(0.0);
    // The tree must exist before the split, which takes its right-hand pane from the tree's
    // dataMgrPanel.
    slotTree = new wxSlotTree(splitter, kSlotTreeId, config->hideEmptySlots);
    splitter->Initialize(slotTree);
    splitter->SplitVertically(slotTree, slotTree->dataMgrPanel, kSashPosition);
    slotTree->dataMgrPanel->Show();

    BuildMenus();
    splitter->SetSashPosition(kSashPosition, true);
    splitter->SetMinimumPaneSize(kMinimumPaneSize);
    CreateStatusBar();
    SetStatusText("Ready");

    hideEmptyCopy = config->hideEmptySlots;
    slotTree->ShowSlotsInfo(hideEmptyCopy);
    slotTree->FitPaneToItems();
    // Comes last, when the menu bar and status bar are in place and the tree pane has been fitted,
    // so that the size it fixes is the final one.
    KeepClientSize(this);
}

// Only the settings objects are deleted here; the toolkit destroys the child windows and the menu
// bar along with the frame.
wxMainFrame::~wxMainFrame() {
    delete configFile;
    delete config;
}

// Runs once. The menu bar takes ownership of the menus and the frame that of the menu bar, so the
// pointers kept in the members must not be deleted.
void wxMainFrame::BuildMenus() {
    menuBar = new wxMenuBar;
    fileMenu = new wxMenu;
    viewMenu = new wxMenu;
    operationMenu = new wxMenu;
    helpMenu = new wxMenu;
    for (const MenuItemText& item : kFileItems) {
        fileMenu->Append(XRCID(item.name), __(item.textId, item.dflt), "");
    }
    viewMenu->Append(XRCID(kViewItems[0].name), __(kViewItems[0].textId, kViewItems[0].dflt), "");
    viewMenu->AppendCheckItem(XRCID(kViewItems[1].name), __(kViewItems[1].textId, kViewItems[1].dflt), "");
    for (const MenuItemText& item : kOperationItems) {
        operationMenu->Append(XRCID(item.name), __(item.textId, item.dflt), "");
    }
    for (const MenuItemText& item : kHelpItems) {
        helpMenu->Append(XRCID(item.name), __(item.textId, item.dflt), "");
    }
    wxMenu* menus[] = {fileMenu, viewMenu, operationMenu, helpMenu};
    for (size_t i = 0; i < kMenuCount; ++i) {
        menuBar->Append(menus[i], __(kMenuTitles[i].textId, kMenuTitles[i].dflt));
    }
    SetMenuBar(menuBar);
}

// Changes the texts in place after a language change, so ids, enabled states and the check mark
// survive.
void wxMainFrame::SetMenuTexts() {
    for (size_t i = 0; i < kMenuCount; ++i) {
        menuBar->SetMenuLabel(i, __(kMenuTitles[i].textId, kMenuTitles[i].dflt));
    }
    auto relabel = [this](const MenuItemText* items, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            menuBar->SetLabel(XRCID(items[i].name), __(items[i].textId, items[i].dflt));
        }
    };
    relabel(kFileItems, sizeof(kFileItems) / sizeof(kFileItems[0]));
    relabel(kViewItems, sizeof(kViewItems) / sizeof(kViewItems[0]));
    relabel(kOperationItems, sizeof(kOperationItems) / sizeof(kOperationItems[0]));
    relabel(kHelpItems, sizeof(kHelpItems) / sizeof(kHelpItems[0]));
}

// Loads the settings, or creates the file with defaults when there is none. It also allocates
// config and configFile, so it must run before WriteConfigFile or anything else that uses them.
// True means that buff2struct accepted the record or that the defaults were written in full.
bool wxMainFrame::ReadConfigFile() {
    wxLogNull quiet;  // a settings file that cannot be used is ignored silently
    const std::string path = ConfigFilePath();
    if (config == nullptr) {
        config = new wxConfigFile;
    }
    if (configFile == nullptr) {
        configFile = new wxFile;
    }
    if (wxFileName::FileExists(path)) {
        if (!configFile->Open(path, wxFile::read)) {
            return false;
        }
        const wxFileOffset length = configFile->Length();
        // A failed length query gives a negative number and is treated like an empty file: nothing
        // is read and buff2struct gets a length of 0.
        std::vector<char> bytes(length > 0 ? static_cast<size_t>(length) : 0);
        const ssize_t got = bytes.empty() ? 0 : configFile->Read(bytes.data(), bytes.size());
        configFile->Close();
        if (got < 0) {
            return false;
        }
        // The number of bytes really read is passed on, not the file's length, so a short read is
        // not taken for a full record.
        return buff2struct(bytes.data(), config, static_cast<long>(got));
    }
    MakePrivateDir(mgr::SettingsDir());
    if (!configFile->Create(path, true)) {
        return false;
    }
    config->hideEmptySlots = 0;
    config->codePage = kDefaultCodePage;
    char bytes[kConfigRecordSize];
    long size = 0;
    struct2buff(config, bytes, &size);
    const bool written = configFile->Write(bytes, static_cast<size_t>(size)) == static_cast<size_t>(size);
    configFile->Close();
    return written;
}

// Saves config over the record at the start of the file, creating folder and file if they have
// gone since start-up. Callers ignore the result, so a setting that cannot be saved still holds
// until the program ends.
bool wxMainFrame::WriteConfigFile() {
    wxLogNull quiet;
    const std::string path = ConfigFilePath();
    if (configFile->IsOpened()) {
        configFile->Close();
    }
    bool opened = false;
    if (wxFileName::FileExists(path)) {
        // Opened for reading and writing because wxFile's plain write mode would empty the file.
        opened = configFile->Open(path, wxFile::read_write);
    } else {
        MakePrivateDir(mgr::SettingsDir());
        opened = configFile->Create(path);
    }
    if (!opened) {
        return false;
    }
    char bytes[kConfigRecordSize];
    long size = 0;
    struct2buff(config, bytes, &size);
    // Written at offset 0 without truncating: bytes after the record stay.
    const bool written = configFile->Seek(0) == 0 &&
                         configFile->Write(bytes, static_cast<size_t>(size)) == static_cast<size_t>(size);
    configFile->Close();
    return written;
}

// Redraws every text after a language change. The new code page must be set before the call, since
// the title, list headings, tree and menus are all looked up again here.
void wxMainFrame::ShowMgr() {
    SetTitle(__(133, "Vellamore PKI Manager(User)"));
    slotTree->slotsInfoPanel->AddListCtrlHeader();
    slotTree->tokenInfoPanel->AddListCtrlHeader();
    slotTree->slotInfoPanel->AddListCtrlHeader();
    slotTree->dataMgrPanel->AddListCtrlHeader();
    hideEmptyCopy = config->hideEmptySlots;
    slotTree->ShowSlotsInfo(hideEmptyCopy);
    slotTree->ShowTreeContent(hideEmptyCopy);
    SetMenuTexts();
}

void wxMainFrame::OnMenuSelectLanguage(wxCommandEvent&) {
    wxSelectLanguageDlg dialog(static_cast<unsigned long>(config->codePage), this);
    // Set again once the dialog has been constructed, so that the message below and ShowMgr look
    // up their texts in this program's language files.
    wx_ml_setPath(mgr::LanguageDir());
    wx_ml_setPrefix(kLanguagePrefix);
    // Checked before the dialog is shown: a code page of 0 at this point means there is no
    // language to offer.
    if (dialog.selectedCodePage == 0) {
        mgr::ShowMessageBox(__(5036, "Not find language file!"), __(133, "Vellamore PKI Manager(User)"), wxOK,
                            this);
        return;
    }
    if (dialog.ShowModal() != kModalOk) {
        return;
    }
    // The lookup must switch before ShowMgr, or the window would be redrawn in the old language.
    // Saving comes last and does not affect the switch.
    config->codePage = static_cast<int32_t>(dialog.selectedCodePage);
    wx_ml_setCodePage(dialog.selectedCodePage);
    ShowMgr();
    WriteConfigFile();
}

void wxMainFrame::OnMenuHideEmptySlot(wxCommandEvent&) {
    // Any non-zero value counts as on: a stored 5 becomes 0 on the first click and 1 on the next.
    config->hideEmptySlots = config->hideEmptySlots == 0 ? 1 : 0;
    hideEmptyCopy = config->hideEmptySlots;
    slotTree->ShowTreeContent(hideEmptyCopy);
    slotTree->ShowSlotsInfo(hideEmptyCopy);
    WriteConfigFile();
}

void wxMainFrame::OnMenuSlotInfo(wxCommandEvent&) {
    slotTree->SelectRootItem();
    slotTree->ShowSlotsInfo(hideEmptyCopy);
}

void wxMainFrame::OnMenuSetLoginTimer(wxCommandEvent&) {
    if (g_SlotsTree == nullptr) {
        return;
    }
    const wxTreeItemId item = g_SlotsTree->GetSelection();
    // The cast gives null for an item that carries no wxItemData, and the command then does
    // nothing.
    const auto* data = item.IsOk() ? dynamic_cast<wxItemData*>(g_SlotsTree->GetItemData(item)) : nullptr;
    if (data == nullptr) {
        return;
    }
    wxSetLoginTimerDlg dialog(data->slotID, this);
    dialog.ShowModal();
}

// This and the next five handlers call the token panel's own button handlers, so menu and button
// behave alike and a change there affects both.
void wxMainFrame::OnMenuLogin(wxCommandEvent& event) {
    if (g_SlotsTree != nullptr) {
        g_SlotsTree->tokenInfoPanel->OnButtonLogin(event);
    }
}

void wxMainFrame::OnMenuChangeUPIN(wxCommandEvent& event) {
    if (g_SlotsTree != nullptr) {
        g_SlotsTree->tokenInfoPanel->OnButtonChangeUserPin(event);
    }
}

void wxMainFrame::OnMenuChangeTN(wxCommandEvent& event) {
    if (g_SlotsTree != nullptr) {
        g_SlotsTree->tokenInfoPanel->OnButtonChangeTokenName(event);
    }
}

void wxMainFrame::OnMenuInitToken(wxCommandEvent& event) {
    if (g_SlotsTree != nullptr) {
        g_SlotsTree->tokenInfoPanel->OnButtonInitToken(event);
    }
}

void wxMainFrame::OnMenuUnlock(wxCommandEvent& event) {
    if (g_SlotsTree != nullptr) {
        g_SlotsTree->tokenInfoPanel->OnButtonUnlockToken(event);
    }
}

void wxMainFrame::OnMenuChangeSOPIN(wxCommandEvent& event) {
    if (g_SlotsTree != nullptr) {
        g_SlotsTree->tokenInfoPanel->OnButtonChangeSOPin(event);
    }
}

void wxMainFrame::OnMenuAbout(wxCommandEvent&) {
    wxAboutDlg dialog(this);
    dialog.ShowModal();
}

// A normal end: status 0, at once, without the toolkit's clean-up or
// C_Finalize (the worker threads are still inside the module).
void wxMainFrame::OnMenuExit(wxCommandEvent&) { mgr::ExitProcess(0); }

void wxMainFrame::OnCloseWindow(wxCloseEvent&) { mgr::ExitProcess(0); }

// Serves both update entries of the event table and sets the whole state on each call, whichever
// item asked. The four token commands are enabled only while a token item is selected whose slot
// still exists.
void wxMainFrame::OnUpdateCheckMenuItemUI(wxUpdateUIEvent&) {
    menuBar->Check(XRCID("ID_MENUITEM_HIDEEMPTYSLOT"), config->hideEmptySlots != 0);
    wxMenu* operation = menuBar->GetMenu(kOperationMenuIndex);
    const int ids[] = {XRCID("ID_MENUITEM_SET_LOGIN_TIMER"), XRCID("ID_MENUITEM_LOGIN"),
                       XRCID("ID_MENUITEM_CHANGEUPIN"), XRCID("ID_MENUITEM_CHANGETN")};
    if (g_SlotsTree != nullptr) {
        const wxTreeItemId item = g_SlotsTree->GetSelection();
        // Without a selection the items keep the state of the last call.
        if (!item.IsOk()) {
            return;
        }
        const auto* data = dynamic_cast<wxItemData*>(g_SlotsTree->GetItemData(item));
        CMgr_Slot* slot = data == nullptr ? nullptr : GetMgr_SlotMgr()->GetSlot(data->slotID);
        if (data != nullptr && data->itemType == ITEM_TYPE_TOKEN && slot != nullptr) {
            for (int id : ids) {
                operation->Enable(id, true);
            }
            // Overrides the loop above: with a token whose user is logged in, the other three
            // commands stay enabled and only Login is greyed.
            operation->Enable(XRCID("ID_MENUITEM_LOGIN"), !slot->IsLoginAsUser());
            return;
        }
    }
    // Reached without a tree, or when the selected item is not a token or its slot is no longer
    // found.
    for (int id : ids) {
        operation->Enable(id, false);
    }
}
