/*
 * Pins down how CIniFile reads, changes and writes an INI file whose sections and values are
 * reached by name or by position. Small texts go through a temporary file and ReadFile, while the
 * later tests build content in memory and, in one case, compare the written bytes and read them
 * back. Names compare without case unless caseInsensitive is cleared. A lookup that misses answers
 * the caller's default, an empty string or noID.
 */
#include "share/source/multilang/cinifile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Passed as the default, so that an absent value can be told from one that is present but empty,
// as in the bare line row.
const char kMissing[] = "<missing>";
// Position 0 as a variable: a literal 0 would also convert to a name.
const unsigned kFirst = 0;

// A file in the test's own temporary folder, removed at the end.
class TempIni {
public:
    explicit TempIni(const std::string& text) {
        // mkstemp overwrites the X characters in place, so this must be a writable array, and
        // path_ may be copied from it only after the call.
        char pattern[] = "/tmp/cinifile_test_XXXXXX";
        const int fd = mkstemp(pattern);
        path_ = pattern;
        if (fd >= 0) {
            close(fd);
        }
        // The stream is a temporary: it is flushed and closed at the end of this statement, so a
        // reader opened after the constructor finds the whole text.
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TempIni() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }
    std::string Contents() const {
        std::ifstream f(path_, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    std::string path_;
};

TEST(CIniFile, ReadTable) {
    const struct Case {
        const char* name;
        const char* text;
        // The answer expected from ReadFile. The lookup runs after a failed read too and must then
        // miss.
        bool read;
        const char* section;
        const char* value;
        const char* expect;
    } kCases[] = {
        {"names compare without case", "[settings]\nLanguage=English\n", true, "SETTINGS", "language", "English"},
        {"blanks around = stay in the name", "[s]\nkey = value\n", true, "s", "key ", " value"},
        {"the name without its blank misses", "[s]\nkey = value\n", true, "s", "key", kMissing},
        {"values before a header: unnamed section", ";note\nk=v\n", true, "", "k", "v"},
        {"only comments", ";a\n#b\n", false, "", "a", kMissing},
        {"bare line is a name with an empty value", "[s]\nbare words\n", true, "s", "bare words", ""},
        {"header without ] ignored", "[a]\nx=1\n[b\ny=2\n", true, "a", "y", "2"},
        {"no section from a header without ]", "[a]\n[b\ny=2\n", true, "b", "y", kMissing},
        {"repeated header: values go to the first", "[a]\nx=1\n[b]\n[a]\ny=2\n", true, "a", "y", "2"},
        {"last ] closes the name", "[a]b]\nk=v\n", true, "a]b", "k", "v"},
        {"first marker decides: comment", "[s]\n;k=v\n", true, "s", "k", kMissing},
        {"first marker decides: value", "[s]\nk=v;w\n", true, "s", "k", "v;w"},
        {"carriage return dropped", "[s]\r\nk=v\r\n", true, "s", "k", "v"},
        {"empty lines skipped", "\n\n[s]\n\nk=v", true, "s", "k", "v"},
        {"line starting with a tab ends the read", "[s]\n\tk=v\n", false, "s", "k", kMissing},
        {"byte-order mark ends the read", "\xEF\xBB\xBF[s]\nk=v\n", false, "s", "k", kMissing},
    };
    for (const Case& c : kCases) {
        TempIni file(c.text);
        CIniFile ini(file.path());
        // ReadFile prints a message when it meets an unprintable first character. The capture
        // keeps it out of the test log and has to be ended before the next round starts another.
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.read, ini.ReadFile()) << c.name;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.expect, ini.GetValue(c.section, c.value, kMissing)) << c.name;
    }
}

TEST(CIniFile, UnprintableFirstCharacterIsReported) {
    const struct Case {
        const char* text;
        // The offending byte printed as a signed number: 0xEF is 239, and 239 - 256 = -17, while a
        // tab is 9.
        const char* message;
    } kCases[] = {
        {"\xEF\xBB\xBF[settings]\nLanguage=English\n", "Failing on char -17\n"},
        {"[s]\n\tk=v\n", "Failing on char 9\n"},
    };
    for (const Case& c : kCases) {
        TempIni file(c.text);
        CIniFile ini(file.path());
        testing::internal::CaptureStdout();
        EXPECT_FALSE(ini.ReadFile());
        EXPECT_EQ(c.message, testing::internal::GetCapturedStdout());
    }
}

