// Key objects of a key file: secure-messaging keys, PINs and secret-key
// slots, as CREATE KEY OBJECT writes them.
#pragma once

#include <array>
#include <cstdint>

#include "vcard/secure_bytes.h"

namespace vcard {

enum class KeyObjectType : uint8_t {
    kSmEnc = 1,
    kSmMac = 2,
    kPin = 4,
    kSecret = 5,
    kPinAlt = 6,  // handled as a PIN
};

constexpr size_t kKeyObjectHeaderLen = 10;

// Positions in the 10-byte header.
constexpr size_t kKoType = 0;
constexpr size_t kKoId = 1;
constexpr size_t kKoUseAc = 2;     // access condition to use the key (PIN proof, SM, cipher)
constexpr size_t kKoChangeAc = 3;  // access condition to write a new value
constexpr size_t kKoCounters = 9;  // PINs: maximum tries << 4 | tries left

struct KeyObject {
    std::array<uint8_t, kKeyObjectHeaderLen> header{};
    SecureBytes value;

    KeyObjectType Type() const { return static_cast<KeyObjectType>(header[kKoType]); }
    uint8_t Id() const { return header[kKoId]; }
    bool IsPin() const { return Type() == KeyObjectType::kPin || Type() == KeyObjectType::kPinAlt; }
    uint8_t MaxTries() const { return header[kKoCounters] >> 4; }
    uint8_t TriesLeft() const { return header[kKoCounters] & 0x0F; }
    void SetTriesLeft(uint8_t n) {
        header[kKoCounters] = static_cast<uint8_t>((header[kKoCounters] & 0xF0) | (n & 0x0F));
    }
    // Two key objects clash when they share the id within one kind (PIN types
    // 4 and 6 are one kind).
    bool SameSlot(const KeyObject& o) const;
    // Bytes this object takes from the card's memory.
    size_t StorageSize() const { return kKeyObjectHeaderLen + value.size(); }
};

// Checks a header and value from CREATE KEY OBJECT; 0x9000 or the refusal.
uint16_t ValidateKeyObject(const uint8_t* header, const uint8_t* value, size_t valueLen);

}  // namespace vcard
