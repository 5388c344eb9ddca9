// Helpers for driving a Card with hand-built APDUs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vcard/card.h"

namespace vcard_test {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& text);  // "00 A4 00 00" -> bytes (spaces ignored)
std::string ToHex(const Bytes& b);

struct Answer {
    Bytes data;
    uint16_t sw = 0;
};

// Splits a card answer into data and status word (sw 0 for an empty answer).
Answer Split(const Bytes& raw);

// Plain APDU builders (short or extended Lc, one-byte Le).
Bytes Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data = {}, int le = -1);

// The CREATE FILE templates a host sends.
Bytes EfTemplate(uint16_t fid, uint16_t size, uint8_t ac0, uint8_t ac1, uint8_t ac3);
Bytes KeyFileTemplate(uint16_t fid, uint8_t n, uint8_t ac1, uint8_t ac2);
Bytes DfTemplate(uint16_t fid, const std::string& name, uint16_t size, uint8_t ac1, uint8_t ac2, uint8_t ac3);
Bytes PrivateKeyFileTemplate(uint16_t fid, uint16_t bits, uint8_t ac1, uint8_t ac2, uint8_t ac3);
Bytes PublicKeyFileTemplate(uint16_t fid, uint16_t bits);
// KeyObjectHeader followed by the key value.
Bytes KeyObject(uint8_t type, uint8_t id, uint8_t ac1, uint8_t ac2, const Bytes& key, uint8_t tries);

// Triple-DES CBC, zero IV, of one 8-byte challenge under a 24-byte PIN value
// (OpenSSL).
Bytes PinProof(const Bytes& pinValue, const Bytes& challenge);
// SHA-1 of the PIN followed by its length, 32-bit big-endian (OpenSSL).
Bytes PinValue(const std::string& pin);

}  // namespace vcard_test