TEST(CIniFile, MissingFileAndCaseSensitiveFlag) {
    CIniFile missing("/nonexistent/folder/file.ini");
    EXPECT_FALSE(missing.ReadFile());
    // The folder does not exist either, so the file cannot be created for writing.
    EXPECT_FALSE(missing.WriteFile());

    TempIni file("[Settings]\nLanguage=English\n");
    CIniFile ini(file.path());
    // Set before the read and kept for the lookups: with exact comparison "settings" no longer
    // finds [Settings].
    ini.caseInsensitive = false;
    ASSERT_TRUE(ini.ReadFile());
    EXPECT_EQ(kMissing, ini.GetValue("settings", "Language", kMissing));
    EXPECT_EQ("English", ini.GetValue("Settings", "Language", kMissing));
}

TEST(CIniFile, WriteThenReadKeepsSectionsValuesAndComments) {
    TempIni file("");
    CIniFile out(file.path());
    out.HeaderComment(" head");
    out.SetValue("first", "a", "1");
    // An empty value is written as the bare name without "=", and the reader takes a bare line as
    // a name with an empty value, so the pair survives the round trip.
    out.SetValue("first", "bare", "");
    // Added after two values, yet written directly under the section header, ahead of "a=1".
    out.KeyComment("first", "inside");
    out.AddKeyName("second");
    out.SetValueI("second", "n", -42);
    // The number is stored as text with six decimals, hence 1.500000 in the file.
    out.SetValueF("second", "f", 1.5);
    out.AddKeyName("first");  // a repeated name is a section of its own
    ASSERT_TRUE(out.WriteFile());
    EXPECT_EQ("; head\r\n\r\n[first]\r\n;inside\r\na=1\r\nbare\r\n\r\n[second]\r\nn=-42\r\nf=1.500000\r\n\r\n"
              "[first]\r\n\r\n",
              file.Contents());

    CIniFile in(file.path());
    ASSERT_TRUE(in.ReadFile());
    // The repeated [first] header counts as a third section on reading as well, though it holds no
    // values.
    ASSERT_EQ(3u, in.NumKeys());
    for (unsigned k = 0; k < 3; ++k) {
        EXPECT_EQ(out.KeyName(k), in.KeyName(k));
        // An assertion that stops the test, because the loop below uses this count to index both
        // objects.
        ASSERT_EQ(out.NumValues(k), in.NumValues(k));
        for (unsigned v = 0; v < out.NumValues(k); ++v) {
            EXPECT_EQ(out.ValueName(k, v), in.ValueName(k, v));
            EXPECT_EQ(out.GetValue(k, v), in.GetValue(k, v));
        }
        ASSERT_EQ(out.NumKeyComments(k), in.NumKeyComments(k));
    }
    // Only the marker is taken off a comment: "; head" comes back with its leading blank.
    EXPECT_EQ(" head", in.HeaderComment(kFirst));
    // Two sections bear this name. The search by name stops at the earlier one, which holds the
    // comment.
    EXPECT_EQ("inside", in.KeyComment("FIRST", kFirst));
    EXPECT_EQ(-42, in.GetValueI("second", "n", 7));
    EXPECT_EQ(7, in.GetValueI("second", "none", 7));
    EXPECT_DOUBLE_EQ(1.5, in.GetValueF("second", "f", 0.0));
}

