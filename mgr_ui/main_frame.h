// The manager's only top-level window: slot tree and information panel in a
// splitter, the File, View, Operation and Help menus, a status bar, and the
// settings file.
#ifndef MGR_UI_MAIN_FRAME_H
#define MGR_UI_MAIN_FRAME_H

#include <string>

#include <wx/file.h>
#include <wx/frame.h>
#include <wx/menu.h>

#include "mgr_ui/config_file.h"

class wxMainSplitter;
class wxSlotTree;

class wxMainFrame : public wxFrame {
public:
    wxMainFrame();
    ~wxMainFrame() override;

    bool ReadConfigFile();
    bool WriteConfigFile();
    // Applies the current language to the whole window.
    void ShowMgr();

    void OnMenuSelectLanguage(wxCommandEvent& event);
    void OnMenuExit(wxCommandEvent& event);
    void OnMenuSlotInfo(wxCommandEvent& event);
    void OnMenuHideEmptySlot(wxCommandEvent& event);
    void OnMenuSetLoginTimer(wxCommandEvent& event);
    void OnMenuLogin(wxCommandEvent& event);
    void OnMenuChangeUPIN(wxCommandEvent& event);
    void OnMenuChangeTN(wxCommandEvent& event);
    void OnMenuInitToken(wxCommandEvent& event);
    void OnMenuUnlock(wxCommandEvent& event);
    void OnMenuChangeSOPIN(wxCommandEvent& event);
    void OnMenuAbout(wxCommandEvent& event);
    void OnUpdateCheckMenuItemUI(wxUpdateUIEvent& event);
    void OnCloseWindow(wxCloseEvent& event);

    // Path of the settings file in the settings folder.
    static std::string ConfigFilePath();

    wxSlotTree* slotTree = nullptr;
    wxConfigFile* config = nullptr;
    wxMainSplitter* splitter = nullptr;
    int hideEmptyCopy = 0;
    wxMenuBar* menuBar = nullptr;
    wxFile* configFile = nullptr;
    wxMenu* fileMenu = nullptr;
    wxMenu* operationMenu = nullptr;
    wxMenu* viewMenu = nullptr;
    wxMenu* helpMenu = nullptr;

private:
    void BuildMenus();
    void SetMenuTexts();

    wxDECLARE_EVENT_TABLE();
};

#endif  // MGR_UI_MAIN_FRAME_H
