/*
 * Proves a PIN value to the card by encrypting a card challenge with it, and tracks which role is
 * logged in. Login fetches the challenge, computes the response and hands it to VerifyResponse,
 * which sets the role's flag once the token accepts it; Logout clears the flag and tells the
 * token. PIN ids are cut down with PIN_REF_MASK before they go to the token, which also keeps the
 * cached key. Login and the two try-counter queries run under a token transaction.
 */
#include "common/token/auth_manager_wren.h"

#include "common/product_config.h"
#include "common/result_codes.h"
#include "common/token/secure_messaging.h"
#include "common/token/token_wren.h"

#include <mbedtls/platform_util.h>

namespace {

constexpr uint32_t CHALLENGE_LEN = 8;
constexpr int32_t PIN_REF_USER = USER_PIN_ID & PIN_REF_MASK;
constexpr int32_t PIN_REF_SO = SO_PIN_ID & PIN_REF_MASK;
constexpr uint16_t SW_TRIES_LEFT_MASK = 0xFFF0;
constexpr uint16_t SW_TRIES_LEFT = 0x63C0;
constexpr uint16_t SW_TRIES_COUNT_MASK = 0x000F;

}  // namespace

// Masks the id first, so a full id and its bare reference find the same flag. Callers must handle
// the null returned for other references.
bool* AuthManagerWren::RoleFlag(uint32_t pinId) {
    switch (static_cast<int32_t>(pinId & PIN_REF_MASK)) {
    case PIN_REF_USER:
        return &userLoggedIn_;
    case PIN_REF_SO:
        return &soLoggedIn_;
    default:
        return nullptr;
    }
}

CK_RV AuthManagerWren::GetPinId(CK_USER_TYPE type, uint32_t* id) {
    if (id == nullptr) return CKR_ARGUMENTS_BAD;
    switch (type) {
    case CKU_SO:
        *id = SO_PIN_ID;
        return CKR_OK;
    case CKU_USER:
    // Context-specific login uses the user PIN, so it shares that role's flag and try counter.
    case CKU_CONTEXT_SPECIFIC:
        *id = USER_PIN_ID;
        return CKR_OK;
    default:
        return CKR_VENDOR_NOT_SUPPORTED;
    }
}

CK_RV AuthManagerWren::GetPinIdByRef(int32_t ref, uint32_t* id) {
    if (id == nullptr) return CKR_ARGUMENTS_BAD;
    // The reference is compared unmasked, so a full PIN id matches only if it has no bits outside
    // PIN_REF_MASK.
    switch (ref) {
    case PIN_REF_USER:
        *id = USER_PIN_ID;
        return CKR_OK;
    case PIN_REF_SO:
        *id = SO_PIN_ID;
        return CKR_OK;
    default:
        return CKR_VENDOR_NOT_SUPPORTED;
    }
}

CK_RV AuthManagerWren::GetChallenge(uint8_t* buf, uint32_t len) {
    if (buf == nullptr) return CKR_ARGUMENTS_BAD;
    return token_->GenerateRandom(buf, len);
}

CK_RV AuthManagerWren::DiscardChallenge() {
    uint8_t challenge[CHALLENGE_LEN] = {};
    return GetChallenge(challenge, CHALLENGE_LEN);
}

CK_RV AuthManagerWren::Login(uint32_t pinId, const uint8_t* pinValue, uint32_t len) {
    // No proof is ever made with a value that is not a triple-DES key (an
    // empty cached key included).
    if (pinValue == nullptr || !IsPinValueLen(len)) return CKR_ARGUMENTS_BAD;
    // The challenge and the proof that uses it go to the card in one
    // transaction.
    CK_RV rv = token_->BeginTransaction();
    if (rv != CKR_OK) return rv;
    TransactionGuard guard(token_);
    uint8_t challenge[CHALLENGE_LEN] = {};
    rv = GetChallenge(challenge, CHALLENGE_LEN);
    if (rv != CKR_OK) return rv;
    // The challenge is one 8-byte DES block, so CBC with a zero IV gives the plain triple-DES
    // encryption of that block.
    static const uint8_t kZeroIv[CHALLENGE_LEN] = {};
    uint8_t response[CHALLENGE_LEN] = {};
    rv = Host3DesCbcEncrypt(pinValue, len, kZeroIv, challenge, CHALLENGE_LEN, response);
    mbedtls_platform_zeroize(challenge, sizeof(challenge));
    if (rv == CKR_OK) rv = VerifyResponse(pinId, response, CHALLENGE_LEN);
    mbedtls_platform_zeroize(response, sizeof(response));
    // The cached key always belongs to the role the token holds: the card
    // may have taken the proof even when the flags update failed, and a
    // refused proof leaves no role logged in.
    const uint32_t ref = pinId & PIN_REF_MASK;
    const bool held = (ref == static_cast<uint32_t>(PIN_REF_USER) && token_->UserLoggedIn()) ||
                      (ref == static_cast<uint32_t>(PIN_REF_SO) && token_->SoLoggedIn());
    if (held) {
        const CK_RV cached = token_->SetCachedPinKey(pinValue, len);
        // An error from the proof wins over the result of caching, which counts only after a
        // successful proof.
        if (rv == CKR_OK) rv = cached;
    } else if (!token_->IsLoggedIn()) {
        // Reached only when no role is logged in; if the other role still is, its cached key is
        // left in place.
        token_->SetCachedPinKey(nullptr, 0);
    }
    return rv;
}

