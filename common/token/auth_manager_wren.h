// Login of this card model: PIN proofs against a challenge of the card, PIN
// changes and initialisation, try counters.
#pragma once

#include "common/auth_manager.h"

#include <cstdint>

class CTokenWren;

// PIN values are triple-DES keys: two-key or three-key (the PIN hash).
constexpr uint32_t PIN_KEY_LEN_2KEY = 16;
constexpr uint32_t PIN_KEY_LEN_3KEY = 24;
bool IsPinValueLen(uint32_t len);

// PinInfo::kind of every PIN of this card.
constexpr uint32_t PIN_INFO_KIND = 2;
constexpr uint32_t PIN_INFO_LOGGED_IN = 0x1;

class AuthManagerWren : public IAuthManager {
public:
    // The token is not owned and must outlive the manager.
    explicit AuthManagerWren(CTokenWren* token) : token_(token) {}

    CK_RV GetPinId(CK_USER_TYPE type, uint32_t* id) override;
    CK_RV GetPinIdByRef(int32_t ref, uint32_t* id) override;
    CK_RV GetChallenge(uint8_t* buf, uint32_t len) override;
    CK_RV DiscardChallenge() override;
    // pinValue is the 24-byte PIN value (16 bytes are taken too); other
    // lengths are refused before any command.
    CK_RV Login(uint32_t pinId, const uint8_t* pinValue, uint32_t len) override;
    CK_RV VerifyResponse(uint32_t pinId, const uint8_t* response, uint32_t len) override;
    // Ends the role's login in this process, on the token as well; no card
    // command.
    void Logout(uint32_t pinId) override;
    CK_RV ChangePin(uint32_t pinId, const uint8_t* oldValue, uint32_t oldLen,
                    const uint8_t* newValue, uint32_t newLen) override;
    CK_RV InitPin(uint32_t pinId, const uint8_t* pinValue, uint32_t len) override;
    CK_RV GetPinInfo(uint32_t pinId, PinInfo* out) override;
    CK_RV GetMaxTries(uint32_t pinId, int32_t* out) override;
    CK_RV GetTriesLeft(uint32_t pinId, int32_t* out) override;
    CK_RV GetCachedPinKey(uint8_t* out, int32_t* len) override;
    CK_RV RewritePin(uint32_t pinId, uint32_t maxTries, uint32_t triesLeft) override;

private:
    bool* RoleFlag(uint32_t pinId);

    CTokenWren* token_;
    bool userLoggedIn_ = false;
    bool soLoggedIn_ = false;
};
