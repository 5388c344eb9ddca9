/*
 * Decides whether the length of a key object's value fits its type, and whether two key objects
 * would occupy the same slot. Both decisions treat the two PIN types alike: one through a shared
 * case, the other by mapping them to one kind before comparing.
 */
#include "vcard/key_object.h"

#include "vcard/status_words.h"

namespace vcard {
namespace {

constexpr size_t kSmKeyLen = 16;
constexpr size_t kPinValueLens[] = {16, 24};
constexpr size_t kSecretLens[] = {8, 16, 24, 32};

template <size_t N>
bool OneOf(size_t v, const size_t (&allowed)[N]) {
    for (size_t a : allowed) {
        if (v == a) return true;
    }
    return false;
}

int Kind(uint8_t type) {
    return type == static_cast<uint8_t>(KeyObjectType::kPinAlt) ? static_cast<int>(KeyObjectType::kPin) : type;
}

}  // namespace

bool KeyObject::SameSlot(const KeyObject& o) const {
    return Kind(header[kKoType]) == Kind(o.header[kKoType]) && Id() == o.Id();
}

// Only the length is judged here; the bytes of the value are not read. A type outside the enum
// leaves the switch and gets kWrongData.
uint16_t ValidateKeyObject(const uint8_t* header, const uint8_t* /*value*/, size_t valueLen) {
    switch (static_cast<KeyObjectType>(header[kKoType])) {
    case KeyObjectType::kSmEnc:
    case KeyObjectType::kSmMac:
        return valueLen == kSmKeyLen ? sw::kOk : sw::kWrongData;
    case KeyObjectType::kPin:
    case KeyObjectType::kPinAlt:
        return OneOf(valueLen, kPinValueLens) ? sw::kOk : sw::kWrongData;
    case KeyObjectType::kSecret:
        return OneOf(valueLen, kSecretLens) ? sw::kOk : sw::kWrongData;
    }
    return sw::kWrongData;
}

}  // namespace vcard
