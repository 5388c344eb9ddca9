/*
 * Shows the slot model as a three-column list: description, card status and manufacturer. The
 * constructor loads the panel from its XRC layout, looks up its controls, adds the columns and
 * fills the rows, in that order, because each step uses what an earlier one made.
 * SlotsInfoMgrPanel has to register the layout before the first panel is built. FillListContent
 * may run again at any time and replaces the rows it finds.
 */
#include "mgr_ui/slots_info_panel.h"

#include <string>
#include <vector>

#include <wx/xrc/xmlres.h>

#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/layouts.h"
#include "mgr_ui/list_columns.h"
#include "share/source/multilang/wx_multilang.h"

MGR_UI_EMBEDDED_LAYOUT(SlotsInfoPanel);

namespace {

constexpr int kDescriptionWidth = 150;
constexpr int kStatusWidth = 200;
constexpr int kManufacturerWidth = 200;

// Owns copies of the slot's strings, so a row stays usable once the lock is released and the model
// changes.
struct SlotRow {
    std::string description;
    bool present;
    bool recognised;
    std::string manufacturer;
};

}  // namespace

void SlotsInfoMgrPanel() { RegisterEmbeddedLayout("SlotsInfoPanel.xrc", kXrc_SlotsInfoPanel, kXrc_SlotsInfoPanel_size); }

wxSlotsInfoPanel::wxSlotsInfoPanel(wxWindow* parent, int hideEmpty) : parent_(parent) {
    wxXmlResource::Get()->LoadPanel(this, parent, "ID_DIALOG_SLOTSINFO");
    wx_ml_loadDlgStr(this);
    // Null when the layout has no list control of this name; FillListContent then returns without
    // reading the model.
    slotsList = dynamic_cast<wxListCtrl*>(FindWindow(XRCID("ID_LISTCTRL_SLOTSINFO")));
    label_ = FindWindow(XRCID("wxID_SLOTS_STATIC"));
    AddListCtrlHeader();
    FillListContent(hideEmpty);
}

bool wxSlotsInfoPanel::SetStaticText() {
    if (label_ != nullptr) {
        label_->SetLabel(__(10001, "Slots Infomation:"));
    }
    return true;
}

bool wxSlotsInfoPanel::AddListCtrlHeader() {
    SetStaticText();
    const ListColumn columns[] = {
        {__(10100, "Description"), wxLIST_FORMAT_CENTRE, kDescriptionWidth},
        {__(10101, "Card Status"), wxLIST_FORMAT_LEFT, kStatusWidth},
        {__(10102, "Manufacturer"), wxLIST_FORMAT_LEFT, kManufacturerWidth},
    };
    SetListColumns(slotsList, columns);
    return true;
}

bool wxSlotsInfoPanel::FillListContent(int hideEmpty) {
    if (slotsList == nullptr) {
        return true;
    }
    // Copied out under the model lock; the list is filled without it.
    std::vector<SlotRow> rows;
    {
        auto lock = CMgr_SlotMgr::Lock();
        for (const auto& entry : GetMgr_SlotMgr()->slotMap) {
            const CMgr_Slot* slot = entry.second;
            if (!slot->tokenPresent && hideEmpty != 0) {
                continue;
            }
            rows.push_back({slot->slotDesc, slot->tokenPresent, slot->tokenRecognised, slot->slotManufacturer});
        }
    }
    // Old rows go first, so that a second call does not append the same slots again.
    slotsList->DeleteAllItems();
    long index = 0;
    for (const SlotRow& row : rows) {
        wxString status;
        // Presence is tested first: the recognised flag only tells apart slots that hold a token.
        if (!row.present) {
            status = __(10105, "<Card not found>");
        } else if (row.recognised) {
            status = __(10103, "Token is inserted and ready to use");
        } else {
            status = __(10104, "Token is inserted but cannot be recognized");
        }
        // InsertItem creates the row and fills column 0; SetItem fills the other columns of a row
        // that already exists.
        slotsList->InsertItem(index, wxString::FromUTF8(row.description));
        slotsList->SetItem(index, 1, status);
        slotsList->SetItem(index, 2, wxString::FromUTF8(row.manufacturer));
        ++index;
    }
    const ListColumn widths[] = {{wxString(), wxLIST_FORMAT_CENTRE, kDescriptionWidth},
                                 {wxString(), wxLIST_FORMAT_LEFT, kStatusWidth},
                                 {wxString(), wxLIST_FORMAT_LEFT, kManufacturerWidth}};
    FitListColumns(slotsList, widths);
    return true;
}
