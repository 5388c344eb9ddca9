/*
 * Creates the splitter with live resizing and keeps the parent frame.
 */
#include "mgr_ui/main_splitter.h"

wxMainSplitter::wxMainSplitter(wxFrame* parent)
    : wxSplitterWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_3D | wxSP_LIVE_UPDATE,
                       "Main Splitter"),
      parent_(parent) {}
