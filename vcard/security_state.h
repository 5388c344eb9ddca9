// Which PINs are verified, and how an access-condition byte is read against
// them.
#pragma once

#include <cstdint>

namespace vcard {

// An access-condition byte HL (high nibble H, low nibble L) is met when L is
// 0 (no PIN needed), or when a verified PIN's level lies within L..H. So L
// above H (9F, BF) or a level no PIN has (FF) never allows the operation.
// Levels: the user PIN (reference 1) 6, the SO PIN (reference 2) 8; so 90 is
// free, 96 and B6 need the user or the SO, B8 needs the SO.
class SecurityState {
public:
    static constexpr uint8_t kUserPinRef = 1;
    static constexpr uint8_t kSoPinRef = 2;

    // Drops every verified PIN (power events, resets, PIN proofs).
    void Clear() { verified_ = 0; }
    void SetVerified(uint8_t pinRef);
    bool IsVerified(uint8_t pinRef) const;

    // From the creation of a new MF until the first successful PIN proof or
    // a power event, PIN requirements are not enforced (conditions that never
    // allow stay enforced), so that a new card can be personalised.
    void SetPersonalising(bool on) { personalising_ = on; }
    bool IsPersonalising() const { return personalising_; }

    bool Allows(uint8_t accessCondition) const;

private:
    uint8_t verified_ = 0;  // bit (ref - 1) per verified PIN
    bool personalising_ = false;
};

}  // namespace vcard
