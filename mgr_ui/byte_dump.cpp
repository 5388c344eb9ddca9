/*
 * Turns bytes into a hex dump. nByteToStr cuts the input into lines, and for each one
 * AppendHexPart writes the hex pairs and AppendText the characters after the separator.
 */
#include "mgr_ui/byte_dump.h"

namespace {

const char kSeparator[] = "  |  ";
const char kLineEnd[] = "\r\n";
const char kHexDigits[] = "0123456789ABCDEF";
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kLastPrintable = 0x7E;

void AppendHex(std::string& out, unsigned char byte) {
    // The upper half goes first: 0xA7 gives "A" and then "7".
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
}

// count bytes: whole groups each followed by a blank, then the rest.
void AppendHexPart(std::string& out, const unsigned char* bytes, size_t count, size_t groupLen) {
    const size_t groups = count / groupLen;
    size_t pos = 0;
    for (size_t g = 0; g < groups; ++g) {
        for (size_t i = 0; i < groupLen; ++i) {
            AppendHex(out, bytes[pos++]);
        }
        out += ' ';
    }
    while (pos < count) {
        AppendHex(out, bytes[pos++]);
    }
}

void AppendText(std::string& out, const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const unsigned char c = bytes[i];
        out += (c >= kFirstPrintable && c <= kLastPrintable) ? static_cast<char>(c) : '.';
    }
}

}  // namespace

std::string nByteToStr(size_t n, const unsigned char* bytes, size_t groupLen, size_t lineLen) {
    std::string out;
    if (n == 0 || bytes == nullptr) {
        return out;
    }
    if (groupLen == 0) {
        // A group length of 0 would mean a division by zero below.
        groupLen = 1;
    }
    const bool lineEnds = lineLen != 0;
    // Without a line length the whole input is one full line, and no rest remains. The width
    // cannot be 0, since empty input has already returned.
    const size_t width = lineEnds ? lineLen : n;
    // A whole group takes two digits per byte and a blank, left-over bytes only their digits: 16
    // bytes in groups of 4 need 4 * 9 = 36 characters.
    const size_t hexWidth = (2 * groupLen + 1) * (width / groupLen) + 2 * (width % groupLen);

    const size_t fullLines = n / width;
    size_t pos = 0;
    for (size_t line = 0; line < fullLines; ++line, pos += width) {
        AppendHexPart(out, bytes + pos, width, groupLen);
        out += kSeparator;
        AppendText(out, bytes + pos, width);
        if (lineEnds) {
            out += kLineEnd;
        }
    }
    const size_t rest = n % width;
    if (rest != 0) {
        const size_t start = out.size();
        AppendHexPart(out, bytes + pos, rest, groupLen);
        // With that width of 36, a rest of 5 bytes takes 9 + 2 = 11 characters and gets 25 blanks.
        // A rest is shorter than a line, so the subtraction cannot go below zero.
        out.append(hexWidth - (out.size() - start), ' ');
        out += kSeparator;
        AppendText(out, bytes + pos, rest);
        if (lineEnds) {
            out += kLineEnd;
        }
    }
    return out;
}
