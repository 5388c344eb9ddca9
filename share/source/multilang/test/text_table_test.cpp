/*
 * Keeps the built-in English table and the shipped language file in step. The file must equal the
 * generated text byte for byte, and each entry read back through MultiLanguage must give its
 * default, so a changed text has to be changed in both places.
 */
#include "share/source/multilang/text_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "share/source/multilang/multilang.h"

namespace {

// CSP11_SOURCE_DIR must be a string literal set by the build, as it is joined to the path at
// compile time.
const char kShippedFile[] = CSP11_SOURCE_DIR "/share/source/multilang/lang/pkimanager_1033.lng";

TEST(TextTable, ShippedEnglishFileIsTheTable) {
    std::ifstream in(kShippedFile, std::ios::binary);
    ASSERT_TRUE(in) << kShippedFile;
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kavel::EnglishLanguageFile(), shipped);

    // Read through the language tables, every text comes back as its
    // built-in default, escapes and blanks included.
    kavel::MultiLanguage ml;
    ASSERT_TRUE(ml.Load(std::string(kShippedFile)));
    EXPECT_EQ(1033ul, ml.CodePage());
    EXPECT_EQ("English", ml.LanguageName());
    for (size_t i = 0; i < kavel::TextTableSize(); ++i) {
        const kavel::TextEntry& e = kavel::TextTable()[i];
        EXPECT_EQ(e.text, ml.GetString(e.key, "<missing>")) << e.key;
    }
}

TEST(TextTable, EachKeyOnceAndTheSettledIds) {
    std::set<std::string> keys;
    for (size_t i = 0; i < kavel::TextTableSize(); ++i) {
        // insert reports false for a key already present. A repeated key would also make the whole
        // language file fail to load.
        EXPECT_TRUE(keys.insert(kavel::TextTable()[i].key).second) << kavel::TextTable()[i].key;
    }
    const struct Case {
        unsigned long id;
        const char* text;
    } kCases[] = {
        {10135, "Value"},
        {10137, "Type"},
        {10136, "Value"},
        {5035, "Logon is timeout!"},
        {5038, "Invalid session handle due to other operation."},
        {813, "Change User PIN failed!"},
        {133, "Vellamore PKI Manager(User)"},
        {803, "Wrong PIN!\n\n The token is blocked."},
        {99999, ""},
    };
    for (const Case& c : kCases) {
        // An unknown id such as 99999 must give an empty text, which EXPECT_STREQ tells apart from
        // null.
        EXPECT_STREQ(c.text, kavel::DefaultText(c.id)) << c.id;
    }
    EXPECT_EQ(kavel::TXT_CAPTION, 133ul);
    EXPECT_STREQ("  Set login timeout  : ", kavel::DefaultTextForKey("wxID_STATIC_SET_LOGIN_TIMER"));
}

}  // namespace
