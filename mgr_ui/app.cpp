/*
 * Starts the manager in a fixed order: single-instance check, module, slot model, resources, main
 * window and finally the worker threads. Where a check fails OnInit returns false, and wxWidgets
 * then ends the program without entering the event loop.
 */
#include "mgr_ui/app.h"

#include <wx/image.h>
#include <wx/sysopt.h>
#include <wx/xrc/xmlres.h>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/layouts.h"
#include "mgr_ui/main_frame.h"
#include "mgr_ui/single_instance.h"
#include "mgr_ui/slot_event.h"
#include "mgr_ui/slot_tree.h"
#include "mgr_ui/token_info_panel.h"

namespace {

constexpr int kMinimumWidth = 800;
constexpr int kMinimumHeight = 600;

}  // namespace

// The cast holds only because the application object of this program is a MyApp.
MyApp& wxGetApp() { return *static_cast<MyApp*>(wxApp::GetInstance()); }

bool MyApp::OnInit() {
    if (!isSingleApp()) {
        return false;
    }
    if (p11Func == nullptr) {
        p11Func = GetP11Func();
        if (p11Func == nullptr) {
            return false;
        }
    }
    if (!GetMgr_SlotMgr()->Initialize()) {
        return false;
    }
    // wxImage takes ownership of the handler, and the test avoids registering a second one.
    if (wxImage::FindHandler(wxBITMAP_TYPE_XPM) == nullptr) {
        wxImage::AddHandler(new wxXPMHandler);
    }
    wxXmlResource::Get()->InitAllHandlers();
    wxSystemOptions::SetOption("mac.listctrl.always_use_generic", 1);
    RegisterAllLayouts();

    mainFrame = new wxMainFrame;
    mainFrame->SetMinSize(wxSize(kMinimumWidth, kMinimumHeight));
    SetTopWindow(mainFrame);
    mainFrame->Show(true);

    // The worker threads post to these two; both exist for the life of the
    // process.
    SetSlotEventTree(mainFrame->slotTree);
    SetSlotEventPanel(mainFrame->slotTree->tokenInfoPanel);
    // The threads start last, so that their first event already finds its windows.
    if (!GetMgr_SlotMgr()->StartMonitor()) {
        return false;
    }
    return GetMgr_SlotMgr()->StartTimeOut();
}
