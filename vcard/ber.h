// BER length fields as the card reads and writes them: one byte below 80,
// or 81 xx, or 82 xx xx.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vcard {

// Reads a length at p (avail bytes there); *used gets the bytes it took.
bool ReadBerLength(const uint8_t* p, size_t avail, size_t* len, size_t* used);
// Appends the shortest encoding of len (at most 0xFFFF).
void AppendBerLength(std::vector<uint8_t>& out, size_t len);

}  // namespace vcard
