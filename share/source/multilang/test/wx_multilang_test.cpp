/*
 * Checks the wxWidgets side of the text table: labels of a dialog replaced by control name, and
 * lookups that turn UTF-8 texts into wxString. The toolkit is started before the first test, since
 * no window can be made without it. Both tests use the one process-wide table, so each loads its
 * own language text first.
 */
#include "share/source/multilang/wx_multilang.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/init.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "share/source/multilang/multilang.h"

namespace {

// The toolkit, started once for the whole binary (under xvfb-run).
class ToolkitEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Static and writable, so the pointers handed to the toolkit stay valid after SetUp
        // returns.
        static char name[] = "wx_multilang_test";
        static char* argv[] = {name, nullptr};
        int argc = 1;
        // The application object must be in place before wxEntryStart. It is not deleted here, as
        // wxEntryCleanup does that.
        wxApp::SetInstance(new wxApp);
        ASSERT_TRUE(wxEntryStart(argc, argv));
    }
    void TearDown() override { wxEntryCleanup(); }
};

// Registered during static initialisation, before the tests run. The test framework takes
// ownership of the object.
const auto* const kToolkit = ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

// The literal is split after \x9F because the letter e is a hexadecimal digit and would otherwise
// become part of the escape.
const char kTranslation[] =
    "[settings]\nCodePage=1031\nLanguage=Deutsch\n"
    "[strings]\n"
    "ID_DIALOG_LOGIN=Anmeldung\n"
    "wxID_LOGIN_PIN_STATIC=Bitte PIN eingeben:\n"
    "wxID_OK=Gut\n"
    "wxID_CANCEL=\n"
    "ID_TEXTCTRL_USERPIN=replaced?\n"
    "wxID_INNER_STATIC=inner\n"
    "133=Gr\xC3\xB6\xC3\x9F" "e\n"
    "5031=%d bis %d\n"
    "wxID_CHUP_NEW_STATIC=PIN(%s)\n";

TEST(WxMultiLanguage, DialogTranslatedByControlNames) {
    ASSERT_TRUE(kavel::ml_loadData(kTranslation));

    auto* dialog = new wxDialog(nullptr, wxID_ANY, "Token Login", wxDefaultPosition, wxDefaultSize,
                                wxDEFAULT_DIALOG_STYLE, "ID_DIALOG_LOGIN");
    auto* label = new wxStaticText(dialog, wxID_ANY, "Please input user PIN:", wxDefaultPosition,
                                   wxDefaultSize, 0, "wxID_LOGIN_PIN_STATIC");
    auto* ok = new wxButton(dialog, wxID_OK, "OK", wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, "wxID_OK");
    auto* cancel = new wxButton(dialog, wxID_CANCEL, "Cancel", wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "wxID_CANCEL");
    auto* field = new wxTextCtrl(dialog, wxID_ANY, "1234", wxDefaultPosition, wxDefaultSize, 0,
                                 wxDefaultValidator, "ID_TEXTCTRL_USERPIN");
    // Puts one level between the dialog and the inner text, whose name does have a translation, so
    // an unchanged label proves that only direct children are visited.
    auto* panel = new wxPanel(dialog);
    auto* inner = new wxStaticText(panel, wxID_ANY, "layout", wxDefaultPosition, wxDefaultSize, 0,
                                   "wxID_INNER_STATIC");

    wx_ml_loadDlgStr(dialog);
    EXPECT_EQ("Anmeldung", dialog->GetTitle());
    EXPECT_EQ("Bitte PIN eingeben:", label->GetLabel());
    EXPECT_EQ("Gut", ok->GetLabel());
    EXPECT_EQ("Cancel", cancel->GetLabel());  // empty translation keeps the layout's label
    EXPECT_EQ("1234", field->GetValue());     // a text field is no label
    EXPECT_EQ("layout", inner->GetLabel());   // grandchildren are not visited
    wx_ml_loadDlgStr(nullptr);
    // Destroys the child controls with the dialog, so none of the pointers above may be used
    // afterwards.
    dialog->Destroy();
}

TEST(WxMultiLanguage, TextsAreUtf8AndFormatsChecked) {
    ASSERT_TRUE(kavel::ml_loadData(kTranslation));
    EXPECT_EQ(wxString(L"Gr\u00f6\u00dfe"), __(133, "Vellamore PKI Manager(User)"));
    // Without a default argument the built-in English table supplies it, as for 5020, which the
    // loaded text lacks.
    EXPECT_EQ(wxString(L"Gr\u00f6\u00dfe"), __(133));
    EXPECT_EQ("Token is removed!", __(5020));
    EXPECT_EQ("Gut", ___("wxID_OK"));
    EXPECT_EQ("1024 bis 2048", wx_ml_format2d(5031, "Only support %d-%d bit RSA key pair!", 1024, 2048));
    // A translation with a foreign conversion is not used as a format.
    EXPECT_EQ("Input new user PIN(4 to 16 characters):",
              wx_ml_format2d("wxID_CHUP_NEW_STATIC", "Input new user PIN(%d to %d characters):", 4, 16));

    // Without a language file every lookup is its default.
    EXPECT_FALSE(kavel::ml_loadData("[settings]\n"));
    EXPECT_EQ("Vellamore PKI Manager(User)", __(133));
    EXPECT_EQ("OK", ___("wxID_OK"));
}

}  // namespace
