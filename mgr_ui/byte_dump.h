// Hex dump of a byte string for the value dialog: per line, the bytes as
// upper-case hex pairs in groups, a "  |  " separator and the printable
// bytes as characters (others as ".").
#ifndef MGR_UI_BYTE_DUMP_H
#define MGR_UI_BYTE_DUMP_H

#include <cstddef>
#include <string>

// n bytes, groups of groupLen bytes (at least 1) each followed by a blank,
// lineLen bytes per line ending in "\r\n"; lineLen 0 puts every byte on
// one line without a line end. The last, shorter line is padded with
// blanks so that its separator lines up.
std::string nByteToStr(size_t n, const unsigned char* bytes, size_t groupLen, size_t lineLen);

#endif  // MGR_UI_BYTE_DUMP_H
