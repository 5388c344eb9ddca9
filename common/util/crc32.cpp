/*
 * Computes CRC-32 one byte at a time from a 256-entry table. The constructor fills the table and
 * Calculate only reads it, so one object can serve many calls.
 */
#include "common/util/crc32.h"

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;
constexpr uint32_t kInitial = 0xFFFFFFFFu;
constexpr uint32_t kFinalXor = 0xFFFFFFFFu;
constexpr uint32_t kTopBit = 0x80000000u;
constexpr uint32_t kByteMask = 0xFFu;

}  // namespace

CCRC32::CCRC32() {
    for (uint32_t i = 0; i < kTableSize; ++i) {
        // The polynomial is in unreflected form, so the index is reflected going in and the result
        // coming out. Index 1 starts as 0x80000000.
        uint32_t value = Reflect(i, 8) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & kTopBit) ? (value << 1) ^ kPolynomial : (value << 1);
        }
        table_[i] = Reflect(value, 32);
    }
}

uint32_t CCRC32::Reflect(uint32_t value, int bits) {
    // The limits keep the shift counts below within 0 to 31.
    if (bits < 1) return 0;
    if (bits > 32) bits = 32;
    uint32_t result = 0;
    for (int i = 0; i < bits; ++i) {
        if (value & (1u << i)) result |= 1u << (bits - 1 - i);
    }
    return result;
}

uint32_t CCRC32::Calculate(const std::string& text) const {
    if (text.empty()) return 0;
    uint32_t crc = kInitial;
    for (unsigned char b : text) {
        crc = (crc >> 8) ^ table_[(crc ^ b) & kByteMask];
    }
    return crc ^ kFinalXor;
}
