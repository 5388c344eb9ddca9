/*
 * Keeps verified PINs as a bit set and decides whether an access-condition byte is met, by turning
 * each verified reference into a level and testing it against the byte's nibble range.
 */
#include "vcard/security_state.h"

namespace vcard {
namespace {

constexpr uint8_t kUserLevel = 6;
constexpr uint8_t kSoLevel = 8;
constexpr uint8_t kMaxRef = 8;

uint8_t LevelOf(uint8_t ref) {
    switch (ref) {
    case SecurityState::kUserPinRef:
        return kUserLevel;
    case SecurityState::kSoPinRef:
        return kSoLevel;
    default:
        return 0;  // other PINs grant no level
    }
}

}  // namespace

void SecurityState::SetVerified(uint8_t ref) {
    if (ref >= 1 && ref <= kMaxRef) verified_ |= static_cast<uint8_t>(1u << (ref - 1));
}

bool SecurityState::IsVerified(uint8_t ref) const {
    return ref >= 1 && ref <= kMaxRef && (verified_ & (1u << (ref - 1))) != 0;
}

bool SecurityState::Allows(uint8_t ac) const {
    const uint8_t lo = ac & 0x0F;
    const uint8_t hi = ac >> 4;
    if (lo == 0) return true;
    // 9F gives lo 15 and hi 9, which no level can satisfy. Tested before the personalising case,
    // so such conditions stay closed there too.
    if (lo > hi) return false;
    if (personalising_) return lo != 0x0F;  // FF stays "never"
    for (uint8_t ref = 1; ref <= kMaxRef; ++ref) {
        if (!IsVerified(ref)) continue;
        const uint8_t level = LevelOf(ref);
        if (level != 0 && level >= lo && level <= hi) return true;
    }
    return false;
}

}  // namespace vcard
