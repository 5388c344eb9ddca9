// The main window's splitter: the slot tree on the left, an information
// panel on the right.
#ifndef MGR_UI_MAIN_SPLITTER_H
#define MGR_UI_MAIN_SPLITTER_H

#include <wx/frame.h>
#include <wx/splitter.h>

class wxMainSplitter : public wxSplitterWindow {
public:
    explicit wxMainSplitter(wxFrame* parent);

private:
    wxFrame* parent_;
};

#endif  // MGR_UI_MAIN_SPLITTER_H