CK_RV AuthManagerWren::VerifyResponse(uint32_t pinId, const uint8_t* response, uint32_t len) {
    if (response == nullptr) return CKR_ARGUMENTS_BAD;
    // The flag is set only after the token reports success. A reference that has no flag still
    // returns CKR_OK.
    const CK_RV rv = token_->VerifyPin(pinId & PIN_REF_MASK, response, len);
    if (rv != CKR_OK) return rv;
    bool* flag = RoleFlag(pinId);
    if (flag != nullptr) *flag = true;
    return CKR_OK;
}

void AuthManagerWren::Logout(uint32_t pinId) {
    bool* flag = RoleFlag(pinId);
    if (flag != nullptr) *flag = false;
    token_->EndLogin(pinId & PIN_REF_MASK);
}

CK_RV AuthManagerWren::ChangePin(uint32_t pinId, const uint8_t* oldValue, uint32_t oldLen,
                                 const uint8_t* newValue, uint32_t newLen) {
    if (oldValue == nullptr || newValue == nullptr || !IsPinValueLen(oldLen) ||
        !IsPinValueLen(newLen)) {
        return CKR_ARGUMENTS_BAD;
    }
    const CK_RV rv = token_->ChangePin(pinId & PIN_REF_MASK, oldValue, oldLen, newValue, newLen);
    // A failed change, whatever its cause, ends the role's login here and on the token; arguments
    // refused above leave it untouched.
    if (rv != CKR_OK) Logout(pinId);
    return rv;
}

CK_RV AuthManagerWren::InitPin(uint32_t pinId, const uint8_t* pinValue, uint32_t len) {
    if (pinValue == nullptr || !IsPinValueLen(len)) return CKR_ARGUMENTS_BAD;
    return token_->ResetPin(pinId & PIN_REF_MASK, pinValue, len);
}

CK_RV AuthManagerWren::GetPinInfo(uint32_t pinId, PinInfo* out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    // An id without a flag is not an error: it is reported as not logged in, with the same length
    // limits.
    const bool* flag = RoleFlag(pinId);
    const ProductConfig& cfg = GetProductConfig();
    out->kind = PIN_INFO_KIND;
    out->flags = flag != nullptr && *flag ? PIN_INFO_LOGGED_IN : 0;
    out->minLen = cfg.userPinMinLen;
    out->maxLen = cfg.userPinMaxLen;
    return CKR_OK;
}

CK_RV AuthManagerWren::GetMaxTries(uint32_t pinId, int32_t* out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = token_->BeginTransaction();
    if (rv != CKR_OK) return rv;
    TransactionGuard guard(token_);
    uint8_t max = 0;
    rv = token_->ReadMaxTries(pinId & PIN_REF_MASK, &max);
    if (rv == CKR_OK) *out = max;
    return rv;
}

CK_RV AuthManagerWren::GetTriesLeft(uint32_t pinId, int32_t* out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_RV rv = token_->BeginTransaction();
    if (rv != CKR_OK) return rv;
    TransactionGuard guard(token_);
    // The status word itself carries the count: 63C3 masked with FFF0 gives 63C0, and the low
    // nibble yields 3 tries. 9000 carries no count, so it ends as CKR_DEVICE_ERROR with *out
    // unset.
    const uint16_t sw = token_->QueryTriesLeft(pinId & PIN_REF_MASK, nullptr);
    if ((sw & SW_TRIES_LEFT_MASK) == SW_TRIES_LEFT) {
        *out = sw & SW_TRIES_COUNT_MASK;
        return CKR_OK;
    }
    // A blocked PIN answers with its own status word, which is reported as 0 tries and not as an
    // error.
    if (sw == SW_AUTH_BLOCKED) {
        *out = 0;
        return CKR_OK;
    }
    // Any other answer tells nothing about the tries.
    return sw == SW_OK ? CKR_DEVICE_ERROR : CTokenWren::CommandResult(sw);
}

CK_RV AuthManagerWren::GetCachedPinKey(uint8_t* out, int32_t* len) {
    return token_->GetCachedPinKey(out, len);
}

CK_RV AuthManagerWren::RewritePin(uint32_t pinId, uint32_t maxTries, uint32_t triesLeft) {
    return token_->RewritePin(pinId & PIN_REF_MASK, maxTries, triesLeft);
}
