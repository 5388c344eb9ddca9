// The window layer of the text table: set-up calls for the main window,
// the lookups that windows use (texts come back as wxString, converted from
// UTF-8) and the translation of a loaded layout by control names.
#ifndef KAVEL_MULTILANG_WX_MULTILANG_H
#define KAVEL_MULTILANG_WX_MULTILANG_H

#include <string>

#include <wx/string.h>

class wxWindow;
class wxMenuBar;

void wx_ml_setPath(const std::string& folder);
void wx_ml_setPrefix(const std::string& prefix);
bool wx_ml_setCodePage(unsigned long codePage);

// Text by numeric id or by key, with the caller's English default.
wxString __(unsigned long id, const char* dflt);
wxString ___(const std::string& key, const char* dflt);
// The same with the default taken from the text table.
wxString __(unsigned long id);
wxString ___(const std::string& key);

// A text with two numbers, by id or key: the translation is used only when
// it is a two-%d format, else the default (see text_format.h).
wxString wx_ml_format2d(unsigned long id, const char* dflt, int a, int b);
wxString wx_ml_format2d(const std::string& key, const char* dflt, int a, int b);

// Translates the window's own label (a dialog's or frame's title) and those
// of its direct children, each keyed by its layout name; a missing or empty
// translation keeps the layout's label.
void wx_ml_loadDlgStr(wxWindow* window);
// Menus take their texts from __; nothing to do.
void wx_ml_loadMenuStr(wxMenuBar* menuBar);

#endif  // KAVEL_MULTILANG_WX_MULTILANG_H
