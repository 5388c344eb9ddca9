// Text, number and byte conversions, the lengths of CK_ULONG attributes, and
// the System V keys of named inter-process objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/p11_types.h"

// Narrow text is UTF-8; wide text holds one code point per wchar_t. The
// conversions never touch the process's locale. A text that is not valid in
// its encoding converts to an empty string. The integer arguments are unused
// and kept for callers written against a character-type parameter.
std::wstring NarrowToWide(const std::string& text, int unused1 = 0, int unused2 = 0);
std::string WideToNarrow(const std::wstring& text, int unused1 = 0, int unused2 = 0);
std::string NarrowToNarrow(const std::string& text, int unused1 = 0, int unused2 = 0);
std::wstring WideToWide(const std::wstring& text);

// The same conversions with an explicit shift-state flag. The UTF-8 codec
// carries no shift state, so the flag changes nothing in the result.
std::wstring NarrowToWideEx(const std::string& text, bool resetState);
std::string WideToNarrowEx(const std::wstring& text, bool resetState);
std::wstring NarrowToWideExReset(const std::string& text);
std::wstring NarrowToWideExKeep(const std::string& text);
std::string WideToNarrowExReset(const std::wstring& text);
std::string WideToNarrowExKeep(const std::wstring& text);

// Passes the text through wide and back when recode is true, else copies it.
std::string RecodeNarrow(const std::string& text, bool recode);
// Copies the text when keep is true, else passes it through wide and back.
std::string RecodeNarrowUnless(const std::string& text, bool keep);

// Room IntToString needs at most: 32 binary digits, a sign and the NUL.
constexpr size_t kIntToStringBufferSize = 34;

// Writes value in base 2..36 (lower-case digits, leading '-' when negative)
// into buffer, which must hold kIntToStringBufferSize bytes, and answers
// buffer. Any other base gives an empty string.
char* IntToString(int value, char* buffer, int base);

// Converts count hex digits (count even) into count/2 bytes of out, high
// nibble first, and answers count/2 (0 for a count below 2). Letters are
// accepted in either case.
int HexToBytes(uint8_t* out, const char* hex, int count);

// Writes 2*count upper-case hex digits and a NUL into out (2*count+1 bytes)
// and answers 2*count (0, with an empty text, for a count of 0 or less or one
// whose text length would not fit an int).
int BytesToHex(char* out, const uint8_t* data, int count);
void BytesToHexString(const uint8_t* data, int count, std::string& out);

// Reverses len bytes in place; answers len/2.
size_t ReverseBytes(uint8_t* buf, size_t len);

// True for the attribute types whose CK_ULONG values the object model keeps
// as 4-byte values.
bool IsUlongAttrType(CK_ATTRIBUTE_TYPE type);

// An 8-byte length of such an attribute becomes 4, so that the low 4 bytes of
// the native-order value are kept; every other type and length is left alone.
void NarrowUlongAttrLen(CK_ATTRIBUTE_TYPE type, CK_ULONG* length);

// Every 4-byte length of such an attribute in the template becomes 8; only the
// length fields change.
void WidenUlongAttrLens(CK_ATTRIBUTE* attrs, CK_ULONG count);

// The key that names an inter-process object: the CRC-32 of its name as a
// signed System V key. A CRC of 0, which the empty name gives, is unusable
// and answers kIpcKeyUnusable.
constexpr int32_t kIpcKeyUnusable = -1;
int32_t NameToIpcKey(const std::string& name);
