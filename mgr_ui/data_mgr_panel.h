// The object manager panel: the objects of a token. This version lists the
// objects' labels; import, export, view and delete come with the object
// manager.
#ifndef MGR_UI_DATA_MGR_PANEL_H
#define MGR_UI_DATA_MGR_PANEL_H

#include <wx/listctrl.h>
#include <wx/panel.h>

class wxDataMgrPanel : public wxPanel {
public:
    explicit wxDataMgrPanel(wxWindow* parent);
    ~wxDataMgrPanel() override = default;

    bool AddListCtrlHeader();
    bool ShowDataContent(unsigned long slotID);

    wxListCtrl* ObjectList() const { return list_; }

private:
    wxListCtrl* list_ = nullptr;
};

// Registers the panel's layout (none yet).
void InitDataMgrPanel();

#endif  // MGR_UI_DATA_MGR_PANEL_H
