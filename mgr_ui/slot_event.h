// The slot event that the worker threads hand to the interface thread: a
// wxCommandEvent of type wxEVT_MY_CUSTOM_ON_SLOTEVENT, id 0, whose client
// object is a wxSlotEventClientData. The handler that receives it reads the
// slot id and deletes the client object.
#ifndef MGR_UI_SLOT_EVENT_H
#define MGR_UI_SLOT_EVENT_H

#include <p11-kit/pkcs11.h>

#include <wx/clntdata.h>
#include <wx/event.h>

wxDECLARE_EVENT(wxEVT_MY_CUSTOM_ON_SLOTEVENT, wxCommandEvent);

class wxSlotEventClientData : public wxClientData {
public:
    explicit wxSlotEventClientData(CK_SLOT_ID id) : slotID(id) {}
    CK_SLOT_ID slotID;
};

// Where the worker threads post: the slot tree (monitor thread) and the
// token information panel (time-out thread). Set on the interface thread
// before the threads start; a window that goes away clears itself, and a
// cleared target gets nothing.
void SetSlotEventTree(wxEvtHandler* tree);
void SetSlotEventPanel(wxEvtHandler* panel);
// Clears the target only when it is still the given handler.
void ClearSlotEventTarget(wxEvtHandler* handler);

// Thread-safe: queues a new slot event for slotID to the tree or the panel.
// False when that target is not set.
bool PostSlotEventToTree(CK_SLOT_ID slotID);
bool PostSlotEventToPanel(CK_SLOT_ID slotID);

// Takes the slot id out of a received slot event and deletes its client
// object; 0 when the event carries none.
CK_SLOT_ID TakeSlotEventId(wxCommandEvent& event);

#endif  // MGR_UI_SLOT_EVENT_H
