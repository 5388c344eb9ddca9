#include "mgr_ui/test/dialog_driver.h"

#include <wx/button.h>
#include <wx/dialog.h>

namespace mgr_ui_test {

int RunModal(wxDialog& dialog, const std::function<void()>& steps) {
    dialog.CallAfter([&dialog, steps] {
        steps();
        if (dialog.IsModal()) {
            dialog.EndModal(kStillOpen);
        }
    });
    return dialog.ShowModal();
}

bool Click(wxWindow* button) {
    if (button == nullptr || !button->IsEnabled()) {
        return false;
    }
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
    return true;
}

}  // namespace mgr_ui_test
