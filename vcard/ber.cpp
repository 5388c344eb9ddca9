/*
 * Converts lengths to and from their BER form, high byte first, in at most three bytes.
 */
#include "vcard/ber.h"

namespace vcard {
namespace {

constexpr uint8_t kLongForm = 0x80;   // lengths from here need a long form
constexpr uint8_t kOneByteFollows = 0x81;
constexpr uint8_t kTwoBytesFollow = 0x82;
constexpr size_t kOneByteMax = 0xFF;

}  // namespace

bool ReadBerLength(const uint8_t* p, size_t avail, size_t* len, size_t* used) {
    if (avail < 1) return false;
    // 82 01 00 reads as 256 with 3 bytes used. A marker counts only if its length bytes lie within
    // avail, so a cut-off field fails with both outputs untouched. Longer forms than needed pass:
    // 81 05 is 5.
    if (p[0] < kLongForm) {
        *len = p[0];
        *used = 1;
    } else if (p[0] == kOneByteFollows && avail >= 2) {
        *len = p[1];
        *used = 2;
    } else if (p[0] == kTwoBytesFollow && avail >= 3) {
        *len = (static_cast<size_t>(p[1]) << 8) | p[2];
        *used = 3;
    } else {
        return false;
    }
    return true;
}

void AppendBerLength(std::vector<uint8_t>& out, size_t len) {
    if (len < kLongForm) {
        out.push_back(static_cast<uint8_t>(len));
    } else if (len <= kOneByteMax) {
        // 200 becomes 81 C8; from 256 on two bytes are needed, so 300 becomes 82 01 2C.
        out.push_back(kOneByteFollows);
        out.push_back(static_cast<uint8_t>(len));
    } else {
        out.push_back(kTwoBytesFollow);
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.push_back(static_cast<uint8_t>(len));
    }
}

}  // namespace vcard
