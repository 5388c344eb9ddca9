// The SO dialogs over the built module, pcscd and the virtual card that
// so_dialogs_e2e_test.sh formatted: the user PIN is blocked by wrong logins,
// the unlock dialog sets a new one, and the initialise dialog gives the token
// a new label and user PIN (the script then checks both with pkcs11-tool).
// Runs inside scripts/with-virtual-card.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/app.h"
#include "mgr_ui/init_token_dlg.h"
#include "mgr_ui/main_frame.h"
#include "mgr_ui/test/dialog_driver.h"
#include "mgr_ui/timeout_thread.h"
#include "mgr_ui/unlock_token_dlg.h"

namespace {

// What the formatting run wrote onto the card.
const char kSoPin[] = "87654321";
const char kWrongPin[] = "000000";
const char kFirstSlot[] = "VL SLOT 1";
constexpr int kMaxWrongLogins = 20;

void Type(wxDialog& d, const char* field, const std::string& text) {
    auto* ctrl = dynamic_cast<wxTextCtrl*>(d.FindWindow(XRCID(field)));
    ASSERT_NE(nullptr, ctrl) << field;
    ctrl->SetValue(wxString::FromUTF8(text));
}

CK_RV Login(CMgr_Slot* slot, const std::string& pin) {
    std::string bytes = pin;
    return slot->LoginUser(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size());
}

TEST(SoDialogsOverTheModule, UnlockThenInitialise) {
    if (std::getenv("VCARD_READER") == nullptr) {
        GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    }
    const char* unlockPin = std::getenv("MGR_E2E_UNLOCK_PIN");
    const char* initPin = std::getenv("MGR_E2E_INIT_PIN");
    const char* newLabel = std::getenv("MGR_E2E_NEW_LABEL");
    ASSERT_TRUE(unlockPin != nullptr && initPin != nullptr && newLabel != nullptr);
    char pattern[] = "/tmp/mgr_so_e2e.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string dir = pattern;
    mgr::SetModulePath(CSP11_MODULE_PATH);
    mgr::SetSettingsDir(dir + "/settings/");
    mgr::SetLockDir(dir + "/run/");
    mgr::SetLanguageDir(std::string(CSP11_SOURCE_DIR) + "/share/source/multilang/lang/");
    std::vector<std::string> messages;
    mgr::SetMessageBoxHandler([&messages](const mgr::MessageBoxRequest& r) {
        messages.push_back(std::string(r.text.utf8_str()));
        return wxOK;
    });
    ASSERT_TRUE(wxGetApp().OnInit());
    wxWindow* frame = wxGetApp().mainFrame;

    CMgr_Slot* slot = nullptr;
    for (const auto& entry : GetMgr_SlotMgr()->slotMap) {
        if (entry.second->slotDesc == kFirstSlot) {
            slot = entry.second;
        }
    }
    ASSERT_NE(nullptr, slot);
    const unsigned long slotId = slot->slotID;

    // Wrong logins until the token blocks the user PIN.
    CK_RV rv = CKR_OK;
    for (int i = 0; i < kMaxWrongLogins && rv != CKR_PIN_LOCKED; ++i) {
        rv = Login(slot, kWrongPin);
    }
    ASSERT_EQ(CKR_PIN_LOCKED, rv);

    {
        wxUnlockTokenDlg unlock(slotId, frame);
        Type(unlock, "ID_TEXTCTRL_PIN", kSoPin);
        Type(unlock, "ID_TEXTCTRL_NEWPIN", unlockPin);
        Type(unlock, "ID_TEXTCTRL_CONFIRMPIN", unlockPin);
        EXPECT_EQ(1, mgr_ui_test::RunModal(unlock, [&] { mgr_ui_test::Click(unlock.FindWindow(wxID_OK)); }));
        EXPECT_TRUE(unlock.loggedOut);
    }
    EXPECT_EQ(CKR_OK, Login(slot, unlockPin));
    EXPECT_EQ(CKR_OK, slot->LogoutUser());

    {
        wxInitTokenDlg init(slotId, frame);
        Type(init, "ID_TEXTCTRL_PIN", kSoPin);
        Type(init, "ID_TEXTCTRL_NEWPIN", initPin);
        Type(init, "ID_TEXTCTRL_CONFIRMPIN", initPin);
        Type(init, "ID_TEXTCTRL_TOKENNAME", std::string("  ") + newLabel + " ");
        EXPECT_EQ(1, mgr_ui_test::RunModal(init, [&] { mgr_ui_test::Click(init.FindWindow(wxID_OK)); }));
    }
    EXPECT_EQ(newLabel, slot->label);
    EXPECT_EQ(CKR_OK, Login(slot, initPin));
    EXPECT_EQ(CKR_OK, slot->LogoutUser());
    EXPECT_TRUE(messages.empty()) << messages.front();

    // The program itself would end with _Exit here; the test stops the
    // threads that read the model instead.
    EXPECT_TRUE(StopTimeOutThreads(std::chrono::seconds(10)));
    GetMgr_SlotMgr()->stopMonitor = true;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    const bool failed = ::testing::Test::HasFailure();
    printf("%s\n", failed ? "[  FAILED  ] SO dialogs over the module" : "[  PASSED  ] SO dialogs over the module");
    fflush(nullptr);
    _exit(failed ? 1 : 0);
}

}  // namespace
