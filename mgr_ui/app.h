// The manager's application object and its start-up.
#ifndef MGR_UI_APP_H
#define MGR_UI_APP_H

#include <wx/app.h>

class wxMainFrame;

class MyApp : public wxApp {
public:
    bool OnInit() override;

    wxMainFrame* mainFrame = nullptr;
};

wxDECLARE_APP(MyApp);

#endif  // MGR_UI_APP_H
