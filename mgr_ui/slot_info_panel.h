// The details of one slot without token: description, manufacturer, flags
// and versions.
#ifndef MGR_UI_SLOT_INFO_PANEL_H
#define MGR_UI_SLOT_INFO_PANEL_H

#include <string>

#include <wx/listctrl.h>
#include <wx/panel.h>

class wxSlotInfoPanel : public wxPanel {
public:
    explicit wxSlotInfoPanel(wxWindow* parent);
    ~wxSlotInfoPanel() override = default;

    bool AddListCtrlHeader();
    // False (the list unchanged) when the model does not know the slot.
    bool FillListContent(unsigned long slotID);
    std::string ParseSlotFlags(unsigned long flags) const;

    wxListCtrl* SlotList() const { return slotList; }

private:
    wxWindow* parent_;
    wxWindow* label_ = nullptr;
    wxListCtrl* slotList = nullptr;
    unsigned long slotID_ = 0;
};

// Registers the panel's layout.
void SlotInfoMgrPanel();

#endif  // MGR_UI_SLOT_INFO_PANEL_H
