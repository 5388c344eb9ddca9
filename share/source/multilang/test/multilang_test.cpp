/*
 * Follows the text table from a language file to the settings and texts it answers, and checks the
 * two-number formatting of translations. The first tests hand texts straight to LoadData, while
 * the LanguageFolder tests write real files to see how folder, prefix and code page form the name.
 * After a failed load the default texts apply, except that the first lookup may still bring in the
 * English file.
 */
#include "share/source/multilang/multilang.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "share/source/multilang/text_format.h"

namespace {

using kavel::MultiLanguage;

std::string LanguageText(const std::string& settings, const std::string& strings) {
    // The settings must be empty or end in a line feed, or the [strings] header would be joined to
    // their last line.
    return "[settings]\n" + settings + "[strings]\n" + strings;
}

TEST(MultiLanguage, SettingsOfALanguageFile) {
    const struct Case {
        const char* name;
        const char* settings;
        // Loading needs both CodePage and Language. The font entries are optional, with Tahoma and
        // 8 standing in for them.
        bool loads;
        // Numbers are read up to the first character that does not fit, after leading blanks: "
        // 1031xyz" gives 1031 and "abc" gives 0. A failed load leaves 1033, not kNoCodePage.
        unsigned long codePage;
        const char* language;
        const char* fontFace;
        unsigned long fontHeight;
    } kCases[] = {
        {"complete", "CodePage=2052\nLanguage=Chinese\nFontFace=Song\nFontHeight=12\n", true, 2052, "Chinese", "Song", 12},
        {"font defaults", "CodePage=1033\nLanguage=English\n", true, 1033, "English", "Tahoma", 8},
        {"non-numeric code page reads 0", "CodePage=abc\nLanguage=X\n", true, 0, "X", "Tahoma", 8},
        {"non-numeric font height reads 0", "CodePage=7\nLanguage=X\nFontHeight=big\n", true, 7, "X", "Tahoma", 0},
        {"number with trailing text", "CodePage= 1031xyz\nLanguage=German\n", true, 1031, "German", "Tahoma", 8},
        {"code page -1 counts as absent", "CodePage=-1\nLanguage=X\n", false, 1033, "English", "", 0},
        {"no code page", "Language=X\n", false, 1033, "English", "", 0},
        {"no language", "CodePage=5\n", false, 1033, "English", "", 0},
        {"marker as language", "CodePage=5\nLanguage=DEFAULT_F94174A7C1D94A0E9D57739193CF18CC\n", false, 1033,
         "English", "", 0},
    };
    for (const Case& c : kCases) {
        MultiLanguage ml;
        const std::string text = LanguageText(c.settings, "1=one\n");
        EXPECT_EQ(c.loads, ml.LoadData(text.c_str())) << c.name;
        EXPECT_EQ(c.loads, ml.IsLoaded()) << c.name;
        EXPECT_EQ(c.codePage, ml.CodePage()) << c.name;
        EXPECT_EQ(c.language, ml.LanguageName()) << c.name;
        // The font columns of the failing rows are mere fillers, so they are not compared.
        if (c.loads) {
            EXPECT_EQ(c.fontFace, ml.FontFaceName()) << c.name;
            EXPECT_EQ(c.fontHeight, ml.FontHeight()) << c.name;
        }
        EXPECT_EQ(c.loads ? "one" : "dflt", ml.Text(1, "dflt")) << c.name;
    }
}

TEST(MultiLanguage, LookupsFallBackToTheDefault) {
    MultiLanguage ml;
    // Nothing set up yet: the caller's default.
    EXPECT_EQ("Value", ml.Text(10135, "Value"));

    ASSERT_TRUE(ml.LoadData(LanguageText("CodePage=1033\nLanguage=E\n", "10135=Wert\nempty=\nwxID_OK=Gut\n").c_str()));
    EXPECT_EQ("Wert", ml.Text(10135, "Value"));
    EXPECT_EQ("Gut", ml.Text("wxID_OK", "OK"));
    // An entry with an empty value is a text like any other, so the default does not replace it.
    EXPECT_EQ("", ml.Text("empty", "not empty"));
    EXPECT_EQ("missing", ml.Text(4242, "missing"));
    // Keys are case-sensitive; numbers read like atol.
    EXPECT_EQ("OK", ml.Text("WXID_OK", "OK"));
    EXPECT_EQ(7ul, ml.GetNumber("nothing", 7));

    // No "strings" section: not loaded, defaults again.
    EXPECT_FALSE(ml.LoadData("[settings]\nCodePage=1\nLanguage=E\n"));
    // A failed load does not bring back the earlier table: the same id answered "Wert" a moment
    // ago.
    EXPECT_EQ("Value", ml.Text(10135, "Value"));
}

// A new temporary folder for every test. Write records each file it makes, because TearDown can
// remove the folder only when it is empty.
class LanguageFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/multilang_test_XXXXXX";
        // mkdtemp fills in the X characters of dir itself, so the name is copied to dir_
        // afterwards.
        ASSERT_NE(nullptr, mkdtemp(dir));
        dir_ = dir;
    }
    void TearDown() override {
        for (const std::string& f : files_) {
            unlink(f.c_str());
        }
        rmdir(dir_.c_str());
    }
    void Write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before a test loads it.
        std::ofstream(path) << text;
        files_.push_back(path);
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(LanguageFolder, FileNameFromFolderPrefixAndCodePage) {
    Write("pkimanager_1033.lng", LanguageText("CodePage=1033\nLanguage=English\n", "5=five\n"));
    // The file's own code page wins over the one in its name.
    Write("pkimanager_2052.lng", LanguageText("CodePage=936\nLanguage=Chinese\n", "5=wu\n"));

    // Built at run time, not static, since dir_ differs from test to test.
    const struct Case {
        std::string folder;
        unsigned long codePage;
        bool loads;
        // The code page stated inside the file counts: asking for 2052 opens pkimanager_2052.lng,
        // which says 936.
        unsigned long codePageAfter;
        const char* text;
    } kCases[] = {
        {dir_, 1033, true, 1033, "five"},
        {dir_ + "/", 1033, true, 1033, "five"},  // doubled slash opens all the same
        {dir_, 2052, true, 936, "wu"},
        {dir_, 1031, false, 1033, "dflt"},
        {dir_ + "\\", 1033, false, 1033, "dflt"},  // no "/" after a backslash
        {"", 1033, false, 1033, "dflt"},
    };
    for (const Case& c : kCases) {
        MultiLanguage ml;
        // Folder and prefix have to be set first, because SetCodePage loads the file at once.
        ml.SetPath(c.folder);
        ml.SetPrefix("pkimanager");
        EXPECT_EQ(c.loads, ml.SetCodePage(c.codePage)) << c.folder << " " << c.codePage;
        EXPECT_EQ(c.codePageAfter, ml.CodePage()) << c.folder << " " << c.codePage;
        // GetString does not run the automatic set-up. Text would, and in the row for 1031 it
        // would then load the English file and answer "five" instead of "dflt".
        EXPECT_EQ(c.text, ml.GetString(5ul, "dflt")) << c.folder << " " << c.codePage;
    }
}

