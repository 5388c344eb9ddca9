// CRC-32 (the reflected IEEE 802.3 polynomial, as zlib computes it).
#pragma once

#include <cstdint>
#include <string>

class CCRC32 {
public:
    // Builds the lookup table.
    CCRC32();
    virtual ~CCRC32() = default;

    // The lowest bits bits of value in reverse order (bits 1 to 32).
    static uint32_t Reflect(uint32_t value, int bits);

    // CRC-32 of the string's bytes; 0 for an empty string.
    uint32_t Calculate(const std::string& text) const;

private:
    static constexpr size_t kTableSize = 256;
    uint32_t table_[kTableSize];
};
