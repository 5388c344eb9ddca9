// Starts the toolkit once for the whole test binary (under xvfb-run), with
// MyApp as the application object; a toolkit assertion fails the running
// test.
#include <gtest/gtest.h>

#include <wx/init.h>
#include <wx/log.h>

#include "mgr_ui/app.h"

namespace {

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    ADD_FAILURE() << "toolkit assertion " << cond << " (" << msg << ") in " << func << " at " << file << ":" << line;
}

class ToolkitEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static char name[] = "mgr_ui_test";
        static char* argv[] = {name, nullptr};
        int argc = 1;
        wxApp::SetInstance(new MyApp);
        ASSERT_TRUE(wxEntryStart(argc, argv));
        wxSetAssertHandler(FailOnAssert);
        // Errors the toolkit would show in a dialog go to standard error.
        delete wxLog::SetActiveTarget(new wxLogStderr);
    }
    void TearDown() override { wxEntryCleanup(); }
};

const auto* const kToolkit = ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

}  // namespace
