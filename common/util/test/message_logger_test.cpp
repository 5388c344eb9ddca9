/*
 * Checks the text the message logger writes, and to which stream, by capturing stdout and stderr
 * around each call and replacing the time stamps before comparing. Hex dumps and function trace
 * lines are compared directly as returned strings. GetMessageLogger hands out a shared object
 * whose level and on/off switch outlast a test, so tests that change them must put them back.
 */
#include "common/util/message_logger.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Holds the process id and the id of the calling thread, so it must be built on the thread that
// does the logging.
std::string Tag() {
    return "[" + std::to_string(getpid()) + "-" + std::to_string(static_cast<unsigned long>(pthread_self())) + "] ";
}

// Each local time stamp "YYYY-MM-DD HH:MM:SS " in the text becomes "<T>".
std::string Stamped(const std::string& text) {
    // A 'd' stands for any digit and other characters for themselves. The width is 20, since
    // sizeof also counts the terminating null.
    static const char kShape[] = "dddd-dd-dd dd:dd:dd ";
    const size_t width = sizeof kShape - 1;
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // Fewer than 20 characters left cannot be a stamp; this also keeps the loop below from
        // reading past the end of the text.
        bool match = i + width <= text.size();
        for (size_t k = 0; match && k < width; ++k) {
            // The cast matters for the UTF-8 bytes in some lines: isdigit is undefined for
            // negative char values.
            match = kShape[k] == 'd' ? isdigit(static_cast<unsigned char>(text[i + k])) != 0
                                     : text[i + k] == kShape[k];
        }
        if (match) {
            out += "<T>";
            i += width;
        } else {
            out += text[i++];
        }
    }
    return out;
}

struct Captured {
    std::string out, err;
};

template <typename Fn>
Captured Capture(Fn fn) {
    // GoogleTest allows one capture per stream at a time, so fn must not call Capture itself.
    CaptureStdout();
    CaptureStderr();
    fn();
    Captured c;
    c.err = GetCapturedStderr();
    c.out = GetCapturedStdout();
    return c;
}

TEST(MessageLogger, SwitchedOffWritesNothing) {
    MessageLogger& log = GetMessageLogger();
    // Holds only while the logger is off at the start, which is why the fixture below switches it
    // off again in TearDown.
    ASSERT_FALSE(log.OutputEnabled());
    const uint8_t bytes[20] = {};
    const Captured c = Capture([&] {
        // Error lines go to stderr and default ones to stdout, so the two levels together test the
        // silence of both streams.
        for (uint64_t level : {MessageLogger::kLevelDefault, MessageLogger::kLevelError}) {
            log.SetLevel(level);
            log.Log("plain %d", 1);
            log.LogIndent(2, "indented");
            log.LogW(L"wide %d", 2);
            log.LogIndentW(1, L"wide indented");
            log.LogHex(0, "hex:", bytes, sizeof bytes);
            log.LogDump("dump", bytes, sizeof bytes);
            log.LogDump("none", nullptr, 0);
            log.HexDump(bytes, sizeof bytes);
        }
        log.SetLevel(MessageLogger::kLevelDefault);
    });
    EXPECT_EQ("", c.out);
    EXPECT_EQ("", c.err);
}

// The logger switched on for one test, off again afterwards.
class MessageLoggerOn : public testing::Test {
protected:
    void SetUp() override {
        log_.SetLevel(MessageLogger::kLevelDefault);
        log_.SetOutputEnabled(true);
    }
    void TearDown() override {
        log_.SetOutputEnabled(false);
        log_.SetLevel(MessageLogger::kLevelDefault);
    }
    MessageLogger& log_ = GetMessageLogger();
};

TEST_F(MessageLoggerOn, LinePrefixesByLevelAndStream) {
    struct Case {
        uint64_t level;
        bool toStderr;
        std::string text;
    };
    // The colour codes enclose the whole error line, stamp included, and the reset comes between
    // the two line ends. The bare level 1 expects the same form as the default level, with no
    // prefix.
    const Case kCases[] = {
        {MessageLogger::kLevelDefault, false, "<T>" + Tag() + "n=5 s=abc\n\n"},
        {MessageLogger::kLevelWarning, false, "<T>" + Tag() + "WRN: n=5 s=abc\n\n"},
        {MessageLogger::kLevelError, true, "\x1b[1;33;41m<T>" + Tag() + "ERR: n=5 s=abc\n\x1b[0m\n"},
        {1, false, "<T>" + Tag() + "n=5 s=abc\n\n"},
    };
    for (const Case& c : kCases) {
        log_.SetLevel(c.level);
        const Captured got = Capture([&] { log_.Log("n=%d s=%s", 5, "abc"); });
        const std::string& stream = c.toStderr ? got.err : got.out;
        EXPECT_EQ(c.text, Stamped(stream)) << "level " << c.level;
        EXPECT_EQ("", c.toStderr ? got.out : got.err) << "level " << c.level;
    }
}

