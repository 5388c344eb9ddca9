#include "mgr_ui/data_mgr_panel.h"

#include <string>
#include <vector>

#include <wx/sizer.h>

#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/list_columns.h"
#include "share/source/multilang/wx_multilang.h"

namespace {

constexpr int kLabelWidth = 300;

}  // namespace

void InitDataMgrPanel() {}

wxDataMgrPanel::wxDataMgrPanel(wxWindow* parent) : wxPanel(parent) {
    list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                           wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_HRULES | wxLC_VRULES);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(list_, 1, wxGROW | wxALL, 5);
    SetSizer(sizer);
    AddListCtrlHeader();
}

bool wxDataMgrPanel::AddListCtrlHeader() {
    const ListColumn columns[] = {{__(10150, "Your Certificates:"), wxLIST_FORMAT_LEFT, kLabelWidth}};
    SetListColumns(list_, columns);
    return true;
}

bool wxDataMgrPanel::ShowDataContent(unsigned long slotID) {
    std::vector<std::string> labels;
    {
        auto lock = CMgr_SlotMgr::Lock();
        CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(slotID);
        if (slot == nullptr || !slot->LoadTokenData()) {
            return false;
        }
        for (const MGR_P11_OBJ& object : slot->objects) {
            labels.push_back(object.label);
        }
    }
    list_->DeleteAllItems();
    long row = 0;
    for (const std::string& label : labels) {
        list_->InsertItem(row++, wxString::FromUTF8(label));
    }
    return true;
}
