/*
 * Lets a test act on a dialog whose ShowModal call blocks the test itself. RunModal and WhenModal
 * queue the steps with CallAfter beforehand, and the modal loop then runs them. The other
 * functions are meant for use within such steps or on plain windows: they change a control and
 * send the matching event through its event handler, or deliver a real GTK key event.
 */
#include "mgr_ui/test/dialog_driver.h"

#include <chrono>
#include <thread>

#include <gtk/gtk.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/spinctrl.h>
#include <wx/xrc/xmlres.h>

namespace mgr_ui_test {

// The steps are copied into the queued call. If they close the dialog, its own result is returned;
// otherwise kStillOpen keeps the test from hanging.
int RunModal(wxDialog& dialog, const std::function<void()>& steps) {
    dialog.CallAfter([&dialog, steps] {
        steps();
        if (dialog.IsModal()) {
            dialog.EndModal(kStillOpen);
        }
    });
    return dialog.ShowModal();
}

// The call returns before the steps run, so they are copied; whatever they capture by reference
// must live until then.
void WhenModal(const std::function<void(wxDialog*)>& steps) {
    wxTheApp->CallAfter([steps] {
        wxDialog* modal = nullptr;
        for (wxWindow* window : wxTopLevelWindows) {
            auto* dialog = dynamic_cast<wxDialog*>(window);
            if (dialog != nullptr && dialog->IsModal()) {
                // No break here: new top-level windows are appended, so of several nested modal
                // dialogs the latest one is taken.
                modal = dialog;
            }
        }
        steps(modal);
        // The steps may have ended the dialog, but they must not delete it, as the pointer is used
        // again here.
        if (modal != nullptr && modal->IsModal()) {
            modal->EndModal(kStillOpen);
        }
    });
}

void SpinTo(wxWindow* window, int value) {
    auto* spin = dynamic_cast<wxSpinCtrl*>(window);
    if (spin == nullptr) {
        return;
    }
    spin->SetValue(value);
    wxCommandEvent text(wxEVT_TEXT, spin->GetId());
    text.SetEventObject(spin);
    spin->GetEventHandler()->ProcessEvent(text);
}

void SetTicked(wxWindow* window, bool ticked) {
    auto* box = dynamic_cast<wxCheckBox*>(window);
    if (box == nullptr || !box->IsEnabled()) {
        return;
    }
    box->SetValue(ticked);
    // SetValue does not send this event, so without it the box would change and its handler would
    // not run.
    wxCommandEvent click(wxEVT_CHECKBOX, box->GetId());
    click.SetEventObject(box);
    click.SetInt(ticked ? 1 : 0);
    box->GetEventHandler()->ProcessEvent(click);
}

void PressReturn(wxWindow* control) {
    if (control == nullptr) {
        return;
    }
    control->SetFocus();
    // Lets the focus change take effect before the key arrives.
    wxTheApp->Yield(true);
    GtkWidget* widget = control->m_widget;
    GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
    // Null while the top-level widget is not realized; there is no window to deliver a key to.
    if (window == nullptr) {
        return;
    }
    GdkDisplay* display = gdk_window_get_display(window);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Return, &keys,
                                      &count);
    // The first keymap entry for Return will do; 0 stands in when the keymap has none.
    const guint16 keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    g_free(keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free drops a reference to the window, so the event needs one of its own.
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = GDK_KEY_Return;
        event->key.hardware_keycode = keycode;
        gdk_event_set_device(event, keyboard);
        gtk_widget_event(widget, event);
        gdk_event_free(event);
    }
    wxTheApp->Yield(true);
}

// Pumps events for 40 rounds of 10 ms, at least 400 ms in all.
void SettleForPicture(wxWindow* window) {
    constexpr int kRounds = 40;
    constexpr auto kStep = std::chrono::milliseconds(10);
    for (wxWindow* top : wxTopLevelWindows) {
        top->Refresh();
    }
    window->Raise();
    for (int i = 0; i < kRounds; ++i) {
        window->Refresh();
        window->Update();
        wxTheApp->Yield(true);
        std::this_thread::sleep_for(kStep);
    }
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

bool Press(wxWindow* parent, const char* name) {
    // GetXRCID makes a new id for an unknown name, so a misspelt name finds no control and ends in
    // false.
    wxWindow* control = parent == nullptr ? nullptr : parent->FindWindow(wxXmlResource::GetXRCID(name));
    if (control == nullptr) {
        return false;
    }
    wxCommandEvent event(wxEVT_BUTTON, control->GetId());
    event.SetEventObject(control);
    control->GetEventHandler()->ProcessEvent(event);
    return true;
}

bool ChooseMenuItem(wxMenu* menu, int id, wxWindow* target) {
    wxMenuItem* item = menu == nullptr ? nullptr : menu->FindItem(id);
    if (item == nullptr || !item->IsEnabled()) {
        return false;
    }
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(menu);
    if (item->IsCheckable()) {
        // A checkable item changes before its event is sent, so the handler sees the new state
        // both in the item and in the event.
        item->Toggle();
        event.SetInt(item->IsChecked() ? 1 : 0);
    }
    target->GetEventHandler()->ProcessEvent(event);
    return true;
}

}  // namespace mgr_ui_test
