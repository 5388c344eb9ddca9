/*
 * Checks IniFile from the syntax of single lines to whole files, its output, and the replace and
 * trim helpers. Texts are parsed in memory, and ValueOf then tells a missing section from a
 * missing key. A line that is neither header nor entry is skipped, but an entry before any header,
 * a broken header or a repeated key fails the load.
 */
#include "share/source/multilang/inifile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using kavel::IniFile;
using kavel::IniSection;

struct Expect {
    const char* section;
    const char* key;
    const char* value;
};

// Parses text and answers the value of key in section (or a note of what
// is missing).
std::string ValueOf(const IniFile& ini, const char* section, const char* key) {
    const IniSection* s = ini.GetSection(section);
    // GetString answers kIniMissingKey for an absent key, so a missing section needs a note of its
    // own.
    return s == nullptr ? "<no section>" : s->GetString(key);
}

TEST(IniFile, LineSyntax) {
    const struct Case {
        const char* name;
        // One backslash before n, r or t forms an escape, while a run of backslashes collapses:
        // two or four both come out as one. Two backslashes and an n therefore give a backslash
        // and the letter n, not a line feed.
        const char* text;
        // The comment rows look for the key with its marker, such as ";k", because that is the
        // name the line would have been stored under had it been taken for an entry.
        Expect expect;
    } kCases[] = {
        {"comment", "[s]\n;k=v\nk2=v2\n", {"s", ";k", kavel::kIniMissingKey}},
        {"hash comment", "[s]\n  # k=v\n", {"s", "# k", kavel::kIniMissingKey}},
        {"semicolon inside a key", "[s]\na;b=v\n", {"s", "a;b", "v"}},
        {"blanks inside brackets", "[ settings ]\nk=v\n", {" settings ", "k", "v"}},
        {"blanks inside brackets do not match", "[ settings ]\nk=v\n", {"settings", "k", "<no section>"}},
        {"text after the last bracket", "[a]b] trailing\nk=v\n", {"a]b", "k", "v"}},
        {"blanks around =", "[s]\n\t key \t=  value \n", {"s", "key", "  value "}},
        {"carriage return stays in the value", "[s]\r\nk=v\r\n", {"s", "k", "v\r"}},
        {"header line trimmed at the start", "   [s]\nk=v", {"s", "k", "v"}},
        {"line without = ignored", "[s]\nnothing here\nk=v\n", {"s", "k", "v"}},
        {"first = splits", "[s]\nk=a=b\n", {"s", "k", "a=b"}},
        {"escaped line feed", "[s]\nk=a\\nb\n", {"s", "k", "a\nb"}},
        {"escaped r and t", "[s]\nk=\\r\\t\n", {"s", "k", "\r\t"}},
        {"doubled backslash before n", "[s]\nk=a\\\\nb\n", {"s", "k", "a\\nb"}},
        {"four backslashes become one", "[s]\nk=a\\\\\\\\b\n", {"s", "k", "a\\b"}},
        {"byte 0x01 becomes backslash r", "[s]\nk=a\x01z\n", {"s", "k", "a\\rz"}},
        {"repeated header merges", "[s]\na=1\n[t]\nx=y\n[s]\nb=2\n", {"s", "b", "2"}},
        {"byte-order mark hides the first header", "\xEF\xBB\xBF[s]\n[t]\nk=v\n", {"s", "k", "<no section>"}},
        {"empty value", "[s]\nk=\n", {"s", "k", ""}},
    };
    for (const Case& c : kCases) {
        IniFile ini;
        // Each row must load, even the one with a byte-order mark: its first line no longer starts
        // with "[" and has no "=", so it is skipped, and [t] opens a section before the first
        // entry.
        EXPECT_TRUE(ini.LoadFromText(c.text)) << c.name;
        EXPECT_EQ(c.expect.value, ValueOf(ini, c.expect.section, c.expect.key)) << c.name;
    }
}

// Headers of one name share one section, so a key must be unique across all of them: k=2 under the
// second [s] collides with k=1 under the first.
TEST(IniFile, MalformedFilesFail) {
    const struct Case {
        const char* name;
        const char* text;
    } kCases[] = {
        {"empty header", "[s]\nk=v\n[]\n"},
        {"header without closing bracket", "[s]\nk=v\n[broken\n"},
        {"entry before any header", "k=v\n[s]\n"},
        {"repeated key", "[s]\nk=1\nk=2\n"},
        {"repeated key across two headers of one name", "[s]\nk=1\n[t]\n[s]\nk=2\n"},
    };
    for (const Case& c : kCases) {
        IniFile ini;
        EXPECT_FALSE(ini.LoadFromText(c.text)) << c.name;
    }
    // The sections parsed before the bad line stay.
    IniFile ini;
    EXPECT_FALSE(ini.LoadFromText("[a]\nk=v\n[]\n"));
    EXPECT_EQ("v", ValueOf(ini, "a", "k"));
}

TEST(IniFile, LastLineWithoutLineFeedIsReadOnce) {
    IniFile ini;
    // Were the last line processed twice, its key would repeat and fail.
    EXPECT_TRUE(ini.LoadFromText("[s]\nk=v"));
    EXPECT_EQ("v", ValueOf(ini, "s", "k"));
}

