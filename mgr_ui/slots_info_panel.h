// The slot list: one row per slot of the model with its card status, shown
// for the slot tree's root.
#ifndef MGR_UI_SLOTS_INFO_PANEL_H
#define MGR_UI_SLOTS_INFO_PANEL_H

#include <wx/listctrl.h>
#include <wx/panel.h>

class wxSlotsInfoPanel : public wxPanel {
public:
    wxSlotsInfoPanel(wxWindow* parent, int hideEmpty);
    ~wxSlotsInfoPanel() override = default;

    bool AddListCtrlHeader();
    // Any non-zero hideEmpty leaves slots without token out.
    bool FillListContent(int hideEmpty);
    bool SetStaticText();

    wxListCtrl* SlotsList() const { return slotsList; }

private:
    wxWindow* parent_;
    wxListCtrl* slotsList = nullptr;
    wxWindow* label_ = nullptr;
};

// Registers the panel's layout.
void SlotsInfoMgrPanel();

#endif  // MGR_UI_SLOTS_INFO_PANEL_H