TEST_F(MessageLoggerOn, IndentationWideTextAndHex) {
    const uint8_t bytes[] = {0x0A, 0xFF, 0x00};
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string line;
    };
    // Each level of depth adds four spaces, so depth 2 gives eight, and a negative depth counts as
    // 0. Wide text is expected as UTF-8, for example U+20AC as the three bytes E2 82 AC.
    const std::vector<Case> kCases = {
        {"indent 2", [&] { log_.LogIndent(2, "x%c", 'y'); }, Tag() + "        xy\n"},
        {"negative depth", [&] { log_.LogIndent(-3, "z"); }, Tag() + "z\n"},
        {"wide", [&] { log_.LogW(L"w=%ls %d", L"\u00E9\u20AC", 7); }, Tag() + "w=\xC3\xA9\xE2\x82\xAC 7\n"},
        {"wide indent 1", [&] { log_.LogIndentW(1, L"v"); }, Tag() + "    v\n"},
        {"hex", [&] { log_.LogHex(1, "key id:", bytes, sizeof bytes); }, Tag() + "    key id:0AFF00\n"},
    };
    for (const Case& c : kCases) {
        const Captured got = Capture(c.call);
        EXPECT_EQ("<T>" + c.line + "\n", Stamped(got.out)) << c.name;
    }
}

TEST_F(MessageLoggerOn, LongLinesAreCutToTheirBuffers) {
    const std::string longText(10000, 'a');
    Captured got = Capture([&] { log_.Log("%s", longText.c_str()); });
    const size_t stamp = 20;  // the time stamp
    // The tag counts towards the limit: after the 20-character stamp come kNarrowLineChars - 1
    // characters, one place being lost to the terminating null, and two more at the end.
    EXPECT_EQ(stamp + MessageLogger::kNarrowLineChars - 1 + 2, got.out.size());

    const std::vector<uint8_t> many(5000, 0xAB);
    got = Capture([&] { log_.LogHex(0, "h:", many.data(), static_cast<int32_t>(many.size())); });
    // Each byte takes two hex digits, so the exact point of the cut is left open: any size from
    // kNarrowLineChars - 3 to kNarrowLineChars + 1 after the stamp passes.
    EXPECT_LE(got.out.size(), stamp + MessageLogger::kNarrowLineChars - 1 + 2);
    EXPECT_GT(got.out.size(), stamp + MessageLogger::kNarrowLineChars - 4);

    const std::wstring wideText(3000, L'w');
    got = Capture([&] { log_.LogW(L"%ls", wideText.c_str()); });
    // Cut wide lines end with one character beyond the buffer's content, where the narrow ones
    // have two.
    EXPECT_EQ(stamp + MessageLogger::kWideLineChars - 1 + 1, got.out.size());
}

TEST_F(MessageLoggerOn, DumpOrNull) {
    const uint8_t bytes[] = {'h', 'i'};
    Captured got = Capture([&] { log_.LogDump("label", bytes, sizeof bytes); });
    // Four spaces and "68 69" make 9 characters; the filler brings the line to column 54, where
    // the colon stands for every byte count.
    const std::string dumpLine = "    68 69" + std::string(54 - 9, ' ') + ": hi\r\n";
    EXPECT_EQ("<T>label\n<T>" + dumpLine + "\n", Stamped(got.out));

    // A null pointer gives the word NULL in place of the dump, with a single line end.
    got = Capture([&] { log_.LogDump("label", nullptr, 0); });
    EXPECT_EQ("<T>label\n<T>NULL\n", Stamped(got.out));
}

std::vector<std::string> Lines(const std::string& dump) {
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = dump.find("\r\n", start)) != std::string::npos) {
        lines.push_back(dump.substr(start, end - start));
        start = end + 2;
    }
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_EQ(dump.size(), start) << "text after the last line end";
    return lines;
}

