// Drives a modal dialog from inside its own modal loop, the way a user
// would: type into fields, press buttons that are enabled.
#ifndef MGR_UI_TEST_DIALOG_DRIVER_H
#define MGR_UI_TEST_DIALOG_DRIVER_H

#include <functional>

class wxButton;
class wxDialog;
class wxMenu;
class wxWindow;

namespace mgr_ui_test {

// ShowModal's answer when the steps left the dialog open (the driver then
// ends it with this code).
constexpr int kStillOpen = -100;

// Shows the dialog modally and runs steps once its loop runs.
int RunModal(wxDialog& dialog, const std::function<void()>& steps);

// Queues steps to run on the modal dialog that the next ShowModal opens
// (a dialog that a handler makes itself); steps get the dialog, null when
// none is modal.
void WhenModal(const std::function<void(wxDialog*)>& steps);

// A spin control or check box changed the way a user changes it: the value
// set, then the control's events.
void SpinTo(wxWindow* spin, int value);
void SetTicked(wxWindow* checkBox, bool ticked);

// Return pressed in a control the way a user presses it: the control takes
// the focus, and the toolkit delivers the key's press and release to the
// control's widget, so that the dialog's and the control's key handling run
// as for a real key.
void PressReturn(wxWindow* control);

// Repaints the window and lets the display catch up, so that a picture of
// the screen shows it rather than what an earlier test left there.
void SettleForPicture(wxWindow* window);

// A click on an enabled button; a disabled one ignores it, as on screen.
// Answers whether the button was enabled.
bool Click(wxWindow* button);

// The command event of a click on the control named name inside parent
// (its resource name), sent from the control with the control's id, so
// that it reaches its handler only through the event tables. Sent also
// when the control is disabled, where a handler's own checks are tested.
// Answers false when parent holds no such control.
bool Press(wxWindow* parent, const char* name);

// A menu command as the toolkit sends it when the user chooses the item
// with the id in menu: answers false when the menu has no such item or the
// item is disabled; otherwise the event goes to target (the window that
// shows the menu) and rises from there.
bool ChooseMenuItem(wxMenu* menu, int id, wxWindow* target);

}  // namespace mgr_ui_test

#endif  // MGR_UI_TEST_DIALOG_DRIVER_H
