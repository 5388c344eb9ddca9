/*
 * Checks the hex dump text of nByteToStr against whole expected strings: digit grouping, padding
 * of short lines, the character column and line ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "mgr_ui/byte_dump.h"

namespace {

struct Case {
    const char* name;
    std::string bytes;
    size_t group;
    size_t line;
    std::string expected;
};

// Stands for the padding of a short line. With 16 single bytes the hex part is 16 * 3 = 48 wide; 4
// bytes take 12, so 36 blanks follow.
std::string Blanks(size_t n) { return std::string(n, ' '); }

TEST(ByteDumpTest, LinesPairsPaddingAndCharacters) {
    // Strings with an explicit length hold a zero byte, at which a plain literal would end.
    const Case kCases[] = {
        {"no bytes", "", 1, 16, ""},
        {"short line padded to 48", std::string("\x01" "AB\x7f", 4), 1, 16,
         "01 41 42 7F " + Blanks(36) + "  |  .AB.\r\n"},
        {"one full line", "0123456789abcdef", 1, 16,
         "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66   |  0123456789abcdef\r\n"},
        {"full line and a short one", std::string("ABCDEFGHIJKLMNOP\0~ \x80", 20), 1, 16,
         "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50   |  ABCDEFGHIJKLMNOP\r\n"
         "00 7E 20 80 " + Blanks(36) + "  |  .~ .\r\n"},
        {"line length 0: one line, no line end", "ABC", 1, 0, "41 42 43   |  ABC"},
        {"groups of two with a rest", "ABCDE", 2, 5, "4142 4344 45  |  ABCDE\r\n"},
        {"short line in groups of two", "ABC", 2, 5, "4142 43" + Blanks(5) + "  |  ABC\r\n"},
    };
    for (const Case& c : kCases) {
        const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
        EXPECT_EQ(c.expected, nByteToStr(c.bytes.size(), data, c.group, c.line)) << c.name;
    }
}

}  // namespace
