/*
 * Connects wxWidgets windows to the text look-ups of the kavel namespace, which work on UTF-8
 * std::string. Look-ups pass through with the result converted to wxString, and the short forms
 * first fetch their default from the built-in table. For a loaded layout, each window's name
 * serves as the key, and its label is replaced only when a non-empty text comes back.
 */
#include "share/source/multilang/wx_multilang.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include "share/source/multilang/multilang.h"
#include "share/source/multilang/text_format.h"
#include "share/source/multilang/text_table.h"

namespace {

// The length is passed along, so the conversion does not depend on a terminating null.
// wxString::FromUTF8 gives an empty string for invalid UTF-8.
wxString FromUtf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

// The label the language file may replace: the title of a top-level window,
// the caption of a button, check box, static text or static box. Other
// controls carry no label of their own and are left alone.
bool GetTranslatableLabel(wxWindow* window, wxString& label) {
    // Frames and dialogs come first because their visible text is the title, which is read and set
    // through other calls than a control's label. SetTranslatedLabel makes the same distinction.
    if (auto* top = dynamic_cast<wxTopLevelWindow*>(window)) {
        label = top->GetTitle();
        return true;
    }
    if (dynamic_cast<wxButton*>(window) != nullptr || dynamic_cast<wxCheckBox*>(window) != nullptr ||
        dynamic_cast<wxRadioButton*>(window) != nullptr || dynamic_cast<wxStaticText*>(window) != nullptr ||
        dynamic_cast<wxStaticBox*>(window) != nullptr) {
        label = window->GetLabel();
        return true;
    }
    return false;
}

void SetTranslatedLabel(wxWindow* window, const wxString& text) {
    if (auto* top = dynamic_cast<wxTopLevelWindow*>(window)) {
        top->SetTitle(text);
    } else {
        window->SetLabel(text);
    }
}

void TranslateOne(wxWindow* window) {
    wxString label;
    // A control whose layout label is empty stays empty, even if the language file has a text
    // under its name.
    if (!GetTranslatableLabel(window, label) || label.empty()) {
        return;
    }
    // The empty default makes a missing translation recognisable: nothing is set then, and the
    // label from the layout stays.
    const std::string text = kavel::ml_getInstance()->GetString(window->GetName().utf8_string(), "");
    if (!text.empty()) {
        SetTranslatedLabel(window, FromUtf8(text));
    }
}

}  // namespace

void wx_ml_setPath(const std::string& folder) { kavel::ml_setPath(folder); }

void wx_ml_setPrefix(const std::string& prefix) { kavel::ml_setPrefix(prefix); }

bool wx_ml_setCodePage(unsigned long codePage) { return kavel::ml_setCodePage(codePage); }

wxString __(unsigned long id, const char* dflt) { return FromUtf8(kavel::__(id, dflt)); }

wxString ___(const std::string& key, const char* dflt) { return FromUtf8(kavel::___(key, dflt)); }

wxString __(unsigned long id) { return __(id, kavel::DefaultText(id)); }

wxString ___(const std::string& key) { return ___(key, kavel::DefaultTextForKey(key)); }

wxString wx_ml_format2d(unsigned long id, const char* dflt, int a, int b) {
    // The default is used twice: as the answer when the id has no translation, and as the format
    // when the translation is not a two-%d one. With "Only support %d-%d bit RSA key pair!", 1024
    // and 2048 the result reads "Only support 1024-2048 bit RSA key pair!".
    return FromUtf8(kavel::FormatTwoInts(kavel::__(id, dflt), dflt, a, b));
}

wxString wx_ml_format2d(const std::string& key, const char* dflt, int a, int b) {
    return FromUtf8(kavel::FormatTwoInts(kavel::___(key, dflt), dflt, a, b));
}

void wx_ml_loadDlgStr(wxWindow* window) {
    if (window == nullptr) {
        return;
    }
    // Comes before the first look-up, so that the labels are looked up in an instance that is set
    // up.
    kavel::ml_getInstance()->EnsureInitialized();
    TranslateOne(window);
    // Goes one level deep only: controls nested inside a child panel are not reached and need a
    // call of their own with that panel.
    for (wxWindow* child : window->GetChildren()) {
        TranslateOne(child);
    }
}

void wx_ml_loadMenuStr(wxMenuBar*) {}
