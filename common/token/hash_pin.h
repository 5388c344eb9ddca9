// The PIN value used towards the card in place of the PIN itself.
#pragma once

#include "common/util/secure_bytes.h"

#include <cstdint>

// Length of a PIN value: the SHA-1 of the PIN and its length.
constexpr uint32_t PIN_VALUE_LEN = 24;

// The SHA-1 of the len PIN bytes followed by len as a 4-byte big-endian
// number; empty for a NULL pin (or when no SHA-1 can be had).
SecureBytes HashPin(const uint8_t* pin, uint32_t len);