TEST_F(LanguageFolder, EnglishFileTakesOverOnceAfterAFailedChoice) {
    Write("pkimanager_1033.lng", LanguageText("CodePage=1033\nLanguage=English\n", "5=five\n"));
    MultiLanguage ml;
    ml.SetPath(dir_);
    ml.SetPrefix("pkimanager");
    // The chosen language is missing: start-up falls back to code page 1033,
    // and the first lookup loads that file.
    EXPECT_FALSE(ml.SetCodePage(2052));
    // The failed choice of 2052 has set the code page to 1033 and left the set-up still to run, so
    // this lookup opens pkimanager_1033.lng.
    EXPECT_EQ("five", ml.Text(5, "dflt"));
    EXPECT_EQ(1033ul, ml.CodePage());
    // A later failed switch gets no such second chance.
    EXPECT_FALSE(ml.SetCodePage(3076));
    // The English file is still in the folder, but the automatic set-up has already had its run
    // for this object.
    EXPECT_EQ("dflt", ml.Text(5, "dflt"));
}

TEST(TwoNumberFormat, OnlyExactlyTwoIntegerConversionsAreUsed) {
    const char kDefault[] = "Only support %d-%d bit RSA key pair!";
    const struct Case {
        const char* translation;
        // "%%" prints one percent sign and uses no number, so in "%%d%d%d" the first d is a plain
        // letter and the result is "%d" followed by 1024 and 2048.
        const char* result;
    } kCases[] = {
        {"RSA %d bis %d Bit", "RSA 1024 bis 2048 Bit"},
        {"100%% RSA %d-%d", "100% RSA 1024-2048"},
        {"%%d%d%d", "%d10242048"},
        {"only %d", "Only support 1024-2048 bit RSA key pair!"},
        {"%d %d %d", "Only support 1024-2048 bit RSA key pair!"},
        {"%s and %d", "Only support 1024-2048 bit RSA key pair!"},
        {"%n%d%d", "Only support 1024-2048 bit RSA key pair!"},
        {"%5d-%d", "Only support 1024-2048 bit RSA key pair!"},
        {"%ld-%d", "Only support 1024-2048 bit RSA key pair!"},
        {"%d-%d%", "Only support 1024-2048 bit RSA key pair!"},
        {"", "Only support 1024-2048 bit RSA key pair!"},
    };
    for (const Case& c : kCases) {
        // Anything other than %d and %% rejects the whole translation, including widths and %ld,
        // which would read a long where an int is passed. The default is then formatted with the
        // same numbers.
        EXPECT_EQ(c.result, kavel::FormatTwoInts(c.translation, kDefault, 1024, 2048)) << c.translation;
    }
    // A long translation is formatted whole, whatever its length.
    const std::string longText(300, 'x');
    // 300 letters and "4 16" make 304 characters, none of which may be cut.
    EXPECT_EQ(longText + "4 16", kavel::FormatTwoInts(longText + "%d %d", kDefault, 4, 16));
    // A default that is no two-number format is shown as it stands.
    EXPECT_EQ("plain", kavel::FormatTwoInts("%s", "plain", 1, 2));
}

}  // namespace
