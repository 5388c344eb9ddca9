#include "mgr_ui/token_info_panel.h"

#include <wx/sizer.h>

#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/flag_text.h"
#include "mgr_ui/list_columns.h"
#include "mgr_ui/slot_event.h"
#include "mgr_ui/slot_tree.h"
#include "share/source/multilang/wx_multilang.h"

namespace {

constexpr int kFieldWidth = 253;
constexpr int kValueWidth = 670;

}  // namespace

wxBEGIN_EVENT_TABLE(wxTokenInfoPanel, wxPanel)
    EVT_COMMAND(wxID_ANY, wxEVT_MY_CUSTOM_ON_SLOTEVENT, wxTokenInfoPanel::SetLogOut)
wxEND_EVENT_TABLE()

void TokenInfoMgrPanel() {}

wxTokenInfoPanel::wxTokenInfoPanel(wxWindow* parent) : wxPanel(parent), parent_(parent) {
    tokenList = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                               wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_HRULES | wxLC_VRULES, wxDefaultValidator,
                               "ID_LISTCTRL_TOKENINFO");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(tokenList, 1, wxGROW | wxALL, 5);
    SetSizer(sizer);
    AddListCtrlHeader();
}

wxTokenInfoPanel::~wxTokenInfoPanel() { ClearSlotEventTarget(this); }

bool wxTokenInfoPanel::AddListCtrlHeader() {
    const ListColumn columns[] = {
        {__(10134, "Field"), wxLIST_FORMAT_LEFT, kFieldWidth},
        {__(10135, "Value"), wxLIST_FORMAT_LEFT, kValueWidth},
    };
    SetListColumns(tokenList, columns);
    return true;
}

bool wxTokenInfoPanel::FillListCtrlContent(unsigned long id, bool recognised) {
    slotID = id;
    wxString name;
    wxString flags;
    {
        auto lock = CMgr_SlotMgr::Lock();
        CMgr_Slot* slot = GetMgr_SlotMgr()->GetSlot(id);
        if (slot == nullptr) {
            return false;
        }
        name = recognised && slot->tokenRecognised ? wxString::FromUTF8(slot->label)
                                                   : __(10106, "<Card not recognized>");
        flags = wxString::FromUTF8(ParseTokenFlags(slot->GetTokenRetLongInfo(kInfoTokenFlags)));
    }
    tokenList->DeleteAllItems();
    tokenList->InsertItem(0, __(10112, "Token Name"));
    tokenList->SetItem(0, 1, name);
    tokenList->InsertItem(1, __(10109, "Flags"));
    tokenList->SetItem(1, 1, flags);
    return true;
}

void wxTokenInfoPanel::SetLoginState(bool, unsigned long) {}

void wxTokenInfoPanel::SetLogOut(wxCommandEvent& event) {
    const CK_SLOT_ID id = TakeSlotEventId(event);
    if (id != 0 && g_SlotsTree != nullptr && id == g_SlotsTree->currentSlotID) {
        FillListCtrlContent(id, true);
    }
}

void wxTokenInfoPanel::OnButtonLogin(wxCommandEvent&) {}
void wxTokenInfoPanel::OnButtonChangeUserPin(wxCommandEvent&) {}
void wxTokenInfoPanel::OnButtonChangeTokenName(wxCommandEvent&) {}
void wxTokenInfoPanel::OnButtonChangeSOPin(wxCommandEvent&) {}
void wxTokenInfoPanel::OnButtonUnlockToken(wxCommandEvent&) {}
void wxTokenInfoPanel::OnButtonInitToken(wxCommandEvent&) {}

std::string wxTokenInfoPanel::ParseTokenFlags(unsigned long flags) const { return ParseTokenFlagsText(flags); }

std::string wxTokenInfoPanel::ParseSlotFlags(unsigned long flags) const { return ParseSlotFlagsText(flags); }
