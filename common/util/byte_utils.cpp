/*
 * Converts between bytes, hex text and integers, and reverses, compares, pads and XORs byte
 * buffers. The functions keep no state between calls and work only on buffers the caller supplies,
 * so the caller must size them to match the lengths passed. Bad arguments are answered with 0 or
 * by leaving the output alone. PadPkcs7 and UnpadPkcs7 form a pair: the value written into the
 * padding bytes is what the second one reads back to find the data length.
 */
#include "common/util/byte_utils.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr int32_t kMaxHexBytes = (INT32_MAX - 1) / 2;  // 2*count stays an int32
constexpr int32_t kUlongBytes = static_cast<int32_t>(sizeof(unsigned long));
constexpr int32_t kHalf = 8;

// Value of a hex digit, -1 for any other character.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

uint8_t HexPairsToBytes(const char* hex, uint8_t* out, int32_t length) {
    // At least one pair is needed, so that out[0] has been written when it is returned at the end.
    if (hex == nullptr || out == nullptr || length < 2) return 0;
    // An odd last digit is left unread: a length of 5 writes 2 bytes.
    for (int32_t i = 0; i + 1 < length; i += 2) {
        const int hi = HexValue(hex[i]);
        const int lo = HexValue(hex[i + 1]);
        // Bytes from earlier pairs stay in out when a later pair is refused.
        if (hi < 0 || lo < 0) return 0;
        out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return out[0];
}

int32_t BytesToHexText(const uint8_t* bytes, char* out, int32_t count) {
    if (out == nullptr || count < 0 || count > kMaxHexBytes || (bytes == nullptr && count > 0)) return 0;
    for (int32_t i = 0; i < count; ++i) {
        out[2 * i] = kUpperHex[bytes[i] >> 4];
        out[2 * i + 1] = kUpperHex[bytes[i] & 0x0F];
    }
    out[2 * count] = '\0';
    return 1;
}

unsigned long BytesToUlong(const uint8_t* bytes, int32_t n) {
    if (bytes == nullptr) return 0;
    unsigned long value = 0;
    // Each step makes room for one lower byte: 0x01, 0x02 gives 0x0102. With more bytes than the
    // type holds, the leading ones are shifted out.
    for (int32_t i = 0; i < n; ++i) value = (value << 8) | bytes[i];
    return value;
}

void UlongToBytes(unsigned long value, uint8_t* out, int32_t n) {
    if (out == nullptr) return;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t shiftBytes = n - 1 - i;
        // Shifting by the full width of the type or more is undefined, so those positions get 0
        // directly. With n = 10 and an 8-byte long, the first two bytes are 0.
        out[i] = shiftBytes < kUlongBytes ? static_cast<uint8_t>(value >> (8 * shiftBytes)) : 0;
    }
}

int32_t BytesEqual(const uint8_t* a, const uint8_t* b, int32_t n) {
    // This comes before the null check, so two missing buffers with nothing to compare count as
    // equal.
    if (n <= 0) return 1;
    if (a == nullptr || b == nullptr) return 0;
    return memcmp(a, b, static_cast<size_t>(n)) == 0 ? 1 : 0;
}

uint32_t DigitsToNumber(const uint8_t* digits, int32_t n, uint32_t base, bool fromFirst) {
    if (digits == nullptr) return 0;
    uint32_t result = 0;
    // Digits 1, 2, 3 in base 10 give 123 from the first and 321 from the last. A result beyond 32
    // bits wraps.
    for (int32_t i = 0; i < n; ++i) result = result * base + digits[fromFirst ? i : n - 1 - i];
    return result;
}

void NumberToDigits(uint32_t value, uint8_t* out, int32_t n, uint32_t base, bool reverse) {
    if (out == nullptr || n <= 0 || base < 2) return;
    // The value 123 in base 10 with n = 4 gives 3, 2, 1, 0, and 0, 1, 2, 3 once reversed. Digits
    // beyond n are dropped.
    for (int32_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(value % base);
        value /= base;
    }
    if (reverse) std::reverse(out, out + n);
}

int32_t ReverseBlocks(uint8_t* data, int32_t total, int32_t blockLength) {
    if (data == nullptr || total < 0 || total > kReverseBlocksMax || blockLength <= 0) return 0;
    if (total % blockLength != 0) return 0;
    // The blocks are collected here first, because copying them straight into data would overwrite
    // blocks not yet read. The limit on total keeps them within this array.
    uint8_t work[kReverseBlocksMax];
    const int32_t blocks = total / blockLength;
    for (int32_t b = 0; b < blocks; ++b) {
        memcpy(work + b * blockLength, data + (blocks - 1 - b) * blockLength,
               static_cast<size_t>(blockLength));
    }
    if (total > 0) memcpy(data, work, static_cast<size_t>(total));
    return 1;
}

int32_t PadPkcs7(uint8_t* position, int32_t blockLength, int32_t dataLength, int32_t capacity) {
    if (position == nullptr || blockLength <= 0 || blockLength > kPkcs7MaxBlock || dataLength < 0) {
        return 0;
    }
    if (capacity < dataLength || capacity < blockLength) return 0;
    // The result is 1 to blockLength, never 0: with blocks of 8, 5 data bytes get 3 padding bytes
    // and 8 data bytes get a whole block of 8. That is why unpadding can rely on a last padding
    // byte.
    const int32_t pad = blockLength - dataLength % blockLength;
    // The sum is taken in 64 bits because it could overflow an int32_t when dataLength is close to
    // the maximum.
    if (static_cast<int64_t>(dataLength) + pad > capacity) return 0;
    memset(position, pad, static_cast<size_t>(pad));
    return 1;
}

int32_t UnpadPkcs7(const uint8_t* data, int32_t blockLength, int32_t total, int32_t* outLength) {
    if (data == nullptr || outLength == nullptr || blockLength <= 0 || total < blockLength) return 0;
    // total is at least blockLength, so this index is valid and the length computed below cannot
    // be negative. For 16 bytes ending in 3 it is 13.
    const int32_t pad = data[total - 1];
    if (pad < 1 || pad > blockLength) return 0;
    *outLength = total - pad;
    return 1;
}

void XorBytes(uint8_t* buffer, const uint8_t* data, int32_t count) {
    if (buffer == nullptr || data == nullptr) return;
    for (int32_t i = 0; i < count; ++i) buffer[i] ^= data[i];
}

void XorHalves(const uint8_t in[16], uint8_t out[8]) {
    if (in == nullptr || out == nullptr) return;
    // Output goes to positions 0 to 7 and each is read before it is written, so out may be the
    // start of in.
    for (int32_t i = 0; i < kHalf; ++i) out[i] = in[i] ^ in[kHalf + i];
}
