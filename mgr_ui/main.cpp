// The manager program: the toolkit's entry with MyApp as the application.
#include <wx/init.h>

#include "mgr_ui/app.h"

namespace {

wxAppConsole* CreateManagerApp() {
    wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "vellamore-pki-manager");
    return new MyApp;
}

const wxAppInitializer kAppInitializer(CreateManagerApp);

}  // namespace

int main(int argc, char** argv) { return wxEntry(argc, argv); }
