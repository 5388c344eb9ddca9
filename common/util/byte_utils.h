// Byte, hex and number helpers and PKCS#7 block padding for the legacy DES
// routines.
#pragma once

#include <cstdint>

// Largest buffer ReverseBlocks takes.
constexpr int32_t kReverseBlocksMax = 1024;
// Largest PKCS#7 block: the pad value must fit one byte.
constexpr int32_t kPkcs7MaxBlock = 255;

// Converts length hex digits (pairs, either case) into length/2 bytes of out.
// Answers 0 at the first character that is not a hex digit, otherwise the
// first byte written (0 when none is).
uint8_t HexPairsToBytes(const char* hex, uint8_t* out, int32_t length);

// Writes 2*count upper-case hex digits and a NUL into out (2*count+1 bytes).
// Answers 1 (0 for a missing buffer or a negative count).
int32_t BytesToHexText(const uint8_t* bytes, char* out, int32_t count);

// Big-endian value of n bytes (only the last 8 count when n is larger).
unsigned long BytesToUlong(const uint8_t* bytes, int32_t n);
// value as n big-endian bytes (leading zero bytes beyond 8).
void UlongToBytes(unsigned long value, uint8_t* out, int32_t n);

// 1 when the first n bytes are equal, else 0.
int32_t BytesEqual(const uint8_t* a, const uint8_t* b, int32_t n);

// result := result * base + digit over the n digits, from the first one
// (fromFirst) or from the last one.
uint32_t DigitsToNumber(const uint8_t* digits, int32_t n, uint32_t base, bool fromFirst);
// The n lowest base-b digits of value into out, least significant first, then
// reversed when reverse is set. A base below 2 writes nothing.
void NumberToDigits(uint32_t value, uint8_t* out, int32_t n, uint32_t base, bool reverse);

// Reverses the order of the blockLength-byte blocks of data in place. Answers
// 1, or 0 without change for a total above kReverseBlocksMax, a block length
// of 0 or less or a total that is not a whole number of blocks.
int32_t ReverseBlocks(uint8_t* data, int32_t total, int32_t blockLength);

// Writes p = blockLength - (dataLength mod blockLength) bytes of value p at
// position, the end of the data in a buffer of capacity bytes. Answers 1, or
// 0 when position is NULL, the block length is not 1..kPkcs7MaxBlock, the
// capacity is smaller than the data length or the block length, or the
// padded length exceeds the capacity.
int32_t PadPkcs7(uint8_t* position, int32_t blockLength, int32_t dataLength, int32_t capacity);

// Takes the last byte p of total bytes of padded data: it must be
// 1..blockLength (and total at least blockLength); then *outLength :=
// total - p and 1 is answered, else 0. The padding bytes are not compared.
int32_t UnpadPkcs7(const uint8_t* data, int32_t blockLength, int32_t total, int32_t* outLength);

// buffer[i] ^= data[i] for count bytes.
void XorBytes(uint8_t* buffer, const uint8_t* data, int32_t count);
// out = first 8 bytes XOR last 8 bytes of in.
void XorHalves(const uint8_t in[16], uint8_t out[8]);
