/*
 * Registers the logo and layout of the About box and builds the dialog from them. InitAboutDialog
 * has to run before the first wxAboutDlg is made, because the constructor looks its layout up by
 * name.
 */
#include "mgr_ui/about_dlg.h"

#include <wx/xrc/xmlres.h>

#include "mgr_ui/layouts.h"
#include "share/source/multilang/wx_multilang.h"

MGR_UI_EMBEDDED_LAYOUT(AboutDialog);
MGR_UI_EMBEDDED_LAYOUT(AboutLogo);

namespace {

constexpr int kModalDone = 1;

}  // namespace

// The logo goes first: the layout names it relative to its own folder.
void InitAboutDialog() {
    AddEmbeddedFile("AboutLogo.bmp", kXrc_AboutLogo, kXrc_AboutLogo_size, "image/x-ms-bmp");
    RegisterEmbeddedLayout("AboutDialog.xrc", kXrc_AboutDialog, kXrc_AboutDialog_size);
}

wxBEGIN_EVENT_TABLE(wxAboutDlg, wxDialog)
    EVT_BUTTON(wxID_OK, wxAboutDlg::OnButtonAbout)
wxEND_EVENT_TABLE()

wxAboutDlg::wxAboutDlg(wxWindow* parent) {
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_DIALOG_ABOUT");
    // Translation needs the controls that LoadDialog has just created.
    wx_ml_loadDlgStr(this);
    KeepClientSize(this);
}

void wxAboutDlg::OnButtonAbout(wxCommandEvent&) { EndModal(kModalDone); }