TEST(MessageLoggerDump, SixteenBytesALine) {
    std::vector<uint8_t> bytes;
    for (char ch : std::string("ABCDEFGHIJKLMNOP")) bytes.push_back(static_cast<uint8_t>(ch));
    for (uint8_t b : {0x00, 0x7F, 0x20, 0x41}) bytes.push_back(b);

    // The eighth byte is followed by a hyphen instead of a space. Sixteen bytes take 4 + 47
    // characters, and three spaces lead up to the colon at column 54.
    const std::string full = "    41 42 43 44 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50   : ABCDEFGHIJKLMNOP";
    const std::string four = "    00 7F 20 41" + std::string(54 - 15, ' ') + ": .. A";
    const std::string empty = std::string(54, ' ') + ": ";
    const std::string eight = "    41 42 43 44 45 46 47 48-" + std::string(54 - 28, ' ') + ": ABCDEFGH";

    struct Case {
        size_t count;
        std::vector<std::string> lines;
    };
    // A new line is begun after every 16 bytes even if nothing follows, so 16 bytes give a full
    // line and an empty one, while 8 give a single line. Bytes 0x00 and 0x7F show as dots, 0x20 as
    // itself.
    const Case kCases[] = {
        {20, {full, four}},
        {16, {full, empty}},
        {8, {eight}},
        {0, {empty}},
    };
    for (const Case& c : kCases) {
        const std::string dump = MessageLogger::FormatHexDump(bytes.data(), static_cast<int32_t>(c.count));
        EXPECT_EQ(c.lines, Lines(dump)) << c.count << " bytes";
    }
    EXPECT_EQ(54u, full.find(':'));
}

TEST(MessageLoggerDump, DumpsAtMost4096Bytes) {
    const std::vector<uint8_t> big(5000, 'x');
    const std::vector<std::string> lines = Lines(MessageLogger::FormatHexDump(big.data(), 5000));
    // 4096 bytes fill 256 lines, and the empty closing line makes 257.
    ASSERT_EQ(4096u / 16 + 1, lines.size());
    EXPECT_EQ(std::string(54, ' ') + ": ", lines.back());
    // Nothing in the dump tells that it was cut: 5000 bytes give the same lines as 4096.
    EXPECT_EQ(Lines(MessageLogger::FormatHexDump(big.data(), 4096)), lines);
}

// The nesting depth follows object lifetimes, so the inner scopes are part of the test: leaving
// one must give its level back before the next object is made.
TEST(MessageLoggerFuncInOut, NestingAndTraceLines) {
    const std::string tag = Tag();
    unsigned long rv = 0;
    {
        MessageLoggerFuncInOut outer("Outer");
        EXPECT_EQ(tag + "FUNC -> Outer()\n", outer.EntryLine());
        {
            MessageLoggerFuncInOut inner("Inner", &rv, 0, true);
            EXPECT_EQ(1u, inner.Depth());
            EXPECT_EQ(tag + "FUNC     -> Inner()\n", inner.EntryLine());
            {
                // The flag keeps this object from adding a level for later ones, though it still
                // reports its own depth of 2. A null name is replaced by a fixed text.
                MessageLoggerFuncInOut quiet(nullptr, true);
                EXPECT_EQ(2u, quiet.Depth());
                EXPECT_EQ(tag + "FUNC         -> Function_Name_Not_Define()\n", quiet.EntryLine());
            }
            MessageLoggerFuncInOut sibling("");  // do-not-count left no level behind
            EXPECT_EQ(2u, sibling.Depth());

            rv = 0;
            EXPECT_EQ(tag + "FUNC     <- Inner(),dwRet=0x0\n", inner.ExitLine());
            // The value is read through the pointer when the exit line is built, so the same
            // object now reports 0x1a0 and adds an error line with errno, here ENOENT, which is 2.
            rv = 0x1A0;
            errno = ENOENT;
            const std::string exit = inner.ExitLine();
            // Only the beginning is compared; the text after "Err[0x2]:" is left open.
            EXPECT_EQ(0u, exit.find(tag + "FUNC     <- Inner(),dwRet=0x1a0\nErr[0x2]:")) << exit;
        }
        EXPECT_EQ(tag + "FUNC <- Outer()\n", outer.ExitLine());
    }
    MessageLoggerFuncInOut after("After");
    EXPECT_EQ(0u, after.Depth());

    const std::string longName(300, 'n');
    // "after" is still alive, so this line is indented by one level. Of the 300 characters in the
    // name, 127 are kept.
    MessageLoggerFuncInOut named(longName.c_str(), true);
    EXPECT_EQ(tag + "FUNC     -> " + std::string(127, 'n') + "()\n", named.EntryLine());
}

}  // namespace
