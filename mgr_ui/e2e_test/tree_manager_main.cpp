// The manager program over the module of this build tree instead of the
// installed one, for the end-to-end run of scripts/run-manager.sh.
#include <wx/init.h>

#include "mgr/mgr_seams.h"
#include "mgr_ui/app.h"

namespace {

wxAppConsole* CreateManagerApp() { return new MyApp; }

const wxAppInitializer kAppInitializer(CreateManagerApp);

}  // namespace

int main(int argc, char** argv) {
    mgr::SetModulePath(CSP11_MODULE_PATH);
    mgr::SetLanguageDir(CSP11_SOURCE_DIR "/share/source/multilang/lang/");
    return wxEntry(argc, argv);
}