TEST(IniFile, UnreadableInputKeepsTheContent) {
    IniFile ini;
    ASSERT_TRUE(ini.LoadFromText("[s]\nk=v\n"));
    // An empty text, an absent file and a folder fail before anything is replaced, so the value
    // loaded above can still be read at the end of this group.
    EXPECT_FALSE(ini.LoadFromText(""));
    EXPECT_FALSE(ini.Load("/nonexistent/file.lng"));
    EXPECT_FALSE(ini.Load("/tmp"));
    EXPECT_EQ("v", ValueOf(ini, "s", "k"));

    char path[] = "/tmp/inifile_test_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "[f]\r\nkey = from file\r\n";
    // Written as raw bytes so that the carriage returns reach the parser. The cast matches the
    // signed result of write.
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
    EXPECT_TRUE(ini.Load(path));
    unlink(path);
    // A successful load replaces the content instead of adding to it.
    EXPECT_EQ(nullptr, ini.GetSection("s"));
    EXPECT_EQ(" from file\r", ValueOf(ini, "f", "key"));
}

TEST(IniSection, KeysAndIds) {
    IniSection s("strings");
    // A numeric id is stored as its decimal text, so 10135 and "10135" are the same key. Adding it
    // again fails and keeps the first value, whereas SetString overwrites.
    EXPECT_TRUE(s.AddKeyValue(10135, "Value"));
    EXPECT_FALSE(s.AddKeyValue("10135", "other"));
    EXPECT_EQ("Value", s.GetString("10135"));
    EXPECT_EQ("Value", s.GetString(10135ul));
    EXPECT_TRUE(s.SetString("10135", "Wert"));
    EXPECT_EQ("Wert", s.GetString(10135ul));
    EXPECT_EQ(kavel::kIniMissingKey, s.GetString("Value"));
}

TEST(IniFile, OutputWritesEntriesAsStored) {
    IniFile ini;
    ASSERT_TRUE(ini.LoadFromText("[b]\nz=1\na=x\\ny\n[a]\nk=v\n"));
    // Sections and keys come out sorted, not in file order, and escapes are not restored: the \n
    // of the input is written as a real line feed.
    const std::string expected = "[a]\r\nk=v\r\n[b]\r\na=x\ny\r\nz=1\r\n";
    // A null buffer only asks for the size needed, terminator included: 27 bytes of text give 28.
    const int length = ini.Output(nullptr, 0);
    EXPECT_EQ(static_cast<int>(expected.size()) + 1, length);
    // The filler shows which bytes Output has touched.
    std::string buffer(static_cast<size_t>(length), '#');
    EXPECT_EQ(length, ini.Output(&buffer[0], buffer.size()));
    EXPECT_EQ(expected, buffer.c_str());
    // A short buffer is never overrun.
    char small[8];
    memset(small, '#', sizeof(small));
    ini.Output(small, 5);
    // With a size of 5, four characters are written at 0 to 3 and the terminator at 4, so index 5
    // keeps its filler.
    EXPECT_EQ('\0', small[4]);
    EXPECT_EQ('#', small[5]);
    // Without sections the answer is 0, not 1 for a lone terminator.
    EXPECT_EQ(0, IniFile().Output(nullptr, 0));
}

TEST(TextHelpers, ReplaceAndTrim) {
    const struct Case {
        const char* text;
        const char* search;
        // A replacement that holds the search text would be found again without end if the search
        // restarted, hence the single pass: "aaa" with "a" replaced by "aa" gives six letters.
        const char* replacement;
        const char* result;
        // Not a count of replacements: it is 0 for the empty text and -1 in the other rows.
        int answer;
    } kCases[] = {
        {"", "a", "b", "", 0},
        {"aXbXc", "X", "--", "a--b--c", -1},
        {"\\\\\\", "\\\\", "\\", "\\", -1},     // restarts join: a run becomes one
        {"abab", "ab", "xaby", "xabyxaby", -1},  // holds the search text: one pass
        {"aaa", "a", "aa", "aaaaaa", -1},
    };
    for (const Case& c : kCases) {
        std::string text = c.text;
        EXPECT_EQ(c.answer, kavel::ReplaceString(text, c.search, c.replacement)) << c.text;
        EXPECT_EQ(c.result, text) << c.text;
    }

    const struct Trim {
        const char* text;
        int flags;
        const char* result;
    } kTrims[] = {
        {" \t a b \r", kavel::kTrimStart, "a b \r"},
        {" \t a b \r", kavel::kTrimEnd, " \t a b"},
        {" \t a b \r", kavel::kTrimBoth, "a b"},
        {" \t\r ", kavel::kTrimBoth, " \t\r "},
    };
    for (const Trim& t : kTrims) {
        std::string text = t.text;
        kavel::RemoveSpaceChar(text, t.flags);
        // A text made up of nothing but blanks is left unchanged, even with both flags set.
        EXPECT_EQ(t.result, text) << t.flags;
    }
}

}  // namespace
