// Command APDUs as the card receives them and the answers it gives.
#pragma once

#include <cstdint>
#include <vector>

#include "vcard/secure_bytes.h"
#include "vcard/status_words.h"

namespace vcard {

struct Command {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    SecureBytes data;   // command data (already unwrapped under secure messaging)
    bool hasLe = false;
    uint32_t le = 0;    // expected length; 256 or 65536 for a zero Le field
};

struct Response {
    std::vector<uint8_t> data;
    uint16_t sw = 0;

    static Response Status(uint16_t s) { return Response{{}, s}; }
    static Response Ok(std::vector<uint8_t> d) { return Response{std::move(d), sw::kOk}; }
};

// Class-byte bits.
constexpr uint8_t kClaProprietary = 0x80;
constexpr uint8_t kClaSmMask = 0x0C;   // both bits: command carries secure-messaging data objects
constexpr uint8_t kClaSmHeaderFree = 0x04;

// Parses a command APDU: short and extended Lc (00 hi lo), a data field, and
// an Le field of one byte, two bytes (hi lo) or three bytes (00 hi lo) after
// the data; a 4-byte command, and a 5-byte one whose fifth byte is Le (00
// meaning 256). Returns 0x9000 or the status word of a malformed command.
uint16_t ParseCommand(const uint8_t* apdu, size_t len, Command* out);

// Whether an answer of n bytes meets the command's Le: none, 256 or more
// (asking for what is there), or exactly n.
bool LeAccepts(const Command& cmd, size_t n);

// Appends SW1 SW2 to the answer data.
std::vector<uint8_t> SerializeResponse(const Response& r);

}  // namespace vcard
