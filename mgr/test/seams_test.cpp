/*
 * Checks the replaceable paths, dialogs and process exit of the manager. A setter overrides the
 * built-in answer until ResetSeams, which the fixture calls after each test because the overrides
 * are global.
 */
#include "mgr/mgr_seams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <wx/defs.h>

#include "mgr/mgr_paths.h"

namespace {

class Seams : public ::testing::Test {
protected:
    void TearDown() override { mgr::ResetSeams(); }
};

TEST_F(Seams, InstalledPathsUnlessATestSetsItsOwn) {
    EXPECT_EQ(NG_MGR_PKLIB_IMAGE_PATH_SYS, mgr::ModulePath());
    EXPECT_EQ(P11LIB, mgr::ModuleFileName());
    EXPECT_EQ(MGR_LANGUAGE_DIR, mgr::LanguageDir());
    EXPECT_NE("/tmp/", mgr::LockDir());  // per user, never the shared folder
    EXPECT_EQ('/', mgr::ModulePath().front());

    mgr::SetModulePath("/opt/x/fake.so");
    mgr::SetLanguageDir("/t/lang");
    mgr::SetSettingsDir("/t/cfg/");
    mgr::SetLockDir("/t/lock");
    // Folders come back with one slash at the end whether or not it was given: "/t/lang" becomes
    // "/t/lang/", while "/t/cfg/" stays as it is. The file name is cut from the module path now in
    // force.
    EXPECT_EQ("/opt/x/fake.so", mgr::ModulePath());
    EXPECT_EQ("fake.so", mgr::ModuleFileName());
    EXPECT_EQ("/t/lang/", mgr::LanguageDir());
    EXPECT_EQ("/t/cfg/", mgr::SettingsDir());
    EXPECT_EQ("/t/lock/", mgr::LockDir());

    mgr::ResetSeams();
    EXPECT_EQ(NG_MGR_PKLIB_IMAGE_PATH_SYS, mgr::ModulePath());
}

TEST_F(Seams, SettingsFolderFollowsXdg) {
    const char* saved = getenv("XDG_CONFIG_HOME");
    // The text is copied because setenv may invalidate what getenv returned; saved itself then
    // only tells whether the variable was set.
    const std::string savedValue = saved != nullptr ? saved : "";
    setenv("XDG_CONFIG_HOME", "/xdg/conf", 1);
    // The folder is worked out on each call, so a changed environment shows without a reset.
    EXPECT_EQ("/xdg/conf/vellamore-pki-manager/", mgr::SettingsDir());
    // A relative value is not a folder to trust.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ("/home/someone/.config/vellamore-pki-manager/", mgr::SettingsDir());
    if (saved != nullptr) {
        setenv("XDG_CONFIG_HOME", savedValue.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

TEST_F(Seams, ReplacedDialogsAndExitAnswerForTheUser) {
    std::vector<mgr::MessageBoxRequest> boxes;
    mgr::SetMessageBoxHandler([&](const mgr::MessageBoxRequest& r) {
        boxes.push_back(r);
        // A question is answered with No and a plain message with OK, told apart by the style
        // bits.
        return (r.style & wxYES_NO) != 0 ? wxNO : wxOK;
    });
    EXPECT_EQ(wxOK, mgr::ShowMessageBox("done", "caption", wxOK, nullptr));
    EXPECT_EQ(wxNO, mgr::ShowMessageBox("sure?", "caption", wxYES_NO | wxCENTRE, nullptr));
    ASSERT_EQ(2u, boxes.size());
    EXPECT_EQ("sure?", boxes[1].text);
    EXPECT_EQ("caption", boxes[1].caption);

    mgr::SetFileDialogHandler([](const mgr::FileDialogRequest& r) { return r.defaultFile + "-chosen"; });
    EXPECT_EQ(".cer-chosen", mgr::ShowFileDialog({nullptr, "title", "", ".cer", "*.cer", 0}));

    int status = -1;
    // This handler returns, so the code after ExitProcess goes on running and the status can be
    // checked.
    mgr::SetExitHandler([&](int s) { status = s; });
    mgr::ExitProcess(1);
    EXPECT_EQ(1, status);
}

}  // namespace
