// The login interface the session and slot layer uses: PIN ids, login and
// logout, PIN changes and initialisation, PIN information and try counters.
#pragma once

#include "common/p11_types.h"

#include <cstdint>

// PIN ids; the low byte is the card's PIN reference.
constexpr uint32_t USER_PIN_ID = 0x401;
constexpr uint32_t SO_PIN_ID = 0x402;
constexpr uint32_t PIN_REF_MASK = 0xFF;

struct PinInfo {
    uint32_t kind;    // always 2
    uint32_t flags;   // bit 0: this role is logged in in this process
    uint32_t minLen;
    uint32_t maxLen;
};

class IAuthManager {
public:
    virtual ~IAuthManager() = default;

    virtual CK_RV GetPinId(CK_USER_TYPE type, uint32_t* id) = 0;
    virtual CK_RV GetPinIdByRef(int32_t ref, uint32_t* id) = 0;
    virtual CK_RV GetChallenge(uint8_t* buf, uint32_t len) = 0;
    virtual CK_RV DiscardChallenge() = 0;
    virtual CK_RV Login(uint32_t pinId, const uint8_t* pinValue, uint32_t len) = 0;
    virtual CK_RV VerifyResponse(uint32_t pinId, const uint8_t* response, uint32_t len) = 0;
    virtual void Logout(uint32_t pinId) = 0;
    virtual CK_RV ChangePin(uint32_t pinId, const uint8_t* oldValue, uint32_t oldLen,
                            const uint8_t* newValue, uint32_t newLen) = 0;
    virtual CK_RV InitPin(uint32_t pinId, const uint8_t* pinValue, uint32_t len) = 0;
    virtual CK_RV GetPinInfo(uint32_t pinId, PinInfo* out) = 0;
    virtual CK_RV GetMaxTries(uint32_t pinId, int32_t* out) = 0;
    virtual CK_RV GetTriesLeft(uint32_t pinId, int32_t* out) = 0;
    virtual CK_RV GetCachedPinKey(uint8_t* out, int32_t* len) = 0;
    virtual CK_RV RewritePin(uint32_t pinId, uint32_t maxTries, uint32_t triesLeft) = 0;
};
