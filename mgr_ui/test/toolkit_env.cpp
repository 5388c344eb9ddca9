// Starts the toolkit once for the whole test binary (under xvfb-run), with
// MyApp as the application object; a toolkit assertion fails the running
// test, and so does a GTK critical message or a GTK warning that a control
// got less room than its content needs.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstring>

#include <wx/init.h>
#include <wx/log.h>

#include "mgr_ui/app.h"

namespace {

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    ADD_FAILURE() << "toolkit assertion " << cond << " (" << msg << ") in " << func << " at " << file << ":" << line;
}

// GTK reports a clipped control as "Negative content width/height ..."
// while allocating it.
bool IsClipWarning(const char* message) { return std::strstr(message, "Negative content") != nullptr; }

const char* Field(const GLogField* fields, gsize count, const char* key) {
    for (gsize i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].key, key) == 0 && fields[i].length < 0) {
            return static_cast<const char*>(fields[i].value);
        }
    }
    return "";
}

// GTK logs through the structured writer; the message still reaches
// standard error through the default writer.
GLogWriterOutput OnGLibMessage(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    const char* text = Field(fields, count, "MESSAGE");
    if ((level & G_LOG_LEVEL_CRITICAL) != 0 || IsClipWarning(text)) {
        ADD_FAILURE() << Field(fields, count, "GLIB_DOMAIN") << " message: " << text;
    }
    return g_log_writer_default(level, fields, count, nullptr);
}

class ToolkitEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static char name[] = "mgr_ui_test";
        static char* argv[] = {name, nullptr};
        int argc = 1;
        // Once per process, before the toolkit logs anything; the toolkit
        // installs no writer of its own unless asked to.
        g_log_set_writer_func(OnGLibMessage, nullptr, nullptr);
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
