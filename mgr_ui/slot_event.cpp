/*
 * Carries slot ids from worker threads to the interface thread through the wx event queue. Two
 * registered handlers share one mutex, which setting, clearing and posting all take. The receiver
 * calls TakeSlotEventId to get the id out and free its carrier.
 */
#include "mgr_ui/slot_event.h"

#include <mutex>

namespace {

struct Targets {
    std::mutex mutex;
    wxEvtHandler* tree = nullptr;
    wxEvtHandler* panel = nullptr;
};

Targets& TheTargets() {
    // Built on first use; C++ makes this initialisation thread-safe, whichever thread comes first.
    static Targets targets;
    return targets;
}

// The target is read and the event queued under the lock, so that a window
// clearing itself cannot go away between the two.
bool Post(wxEvtHandler* Targets::*target, CK_SLOT_ID slotID) {
    Targets& t = TheTargets();
    std::lock_guard<std::mutex> lock(t.mutex);
    wxEvtHandler* handler = t.*target;
    if (handler == nullptr) {
        return false;
    }
    auto* event = new wxCommandEvent(wxEVT_MY_CUSTOM_ON_SLOTEVENT, 0);
    event->SetClientObject(new wxSlotEventClientData(slotID));
    // The queue takes ownership of the event but not of its client object, which is the receiver's
    // to delete.
    wxQueueEvent(handler, event);
    return true;
}

}  // namespace

void SetSlotEventTree(wxEvtHandler* tree) {
    Targets& t = TheTargets();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.tree = tree;
}

void SetSlotEventPanel(wxEvtHandler* panel) {
    Targets& t = TheTargets();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.panel = panel;
}

void ClearSlotEventTarget(wxEvtHandler* handler) {
    Targets& t = TheTargets();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.tree == handler) {
        t.tree = nullptr;
    }
    if (t.panel == handler) {
        t.panel = nullptr;
    }
}

bool PostSlotEventToTree(CK_SLOT_ID slotID) { return Post(&Targets::tree, slotID); }

bool PostSlotEventToPanel(CK_SLOT_ID slotID) { return Post(&Targets::panel, slotID); }

CK_SLOT_ID TakeSlotEventId(wxCommandEvent& event) {
    auto* data = dynamic_cast<wxSlotEventClientData*>(event.GetClientObject());
    if (data == nullptr) {
        return 0;
    }
    const CK_SLOT_ID id = data->slotID;
    // Detached before the delete, so the event keeps no dangling pointer and a second call answers
    // 0.
    event.SetClientObject(nullptr);
    delete data;
    return id;
}
