/*
 * Turns raw command bytes into a Command, and a Response back into bytes. ParseCommand first
 * settles the bare header and the header with one Le byte, then lets the fifth byte choose between
 * short and extended Lc, copies the data and leaves the remaining bytes to ParseLe. Lengths that
 * do not add up give kWrongLength.
 */
#include "vcard/apdu.h"

#include "vcard/status_words.h"

namespace vcard {
namespace {

constexpr size_t kHeaderLen = 4;
constexpr uint32_t kShortLeMax = 256;
constexpr uint32_t kExtendedLeMax = 65536;

// The bytes after the data field: none, one (short), two (hi lo) or three
// (00 hi lo).
bool ParseLe(const uint8_t* p, size_t n, Command* out) {
    switch (n) {
    case 0:
        return true;
    case 1:
        out->hasLe = true;
        out->le = p[0] == 0 ? kShortLeMax : p[0];
        return true;
    case 2:
    case 3: {
        if (n == 3 && p[0] != 0) return false;
        // Counting from the end serves both forms: 01 00 and 00 01 00 each give 256.
        const uint32_t v = (static_cast<uint32_t>(p[n - 2]) << 8) | p[n - 1];
        out->hasLe = true;
        out->le = v == 0 ? kExtendedLeMax : v;
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

uint16_t ParseCommand(const uint8_t* apdu, size_t len, Command* out) {
    *out = Command();
    if (apdu == nullptr || len < kHeaderLen) return sw::kWrongLength;
    out->cla = apdu[0];
    out->ins = apdu[1];
    out->p1 = apdu[2];
    out->p2 = apdu[3];
    if (len == kHeaderLen) return sw::kOk;
    if (len == kHeaderLen + 1) {
        out->hasLe = true;
        out->le = apdu[4] == 0 ? kShortLeMax : apdu[4];
        return sw::kOk;
    }
    size_t lc;
    size_t dataOff;
    if (apdu[4] != 0) {
        lc = apdu[4];
        dataOff = kHeaderLen + 1;
    } else {
        // A zero fifth byte announces an extended length, so both of its bytes must be present
        // before they are read.
        if (len < kHeaderLen + 3) return sw::kWrongLength;
        const size_t v = (static_cast<size_t>(apdu[5]) << 8) | apdu[6];
        if (len == kHeaderLen + 3) {
            // 00 hi lo with nothing behind: an extended Le without data.
            out->hasLe = true;
            out->le = v == 0 ? kExtendedLeMax : static_cast<uint32_t>(v);
            return sw::kOk;
        }
        if (v == 0) return sw::kWrongLength;
        lc = v;
        dataOff = kHeaderLen + 3;
    }
    // For example, a fifth byte of 02 puts the data at offset 5 and needs 7 bytes in all; an
    // eighth would be a short Le.
    if (len < dataOff + lc) return sw::kWrongLength;
    out->data.assign(apdu + dataOff, apdu + dataOff + lc);
    if (!ParseLe(apdu + dataOff + lc, len - dataOff - lc, out)) {
        // The header fields stay filled in, but no data is handed over from a command that is
        // refused.
        out->data.clear();
        return sw::kWrongLength;
    }
    return sw::kOk;
}

bool LeAccepts(const Command& cmd, size_t n) { return !cmd.hasLe || cmd.le >= kShortLeMax || cmd.le == n; }

std::vector<uint8_t> SerializeResponse(const Response& r) {
    std::vector<uint8_t> out;
    out.reserve(r.data.size() + 2);
    out.insert(out.end(), r.data.begin(), r.data.end());
    out.push_back(static_cast<uint8_t>(r.sw >> 8));
    out.push_back(static_cast<uint8_t>(r.sw));
    return out;
}

}  // namespace vcard