// All steps work on one object, and each relies on the names and positions left by those before
// it, so they cannot be reordered freely.
TEST(CIniFile, ChangesByNameAndPosition) {
    CIniFile ini;
    // The last argument forbids creating anything: with false, a missing section or value makes
    // the call fail and leaves nothing behind, while an existing one is still changed.
    EXPECT_FALSE(ini.SetValue("s", "k", "v", false));
    EXPECT_EQ(CIniFile::noID, ini.FindKey("s"));
    EXPECT_TRUE(ini.SetValue("s", "k", "v"));
    EXPECT_FALSE(ini.SetValue("s", "other", "v", false));
    EXPECT_TRUE(ini.SetValue("S", "K", "w", false));
    EXPECT_EQ("w", ini.GetValue(kFirst, kFirst));
    EXPECT_TRUE(ini.SetValue(kFirst, kFirst, "x"));
    // Section 0 holds a single value here, so position 1 is already past the end. Setting by
    // position does not append.
    EXPECT_FALSE(ini.SetValue(kFirst, 1u, "x"));
    EXPECT_FALSE(ini.SetValue(1u, kFirst, "x"));
    EXPECT_EQ(CIniFile::noID, ini.FindValue(5u, "k"));
    EXPECT_EQ("", ini.KeyName(5u));
    EXPECT_EQ("", ini.ValueName("s", 3u));
    EXPECT_EQ("dflt", ini.GetValue(kFirst, 3u, "dflt"));

    int a = 0;
    int b = 0;
    ini.SetValue("s", "pair", "3 4");
    // The answer is the number of fields converted: "3 4" fills a with 3 and b with 4, which gives
    // 2 and the sum 7.
    EXPECT_EQ(2u, ini.GetValueV("s", "pair", "%d %d", &a, &b));
    EXPECT_EQ(7, a + b);
    ini.SetValue("s", "empty", "");
    // An empty text answers 0 fields, just like a missing value, and not the negative EOF that
    // sscanf gives for empty input.
    EXPECT_EQ(0u, ini.GetValueV("s", "empty", "%d", &a));
    EXPECT_EQ(0u, ini.GetValueV("s", "none", "%d", &a));

    EXPECT_FALSE(ini.KeyComment("none", "c"));
    EXPECT_TRUE(ini.KeyComment(kFirst, "c1"));
    EXPECT_TRUE(ini.KeyComment("s", "c2"));
    // Deleting position 0 moves the later comments down: "c2" becomes position 0, and position 1
    // no longer exists.
    EXPECT_TRUE(ini.DeleteKeyComment("s", kFirst));
    EXPECT_EQ("c2", ini.KeyComment(kFirst, kFirst));
    EXPECT_FALSE(ini.DeleteKeyComment(kFirst, 1u));
    EXPECT_TRUE(ini.DeleteKeyComments("s"));
    EXPECT_EQ(0u, ini.NumKeyComments("s"));
    EXPECT_FALSE(ini.DeleteKeyComments(3u));

    ini.HeaderComment("h");
    EXPECT_FALSE(ini.DeleteHeaderComment(1u));
    EXPECT_TRUE(ini.DeleteHeaderComment(kFirst));
    EXPECT_EQ("", ini.HeaderComment(kFirst));

    // The name is found without regard to case, so "K" removes "k" and the second call has nothing
    // left to delete.
    EXPECT_TRUE(ini.DeleteValue("s", "K"));
    EXPECT_FALSE(ini.DeleteValue("s", "k"));
    EXPECT_EQ(CIniFile::noID, ini.FindValue(kFirst, "k"));
    // Positions are not lasting handles: "t" is added as 1 behind "s" and becomes 0 once "s" is
    // deleted.
    EXPECT_EQ(1u, ini.AddKeyName("t"));
    EXPECT_TRUE(ini.DeleteKey("S"));
    EXPECT_FALSE(ini.DeleteKey("s"));
    EXPECT_EQ(0, ini.FindKey("t"));

    ini.Erase();
    EXPECT_EQ(CIniFile::noID, ini.FindKey("t"));
    EXPECT_EQ(0u, ini.NumKeys());
}

TEST(CIniFile, LongFormattedValueIsCut) {
    // Has to be longer than kFormatBufferSize, or nothing would be cut.
    const std::string longText(3000, 'x');
    CIniFile ini;
    EXPECT_TRUE(ini.SetValueV("s", "k", "%s", longText.c_str()));
    // One byte of the buffer goes to the terminator, so kFormatBufferSize - 1 characters remain.
    // The cut is not reported, as the call still answers true.
    EXPECT_EQ(std::string(CIniFile::kFormatBufferSize - 1, 'x'), ini.GetValue("s", "k"));
    EXPECT_TRUE(ini.SetValueV("s", "k", "%d-%s", 5, "a"));
    EXPECT_EQ("5-a", ini.GetValue("s", "k"));
}

}  // namespace
