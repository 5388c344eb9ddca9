/*
 * Shows one slot's details as field and value rows in a list that comes from an embedded layout.
 * The layout has to be registered before a panel is built, because the constructor loads it by
 * name and then looks up its controls. Each fill copies the slot's texts under the slot manager's
 * lock and writes the list after releasing it.
 */
#include "mgr_ui/slot_info_panel.h"

#include <wx/xrc/xmlres.h>

#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/flag_text.h"
#include "mgr_ui/layouts.h"
#include "mgr_ui/list_columns.h"
#include "share/source/multilang/wx_multilang.h"

MGR_UI_EMBEDDED_LAYOUT(SlotInfoPanel);

namespace {

constexpr int kFieldWidth = 150;
constexpr int kValueWidth = 500;
// Description, manufacturer, flags, hardware and firmware version.
constexpr long kSlotRows = 5;

}  // namespace

void SlotInfoMgrPanel() { RegisterEmbeddedLayout("SlotInfoPanel.xrc", kXrc_SlotInfoPanel, kXrc_SlotInfoPanel_size); }

wxSlotInfoPanel::wxSlotInfoPanel(wxWindow* parent) : parent_(parent) {
    wxXmlResource::Get()->LoadPanel(this, parent, "ID_DIALOG_SLOTINFO");
    wx_ml_loadDlgStr(this);
    label_ = FindWindow(XRCID("wxID_SLOT_STATIC"));
    slotList = dynamic_cast<wxListCtrl*>(FindWindow(XRCID("ID_LISTCTRL_SLOTINFO")));
    AddListCtrlHeader();
}

bool wxSlotInfoPanel::AddListCtrlHeader() {
    if (label_ != nullptr) {
        label_->SetLabel(__(10000, "Slot detailed infomation:"));
    }
    const ListColumn columns[] = {
        {__(10134, "Field"), wxLIST_FORMAT_LEFT, kFieldWidth},
        {__(10135, "Value"), wxLIST_FORMAT_LEFT, kValueWidth},
    };
    SetListColumns(slotList, columns);
    return true;
}

std::string wxSlotInfoPanel::ParseSlotFlags(unsigned long flags) const { return ParseSlotFlagsText(flags); }

bool wxSlotInfoPanel::FillListContent(unsigned long slotID) {
    // Stored before the lookup, so it changes even when the slot is unknown and the list stays as
    // it was.
    slotID_ = slotID;
    std::string values[kSlotRows];
    {
        auto lock = CMgr_SlotMgr::Lock();
        CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotID);
        if (slot == nullptr) {
            return false;
        }
        values[0] = slot->slotDesc;
        values[1] = slot->slotManufacturer;
        values[2] = ParseSlotFlags(slot->GetSlotFlags());
        values[3] = slot->SlotHardwareVersion();
        values[4] = slot->SlotFirmwareVersion();
    }
    // True tells that the slot is known, even when there is no list to fill.
    if (slotList == nullptr) {
        return true;
    }
    // Same order as values above: labels[2], the flags, names values[2].
    const wxString labels[kSlotRows] = {
        __(10100, "Description"),     __(10102, "Manufacturer"),     __(10109, "Flags"),
        __(10110, "Hardware Version"), __(10111, "Firmware Version"),
    };
    slotList->DeleteAllItems();
    for (long row = 0; row < kSlotRows; ++row) {
        // InsertItem creates the row and fills column 0; SetItem can write column 1 only once the
        // row exists.
        slotList->InsertItem(row, labels[row]);
        slotList->SetItem(row, 1, wxString::FromUTF8(values[row]));
    }
    // Repeats the formats and widths of AddListCtrlHeader, so a change there belongs here too.
    const ListColumn widths[] = {{wxString(), wxLIST_FORMAT_LEFT, kFieldWidth},
                                 {wxString(), wxLIST_FORMAT_LEFT, kValueWidth}};
    FitListColumns(slotList, widths);
    return true;
}
